/* A C host application and nothing more: loads the library named on its
 * command line (none: loads nothing), finds the two exports and prints the
 * time the load took in microseconds, its resident memory in kB before and
 * after the load and its peak resident memory in kB, on one line. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* A field of /proc/self/status in kB, -1 when it cannot be read. */
static long StatusKb(const char* field) {
    char line[256];
    long kb = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL) return -1;
    while (fgets(line, sizeof line, status) != NULL) {
        const size_t length = strlen(field);
        if (strncmp(line, field, length) == 0) {
            if (sscanf(line + length, "%ld", &kb) != 1) kb = -1;
            break;
        }
    }
    fclose(status);
    return kb;
}

static double NowUs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

int main(int argc, char** argv) {
    const long before = StatusKb("VmRSS:");
    const double start = NowUs();
    if (argc > 1) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL || dlsym(library, "TOVGetAddress") == NULL ||
            dlsym(library, "TOVGetGroupList") == NULL) {
            fprintf(stderr, "c_host: %s\n", dlerror());
            return 1;
        }
    }
    const double loadUs = NowUs() - start;
    const long after = StatusKb("VmRSS:");
    printf("%.1f %ld %ld %ld\n", loadUs, before, after, StatusKb("VmHWM:"));
    return 0;
}
