/* A host program: asks a directory server for the address held for gw-01 and
 * key alpha, then for the records of the group "office".
 *   host_example [SERVER]    SERVER: dotted IPv4 address, 127.0.0.1 by default
 * The library reaches the server on port 21. Exit status 0 when both succeed. */
#include <DllTovFtpCtrl.h>
#include <stdio.h>

#define MAX_ENTRIES 64 /* MaxGroupEntries in DllTovFtpCtrl.ini says the same */

int main(int argc, char** argv) {
    const char* server = argc > 1 ? argv[1] : "127.0.0.1";
    char address[25]; /* 24 characters and a NUL */
    static GroupEntry entries[MAX_ENTRIES];
    int count = 0;
    int result;

    result = TOVGetAddress(server, "gw-01", "alpha", address);
    if (result != TOV_RESULT_OK) {
        fprintf(stderr, "TOVGetAddress: result %d\n", result);
        return 1;
    }
    printf("gw-01: %s\n", address);

    result = TOVGetGroupList(server, "office", &count, entries);
    if (result != TOV_RESULT_OK) {
        fprintf(stderr, "TOVGetGroupList: result %d after %d records\n", result, count);
        return 1;
    }
    printf("office: %d records\n", count);
    /* A field may fill its whole width without a NUL: read it bounded. */
    for (int i = 0; i < count; ++i) {
        printf("%.24s %.24s\n", entries[i].Id24, entries[i].Address);
    }
    return 0;
}
