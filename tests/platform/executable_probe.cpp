// A program for the tests of running_executable(): it prints what the
// function answers, after removing or replacing a file when asked to.
//   executable_probe                 prints the answer
//   executable_probe remove FILE     removes FILE first
//   executable_probe rename FROM TO  renames FROM over TO first
#include <cstdio>
#include <string_view>

#include "platform/executable_path.h"

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "remove" && argc == 3) {
        if (std::remove(argv[2]) != 0) {
            std::perror("remove");
            return 2;
        }
    } else if (mode == "rename" && argc == 4) {
        if (std::rename(argv[2], argv[3]) != 0) {
            std::perror("rename");
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: executable_probe [remove FILE | rename FROM TO]\n");
        return 2;
    }
    const auto executable = velto::running_executable();
    if (!executable) {
        std::fprintf(stderr, "%s\n", executable.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", executable->c_str());
    return 0;
}
