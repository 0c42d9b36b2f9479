// DllTovFtpCtrl for C#: P/Invoke declarations of the four exports and a
// small class over them that throws TovException with the failure's reason.
//
// Every export uses the C calling convention (CallingConvention.Cdecl), also
// on 32-bit Windows. GroupEntry is 436 bytes of character arrays; the
// listings are read into a byte array and cut into entries here, so no
// marshalling of structures is involved. Texts are bytes in no encoding:
// strings are passed as ANSI text (UTF-8 on Mono and .NET on Linux), and
// results decoded with the Encoding the client is given (UTF-8 by default).
//
// The library is found as "DllTovFtpCtrl": DllTovFtpCtrl.dll on Windows;
// on Linux, Mono maps the name to libDllTovFtpCtrl.so.1 through
// DllTovFtpCtrl.dll.config beside the assembly.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace DllTovFtpCtrl
{
    public static class NativeMethods
    {
        public const string Library = "DllTovFtpCtrl";

        public const int ResultOk = 0;
        public const int ResultNoSession = 1;
        public const int ResultFailed = 2;
        public const int ResultMoreRecords = 3;

        // Room for an address: 24 characters and the NUL.
        public const int AddressSize = 25;
        public const int GroupEntrySize = 436;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true)]
        public static extern int TOVGetAddress(string server, string id, string key,
                                               [Out] byte[] address);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true)]
        public static extern int TOVGetGroupList(string server, string name, out int count,
                                                 [Out] byte[] entries);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   ExactSpelling = true)]
        public static extern int TOVGetGroupListBounded(string server, string name,
                                                        [Out] byte[] entries, int capacity,
                                                        out int count, out int total);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int TOVGetLastFailure([Out] byte[] text, int textSize);
    }

    // TOVGetLastFailure's reasons; the numbers are fixed.
    public enum Failure
    {
        None = 0,
        BadArguments = 1,
        Settings = 2,
        ConnectionRefused = 3,
        ConnectionTimedOut = 4,
        ConnectionFailed = 5,
        NoGreeting = 6,
        NotFtpServer = 7,
        LoginRefused = 8,
        ConnectionLost = 9,
        PassiveRefused = 10,
        DataConnection = 11,
        TransferCut = 12,
        QueryRefused = 13,
        NotFound = 14,
        TooManyRecords = 15,
        BadResponse = 16,
    }

    public sealed class TovException : Exception
    {
        public TovException(string call, int result, Failure reason, string text)
            : base(call + ": result " + result + ", " + reason + ": " + text)
        {
            Call = call;
            Result = result;
            Reason = reason;
            Text = text;
        }

        public string Call { get; private set; }
        public int Result { get; private set; }
        public Failure Reason { get; private set; }
        public string Text { get; private set; }
    }

    // One record of a listing; each text as the server sent it, up to its
    // first NUL or the field's whole width.
    public sealed class GroupEntry
    {
        public string Name, Label, Text, Key, Id, Address;

        internal static GroupEntry Read(byte[] entries, int index, Encoding encoding)
        {
            int at = index * NativeMethods.GroupEntrySize;
            Func<int, int, string> field = (offset, width) => {
                int length = 0;
                while (length < width && entries[at + offset + length] != 0) ++length;
                return encoding.GetString(entries, at + offset, length);
            };
            return new GroupEntry {
                Name = field(0, 68), Label = field(68, 16), Text = field(84, 256),
                Key = field(340, 32), Id = field(372, 24), Address = field(396, 24),
            };
        }
    }

    // Calls may run on many threads at once; each thread's failures are its own.
    public sealed class TovClient
    {
        private readonly Encoding encoding;

        public TovClient() : this(new UTF8Encoding(false)) {}
        public TovClient(Encoding encoding) { this.encoding = encoding; }

        public static Failure LastFailure(out string text)
        {
            var buffer = new byte[256];
            int reason = NativeMethods.TOVGetLastFailure(buffer, buffer.Length);
            int length = Array.IndexOf(buffer, (byte)0);
            text = Encoding.ASCII.GetString(buffer, 0, length < 0 ? buffer.Length : length);
            return (Failure)reason;
        }

        private static TovException Failed(string call, int result)
        {
            string text;
            Failure reason = LastFailure(out text);
            return new TovException(call, result, reason, text);
        }

        // The address held for id and key (either may be null, not both).
        public string GetAddress(string server, string id, string key)
        {
            var address = new byte[NativeMethods.AddressSize];
            int result = NativeMethods.TOVGetAddress(server, id, key, address);
            if (result != NativeMethods.ResultOk) throw Failed("TOVGetAddress", result);
            int length = Array.IndexOf(address, (byte)0);
            return encoding.GetString(address, 0, length < 0 ? address.Length : length);
        }

        // At most `capacity` entries; false when the server holds more
        // (`total` says how many).
        public bool TryGetGroupList(string server, string name, int capacity,
                                    out List<GroupEntry> entries, out int total)
        {
            var buffer = new byte[Math.Max(capacity, 1) * NativeMethods.GroupEntrySize];
            int count;
            int result = NativeMethods.TOVGetGroupListBounded(server, name, buffer, capacity,
                                                              out count, out total);
            if (result != NativeMethods.ResultOk && result != NativeMethods.ResultMoreRecords)
                throw Failed("TOVGetGroupListBounded", result);
            entries = new List<GroupEntry>(count);
            for (int i = 0; i < count; ++i) entries.Add(GroupEntry.Read(buffer, i, encoding));
            return result == NativeMethods.ResultOk;
        }

        // Every record held for the name, asking again with room for all.
        public List<GroupEntry> GetGroupList(string server, string name)
        {
            int capacity = 64;
            for (int attempt = 0; attempt < 3; ++attempt) {
                List<GroupEntry> entries;
                int total;
                if (TryGetGroupList(server, name, capacity, out entries, out total))
                    return entries;
                capacity = total;
            }
            throw Failed("TOVGetGroupListBounded", NativeMethods.ResultMoreRecords);
        }

        // The original TOVGetGroupList: it has no size argument, so it is only
        // safe with MaxGroupEntries set to at most `room`. Prefer GetGroupList.
        public List<GroupEntry> GetGroupListUnbounded(string server, string name, int room)
        {
            var buffer = new byte[room * NativeMethods.GroupEntrySize];
            int count;
            int result = NativeMethods.TOVGetGroupList(server, name, out count, buffer);
            if (result != NativeMethods.ResultOk) throw Failed("TOVGetGroupList", result);
            var entries = new List<GroupEntry>(count);
            for (int i = 0; i < count; ++i) entries.Add(GroupEntry.Read(buffer, i, encoding));
            return entries;
        }
    }
}
