/*
 * DllTovFtpCtrl: ask a directory server which address it holds for an id and
 * key, and which records it holds for a name.
 *
 * This is the only header a host application needs. It is valid C and C++.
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
#define TOV_RESULT_OK 0         /* success */
#define TOV_RESULT_NO_SESSION 1 /* connection, greeting or login failed */
#define TOV_RESULT_FAILED 2     /* session opened, but the lookup did not succeed */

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

/* Looks up the address held for `id` and `key` (either may be null or empty;
 * at most 23 and 31 characters). `server` is a dotted-decimal IPv4 address;
 * the server is reached on port 21 and the login comes from the settings
 * LoginUser and LoginPassword. On result 0, `address` (at least 25 bytes)
 * receives the address text and its NUL; otherwise it is untouched.
 * Result 1: no session (connection, greeting or login failed, a login setting
 * holds CR or LF or is too long, the settings file is there but cannot be
 * read, `server` is 0.0.0.0 or 255.255.255.255, or `server` or `address` is
 * null); no query was sent, though a refused login has sent USER (PASS
 * too unless USER was refused; with Pipelining both and PASV).
 * Result 2: no address found, or `id` or `key` too long (nothing is
 * sent then). */
TOV_API int TOV_CALL TOVGetAddress(const char* server, const char* id, const char* key,
                                   char* address);

/* Lists every record held for `name` (null, empty or at most 67 characters),
 * first of the primary kind, then of the secondary kind, 20 per exchange.
 *
 * IMPORTANT: there is no size argument. Without the setting MaxGroupEntries,
 * `entries` must have room for whatever the server reports: every record it
 * holds for the name, as its totals for both kinds add up. A server (or
 * anyone on the path: FTP is plain text) can report as many as it likes; no
 * pass writes more entries than the total the server reported for it. With
 * MaxGroupEntries set (settings file key or TOV_MAX_GROUP_ENTRIES, a
 * positive number), the call never writes more than that many entries and
 * returns 2 when the server announces or delivers more: set it to the
 * number of elements of `entries`.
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

#ifdef __cplusplus
}
#endif

#endif /* DLLTOVFTPCTRL_H */
