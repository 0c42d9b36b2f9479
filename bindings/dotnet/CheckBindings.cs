// Runs the C# binding against a directory server: old and extended calls,
// and the reason of each failure. Used by scripts/test-stages/45-bindings.sh.
//   mono CheckBindings.exe SERVER REFUSED_ADDR RETR451_ADDR NODATA_ADDR
using System;
using DllTovFtpCtrl;

static class CheckBindings
{
    static int failures;

    static void Check(string what, bool condition, string detail = "")
    {
        Console.WriteLine((condition ? "ok: " : "FAILED: ") + what +
                          (detail.Length > 0 ? " (" + detail + ")" : ""));
        if (!condition) ++failures;
    }

    static void ExpectFailure(string what, Action call, Failure reason)
    {
        try {
            call();
            Check(what, false, "no TovException");
        } catch (TovException e) {
            Check(what, e.Reason == reason, e.Message);
        }
    }

    static int Main(string[] args)
    {
        string server = args[0], refused = args[1], retr451 = args[2], noData = args[3];
        var tov = new TovClient();
        Check("address found", tov.GetAddress(server, "gw-01", "alpha") == "192.0.2.10");
        string text;
        Check("no failure after a success", TovClient.LastFailure(out text) == Failure.None);
        var lab = tov.GetGroupList(server, "lab");
        Check("whole listing through the bounded call", lab.Count == 48, lab.Count.ToString());
        Check("entries in order", lab[0].Id == "LAB-01" && lab[47].Label == "spare", lab[0].Id);
        Environment.SetEnvironmentVariable("TOV_MAX_GROUP_ENTRIES", "64");
        var office = tov.GetGroupListUnbounded(server, "office", 64);
        Environment.SetEnvironmentVariable("TOV_MAX_GROUP_ENTRIES", null);
        Check("listing through TOVGetGroupList", office.Count >= 2, office.Count.ToString());
        System.Collections.Generic.List<GroupEntry> some;
        int total;
        bool all = tov.TryGetGroupList(server, "lab", 5, out some, out total);
        Check("bounded: too many for the array", !all && some.Count == 5 && total == 48,
              some.Count + " of " + total);
        Check("bounded: reason too many records",
              TovClient.LastFailure(out text) == Failure.TooManyRecords, text);

        ExpectFailure("not found", () => tov.GetAddress(server, "no-such", "x"), Failure.NotFound);
        ExpectFailure("refused connection", () => tov.GetAddress(refused, "gw-01", null),
                      Failure.ConnectionRefused);
        ExpectFailure("451 from the server", () => tov.GetAddress(retr451, "gw-01", null),
                      Failure.QueryRefused);
        ExpectFailure("data port blocked", () => tov.GetAddress(noData, "gw-01", null),
                      Failure.DataConnection);
        ExpectFailure("neither id nor key", () => tov.GetAddress(server, null, null),
                      Failure.BadArguments);
        Environment.SetEnvironmentVariable("TOV_LOGIN_PASSWORD", "not-the-password");
        ExpectFailure("login refused", () => tov.GetAddress(server, "gw-01", null),
                      Failure.LoginRefused);
        Environment.SetEnvironmentVariable("TOV_LOGIN_PASSWORD", null);

        Console.WriteLine("C# binding: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
