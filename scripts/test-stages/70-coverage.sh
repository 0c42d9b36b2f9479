#!/usr/bin/env bash
# Coverage: the whole test suite built with the `coverage` preset (gcc,
# --coverage), then gcovr's line and branch coverage of the library's layers,
# the tool and the server, one line per folder. No threshold: the figures are
# there to be read. The report stays in the build tree:
#   build/coverage/coverage-report/index.html   every file, line by line
#   build/coverage/coverage-report/summary.json per file, for other tools
#   build/coverage/coverage-report/folders.txt  the table printed here
#   TOV_CTEST_JOBS   tests run at once (default: the test preset's)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

command -v gcovr >/dev/null || { echo "FAILED: gcovr is missing: run scripts/install-deps.sh" >&2; exit 1; }

build="$root/build/coverage"
report="$build/coverage-report"
# Counters of an earlier run would add to this one's (and the build runs the
# tests once to list them).
cmake --preset coverage >/dev/null
find "$build" -name '*.gcda' -delete
cmake --build --preset coverage
find "$build" -name '*.gcda' -delete
# Objects of sources that have moved or gone, and their notes, would be
# reported as sources that cannot be found.
ninja -C "$build" -t cleandead >/dev/null
find "$build" -name '*.gcno' -print | while read -r notes; do
  [ -e "${notes%.gcno}.o" ] || rm -f "$notes"
done
rm -rf "$report" && mkdir -p "$report"
ctest --preset coverage ${TOV_CTEST_JOBS:+-j "$TOV_CTEST_JOBS"}

folders="module|session|query|lookup|common|tools|server"
# Branches the compiler adds for exceptions it may throw, and those it proves
# unreachable, are not branches of the code as written. The counters are
# looked for in this build only: the rest of build/ holds Wine prefixes, whose
# drive z: leads to / and so through /proc, which changes as it is walked.
gcovr --root "$root" --object-directory "$build" --filter "$root/($folders)/" \
  --exclude-throw-branches --exclude-unreachable-branches -j "$(nproc)" \
  --html-details "$report/index.html" --json-summary-pretty --json-summary "$report/summary.json" \
  "$build" >/dev/null

python3 - "$report/summary.json" "$report/folders.txt" <<'EOF'
import json
import sys

summary = json.load(open(sys.argv[1]))
folders = {}
for entry in summary["files"]:
    # The server by its concern folders, as it is built.
    parts = entry["filename"].split("/")
    folder = "/".join(parts[:2]) if parts[0] == "server" and len(parts) > 2 else parts[0]
    totals = folders.setdefault(folder, [0, 0, 0, 0])
    totals[0] += entry["line_covered"]
    totals[1] += entry["line_total"]
    totals[2] += entry["branch_covered"]
    totals[3] += entry["branch_total"]

def percent(covered, total):
    return f"{100.0 * covered / total:5.1f} %" if total else "    -  "

def column(covered, total):
    return f"{covered:>6}/{total:<6} {percent(covered, total)}"

rows = [f"{'folder':<16} {'lines':^21}   {'branches':^21}"]
for name in sorted(folders) + ["all"]:
    if name == "all":
        t = [sum(v[i] for v in folders.values()) for i in range(4)]
    else:
        t = folders[name]
    rows.append(f"{name:<16} {column(t[0], t[1])}   {column(t[2], t[3])}")
text = "\n".join(rows) + "\n"
open(sys.argv[2], "w").write(text)
print(text, end="")
EOF
echo "coverage report: $report/index.html"
