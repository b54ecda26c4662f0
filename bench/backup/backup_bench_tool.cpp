// Takes one backup of a data directory with the shell's backup_data, so that
// it can be timed as a whole process beside `cp -a`.
//
// Usage: velto-backup-bench-tool <data-dir>
// Prints the path of the finished set. Exit status 0 on success, 1 when the
// backup fails, 2 on misuse.
#include <cstdio>

#include "updates/backup.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <data-dir>\n", argv[0]);
        return 2;
    }
    const auto set = velto::updates::backup_data(argv[1]);
    if (!set) {
        std::fprintf(stderr, "%s\n", set.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", set->c_str());
    return 0;
}
