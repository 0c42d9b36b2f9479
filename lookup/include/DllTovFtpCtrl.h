/*
 * DllTovFtpCtrl: ask a directory server which address it holds for an id and
 * key, and which records it holds for a name.
 *
 * This is the only header a host application needs. It is valid C and C++.
 *
 * Calls. Every function is exported by its undecorated name with the C
 * calling convention (__cdecl on 32-bit Windows: the caller removes the
 * arguments; a VB6 Declare, which expects stdcall, needs a shim) and returns
 * an int. Ordinals: TOVGetAddress 1, TOVGetGroupList 2,
 * TOVGetGroupListBounded 3, TOVGetLastFailure 4.
 *
 * Threads. Calls may run on any number of threads at once: each call opens
 * its own session on its caller's thread, takes no lock and shares nothing
 * with other calls (the reason TOVGetLastFailure gives is kept per thread).
 * The library starts no thread. Each thread must pass its own output
 * buffers.
 *
 * How long a call blocks. Each connection attempt (control and each data
 * connection) waits at most 5 s; each read waits at most 10 s for the next
 * byte; the greeting, each reply of the login (USER, PASS) and each query
 * exchange (PASV, its data connection, RETR, the records and the closing
 * reply) take at most 30 s in all, however the server trickles its bytes.
 * So, at most:
 *   TOVGetAddress                 5 + 30 + 2 x 30 + 2 x 30 = 155 s
 *                                 (connect, greeting, login, two exchanges);
 *   TOVGetGroupList               95 s + 30 s per page of up to 20 records,
 *                                 at least two pages (one of each kind); the
 *                                 pages have no bound unless MaxGroupEntries
 *                                 (M) or CallTimeout is set;
 *   TOVGetGroupListBounded        95 s + 30 s per page, as many pages as the
 *                                 capacity (C) needs;
 * where pages number (M or C) / 20 + 2, rounded up, from a server that fills
 * its pages, and M + 2 or C + 2 at the very worst (one record a page):
 * C = 0 gives 155 s, C = 100 gives 305 s (full pages).
 *   TOVGetLastFailure             does not block.
 * With Pipelining on, add at most 125 s: a server that throws away commands
 * sent ahead is given one fresh session without pipelining. With
 * CallTimeout set to T seconds, no call blocks longer than T s (plus the
 * closing of its sockets, under 0.1 s). Usual figures are far
 * shorter: a refused connection returns at once; a data port that a
 * firewall drops costs 5 s per exchange, so 10 s for TOVGetAddress, which
 * tries both kinds.
 *
 * Text. Every string is a NUL-terminated string of 8-bit bytes in no
 * particular encoding: the library compares and copies bytes, and hands
 * back the server's bytes as they came (only Id24 of a GroupEntry has its
 * letters a-z upper-cased). TOVGetLastFailure's text is ASCII.
 *
 * Server. `server` is a dotted-decimal IPv4 address ("192.0.2.7"); a host
 * name is never looked up and gives result 1 (reason
 * TOV_FAILURE_BAD_ARGUMENTS), as do 0.0.0.0 and 255.255.255.255. The server
 * is reached on TCP port 21 and spoken to in plain FTP, where the login and
 * the queries travel unencrypted, unless the setting Tls is required.
 *
 * Settings, read afresh by every call:
 *   LoginUser         the FTP user (default "aa");
 *   LoginPassword     its password (default "zq");
 *   MaxGroupEntries   a positive number: the most entries TOVGetGroupList
 *                     writes (default none; see TOVGetGroupList);
 *   Pipelining        yes/no, 1/0, true/false, on/off: send USER, PASS and
 *                     PASV together, and each next PASV with the RETR before
 *                     it (default off; the server sees the same commands);
 *   CallTimeout       whole seconds, 1 to 86400, that bound a whole call
 *                     (default none);
 *   Tls               off (default: plain FTP, byte for byte) or required:
 *                     AUTH TLS, a verified TLS 1.2+ session for the login and
 *                     every data connection, never a fall back to plain FTP;
 *                     any TLS failure before the login gives 1 with nothing
 *                     of the login sent (on Linux the system's libssl3 is
 *                     loaded then, and only then);
 *   TlsCaFile         a PEM file of the roots to trust (default: the
 *                     system's roots; given, only its roots count);
 *   TlsPin            comma-separated base64 SHA-256 hashes of the server
 *                     key's SubjectPublicKeyInfo; a pin replaces the chain
 *                     and address checks. Without one, the certificate must
 *                     name the server's IP address in subjectAltName.
 * They come from section [Settings] of one settings file, the first that
 * exists of: DllTovFtpCtrl.ini in the library's own folder, then (not on
 * Windows) /etc/DllTovFtpCtrl.ini, found once when the library is loaded.
 * The file is read as the Windows profile functions read it: LF, CR LF or
 * CR line ends; 8-bit text (UTF-8 with or without its byte-order mark) or
 * UTF-16LE/BE with its byte-order mark whose characters fit in 8 bits;
 * other keys and sections are ignored. A file that is there but cannot be
 * opened or read (a dangling link included), or that is malformed (keys
 * outside [Settings], a line that is no key, section, comment or blank,
 * bytes that are not text, a value too long), refuses every call (result 1,
 * TOV_FAILURE_SETTINGS).
 * Over the file, the environment variables TOV_LOGIN_USER,
 * TOV_LOGIN_PASSWORD, TOV_MAX_GROUP_ENTRIES, TOV_PIPELINING,
 * TOV_CALL_TIMEOUT, TOV_TLS, TOV_TLS_CA_FILE and TOV_TLS_PIN. A value that
 * cannot be used (a login value with CR or LF, a bound that is not a
 * positive number...) refuses the call the same way. TOV_DEBUG set to
 * anything but empty or "0" writes, on systems other than Windows, every
 * reply line received and the reason of every failed call to standard
 * error; on Windows they always go to the debugger output
 * (OutputDebugStringA). Lines sent, and so the password, are never written.
 */
#ifndef DLLTOVFTPCTRL_H
#define DLLTOVFTPCTRL_H

#ifdef _WIN32
#define TOV_CALL __cdecl
#ifdef TOV_BUILDING_LIBRARY
#define TOV_API __declspec(dllexport)
#else
#define TOV_API __declspec(dllimport)
#endif
#else
#define TOV_CALL
#ifdef TOV_BUILDING_LIBRARY
#define TOV_API __attribute__((visibility("default")))
#else
#define TOV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of both functions. */
#define TOV_RESULT_OK 0           /* success */
#define TOV_RESULT_NO_SESSION 1   /* connection, greeting or login failed */
#define TOV_RESULT_FAILED 2       /* session opened, but the lookup did not succeed */
#define TOV_RESULT_MORE_RECORDS 3 /* TOVGetGroupListBounded: the records did not fit */

/* Reasons that TOVGetLastFailure gives. The numbers are fixed: new reasons
 * only ever take new numbers. */
#define TOV_FAILURE_NONE 0                 /* the thread's last call succeeded */
#define TOV_FAILURE_BAD_ARGUMENTS 1        /* refused before connecting: see the call */
#define TOV_FAILURE_SETTINGS 2             /* a setting was refused or its file unreadable */
#define TOV_FAILURE_CONNECTION_REFUSED 3   /* nothing listens on the server's port 21 */
#define TOV_FAILURE_CONNECTION_TIMED_OUT 4 /* no connection within 5 s */
#define TOV_FAILURE_CONNECTION_FAILED 5    /* any other connection error (unreachable...) */
#define TOV_FAILURE_NO_GREETING 6          /* the server closed or sent nothing in time */
#define TOV_FAILURE_NOT_FTP_SERVER 7       /* its first line was not an FTP reply */
#define TOV_FAILURE_LOGIN_REFUSED 8        /* USER or PASS refused (reply in the text) */
#define TOV_FAILURE_CONNECTION_LOST 9      /* closed, silent or cut during the dialogue */
#define TOV_FAILURE_PASSIVE_REFUSED 10     /* PASV refused or its reply unusable */
#define TOV_FAILURE_DATA_CONNECTION 11     /* the passive data port could not be reached */
#define TOV_FAILURE_TRANSFER_CUT 12        /* the data connection ended too early */
#define TOV_FAILURE_QUERY_REFUSED 13       /* RETR refused: the reply code in the text */
#define TOV_FAILURE_NOT_FOUND 14           /* the server holds no matching record */
#define TOV_FAILURE_TOO_MANY_RECORDS 15    /* more records than the array or MaxGroupEntries */
#define TOV_FAILURE_BAD_RESPONSE 16        /* the server's answer does not add up */
#define TOV_FAILURE_TLS_REFUSED 17         /* Tls=required: AUTH TLS, PBSZ or PROT refused */
#define TOV_FAILURE_TLS_HANDSHAKE 18       /* Tls=required: a TLS handshake failed or was cut */
#define TOV_FAILURE_TLS_UNTRUSTED 19       /* certificate not trusted, expired, or no TlsPin */
#define TOV_FAILURE_TLS_UNAVAILABLE 20     /* no TLS library, or TlsCaFile unusable */

/* One element of the array that TOVGetGroupList fills: 436 bytes, character
 * arrays only, so element i begins at byte 436 * i. Text fields end with a NUL
 * unless the server filled the whole width; read each one bounded by its width. */
typedef struct GroupEntry {
    char Name[68];
    char Text16A[16];
    char Text256[256];
    char Key32[32];
    char Id24[24];       /* upper-cased */
    char Address[24];    /* all 24 bytes as the server sent them */
    char Reserved16[16]; /* always zero */
} GroupEntry;

/* The size is checked where the compiler can: static_assert from C++11 on
 * (and MSVC 2010), a negative array size elsewhere, C and older C++ alike. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
static_assert(sizeof(GroupEntry) == 436, "GroupEntry must be 436 bytes");
#else
typedef char tov_group_entry_size_check[(sizeof(GroupEntry) == 436) ? 1 : -1];
#endif

/* Looks up the address held for `id` and `key` (at most 23 and 31
 * characters; either may be null or empty, but not both). The primary kind
 * is asked first, the secondary kind only when that finds nothing. On
 * result 0, `address` (at least 25 bytes) receives the address text (at most
 * 24 characters) and its NUL; otherwise it is untouched.
 * Result 1: no session. Either the call was refused before anything was
 * sent (`server` or `address` null, `server` not a dotted-decimal address,
 * the settings refused), or the connection, the greeting or the login
 * failed: after a refused login, USER and PASS have been sent; no query is
 * ever sent without a session. Result 2: no address found, an exchange
 * failed, or refused at once without connecting when `id` or `key` is too
 * long or neither holds text (a query without fields would match every
 * record). TOVGetLastFailure tells which. */
TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                   char* address);

/* Lists every record held for `name` (null, empty or at most 67 characters),
 * first of the primary kind, then of the secondary kind, 20 per exchange.
 *
 * IMPORTANT: there is no size argument; TOVGetGroupListBounded takes one. Without the setting
 * MaxGroupEntries, `entries` must have room for whatever the server reports: every record it holds
 * for the name, as its totals for both kinds add up. A server (or anyone on the path: FTP is plain
 * text) can report as many as it likes; no pass writes more entries than the total the server
 * reported for it. With MaxGroupEntries set (settings file key or TOV_MAX_GROUP_ENTRIES, a positive
 * number), the call never writes more than that many entries and returns 2 when the server
 * announces or delivers more: set it to the number of elements of `entries`.
 *
 * Result 0: every record delivered, `*count` of them. Result 1: no session,
 * as for TOVGetAddress (also when `server`, `count` or `entries` is null, or
 * MaxGroupEntries is not a positive number); `*count` and `entries` are
 * untouched. Result 2: an exchange failed, the server's pages did not add
 * up to its total, or the server reported more than MaxGroupEntries;
 * `*count` entries, all complete, were written before that. A `name` that
 * is too long also gives 2, at once, with `*count` untouched. */
TOV_API int TOV_CALL TOVGetGroupList(const char* server, const char* name, int* count,
                                     GroupEntry* entries);

/* Lists every record held for `name`, as TOVGetGroupList, into an array of
 * `capacity` elements (0 or more; `entries` may be null when it is 0), and
 * never writes more than that. `*total` (when `total` is not null) receives
 * how many records the server holds for the name, both kinds together, so a
 * host can call again with a larger array.
 * Result 0: every record delivered, `*count` (== `*total`) of them.
 * Result 1, 2: as TOVGetGroupList (`capacity` below 0, or `server` or `count`
 * null, give 1 at once). Result 3: the server holds more records for the name
 * than `capacity`; the first `*count` of them were written, all complete, and
 * `*total` says how many there are. MaxGroupEntries does not apply: the
 * capacity is the bound. */
TOV_API int TOV_CALL TOVGetGroupListBounded(const char* server, const char* name,
                                            GroupEntry* entries, int capacity, int* count,
                                            int* total);

/* The reason for the calling thread's last call that did not return 0, a
 * TOV_FAILURE_... number (TOV_FAILURE_NONE after a call that returned 0, and
 * before any call). When `textSize` > 0, `text` receives a short description
 * in ASCII (the server's reply, if any, with its control bytes escaped), cut
 * to fit and always ended with a NUL. It never holds the password. Every
 * call of this library (TOVGetLastFailure aside) sets it, on its own thread
 * only. */
TOV_API int TOV_CALL TOVGetLastFailure(char* text, int textSize);

#ifdef __cplusplus
}
#endif

#endif /* DLLTOVFTPCTRL_H */
