/* A host program built the way a user of the installed package builds one:
 * only the public header and the library, nothing from the source tree.
 *   consumer SERVER ID KEY NAME
 * Prints one line per call, then one line per group entry:
 *   address <result> <text>
 *   groups <result> <count>
 *   entry <index> <Name>|<Id24>|<Address>
 * Exits 0 when it ran; the caller checks the lines. */
#include <DllTovFtpCtrl.h>

#include <stdio.h>
#include <string.h>

#define MAX_ENTRIES 4096

static GroupEntry entries[MAX_ENTRIES];

/* Text fields may fill their whole width without a NUL. */
static int FieldLength(const char* field, int width) {
    const char* end = (const char*)memchr(field, '\0', (size_t)width);
    return end ? (int)(end - field) : width;
}

int main(int argc, char** argv) {
    char address[25];
    int result;
    int count = -1;
    int i;

    if (argc != 5) {
        fprintf(stderr, "usage: %s SERVER ID KEY NAME\n", argv[0]);
        return 64;
    }

    strcpy(address, "-");
    result = TOVGetAddress(argv[1], argv[2], argv[3], address);
    printf("address %d %s\n", result, address);

    result = TOVGetGroupList(argv[1], argv[4], &count, entries);
    printf("groups %d %d\n", result, count);
    for (i = 0; i < count && i < MAX_ENTRIES; ++i) {
        const GroupEntry* e = &entries[i];
        printf("entry %d %.*s|%.*s|%.*s\n", i, FieldLength(e->Name, (int)sizeof e->Name), e->Name,
               FieldLength(e->Id24, (int)sizeof e->Id24), e->Id24,
               FieldLength(e->Address, (int)sizeof e->Address), e->Address);
    }
    return 0;
}
