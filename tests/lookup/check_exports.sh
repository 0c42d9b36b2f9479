#!/usr/bin/env bash
# Fails unless the shared library's dynamic symbol table defines exactly the
# four exported functions.
set -euo pipefail
library="$1"
actual="$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)"
expected="$(printf '%s\n' TOVGetAddress TOVGetGroupList TOVGetGroupListBounded TOVGetLastFailure)"
if [ "$actual" != "$expected" ]; then
  echo "defined dynamic symbols of $library:"
  echo "$actual"
  echo "expected only:"
  echo "$expected"
  exit 1
fi
# Both must be functions.
nm -D --defined-only "$library" | awk '$2 != "T" { print "not a function: " $0; bad = 1 } END { exit bad }'
echo "exports: $(echo $actual)"
