/*
 * Swaps the running program for another through execv, with an argument list rebuilt around the
 * given path; when that cannot happen, the process exits with status 0.
 */
#include "platform/shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto::shell {

void restart_process(const std::optional<std::filesystem::path>& program,
                     const std::vector<std::string>& args) {
    if (!program) {
        std::fputs("failed to restart app: the program path is unknown\n", stderr);
        std::exit(0);
    }
    std::vector<std::string> copy;
    copy.push_back(program->native());
    // The size check keeps begin() + 1 valid when args is empty.
    if (args.size() > 1) copy.insert(copy.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    // Pointers are taken only once copy is complete, because growing it could move the strings
    // they point into.
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);

    ::execv(program->c_str(), argv.data());
    std::fprintf(stderr, "failed to restart app: %s\n", std::strerror(errno));
    std::exit(0);
}

}  // namespace velto::shell
