"""Runs the Python binding against a directory server: old and extended
calls, and the reason of each failure. Used by scripts/test-stages/45-bindings.sh.

    python3 check_python.py SERVER REFUSED_ADDR RETR451_ADDR NODATA_ADDR
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dlltovftpctrl as tov  # noqa: E402

failures = 0


def check(what, condition, detail=""):
    global failures
    print(("ok: " if condition else "FAILED: ") + what + (" (%s)" % (detail,) if detail != "" else ""))
    if not condition:
        failures += 1


def expect_failure(what, call, reason):
    try:
        call()
    except tov.TovError as error:
        check(what, error.reason == reason, str(error))
        return error
    check(what, False, "no TovError")
    return None


def main():
    server, refused, retr451, nodata = sys.argv[1:5]
    lib = tov.load()

    check("address found", lib.get_address(server, id="gw-01", key="alpha") == "192.0.2.10")
    check("no failure after a success", lib.last_failure() == (tov.FAILURE_NONE, ""))
    check("address under the second kind",
          lib.get_address(server, id="vault-2", key="beta") == "198.51.100.20")
    lab = lib.get_group_list(server, "lab")
    check("whole listing through the bounded call", len(lab) == 48, len(lab))
    check("entries in order", lab[0].id == "LAB-01" and lab[47].label == "spare",
          repr(lab[0]))
    os.environ["TOV_MAX_GROUP_ENTRIES"] = "64"
    old = lib.get_group_list_unbounded(server, "office", 64)
    del os.environ["TOV_MAX_GROUP_ENTRIES"]
    check("listing through TOVGetGroupList", len(old) >= 2, len(old))
    result, some, total = lib.get_group_list_bounded(server, "lab", 5)
    check("bounded: too many for the array", result == tov.RESULT_MORE_RECORDS and
          len(some) == 5 and total == 48, (result, len(some), total))
    check("bounded: reason too many records",
          lib.last_failure()[0] == tov.FAILURE_TOO_MANY_RECORDS, lib.last_failure())

    expect_failure("not found", lambda: lib.get_address(server, id="no-such", key="x"),
                   tov.FAILURE_NOT_FOUND)
    expect_failure("refused connection", lambda: lib.get_address(refused, id="gw-01"),
                   tov.FAILURE_CONNECTION_REFUSED)
    expect_failure("451 from the server", lambda: lib.get_address(retr451, id="gw-01"),
                   tov.FAILURE_QUERY_REFUSED)
    expect_failure("data port blocked", lambda: lib.get_address(nodata, id="gw-01"),
                   tov.FAILURE_DATA_CONNECTION)
    expect_failure("neither id nor key", lambda: lib.get_address(server),
                   tov.FAILURE_BAD_ARGUMENTS)
    os.environ["TOV_LOGIN_PASSWORD"] = "not-the-password"
    error = expect_failure("login refused", lambda: lib.get_address(server, id="gw-01"),
                           tov.FAILURE_LOGIN_REFUSED)
    check("the text never holds the password",
          error is not None and "not-the-password" not in error.text)
    del os.environ["TOV_LOGIN_PASSWORD"]

    print("python binding: %d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
