#include "platform/shell/restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velto::shell {

namespace {

// An update replaces the AppImage file, not the executable mounted from it,
// so a restart must start the file.
std::string program_path() {
    const char* appimage = std::getenv("APPIMAGE");
    std::error_code error;
    if (appimage != nullptr && *appimage != '\0' &&
        std::filesystem::is_regular_file(appimage, error)) {
        return appimage;
    }
    return "/proc/self/exe";
}

}  // namespace

void restart_process(const std::vector<std::string>& args) {
    const std::string program = program_path();
    std::vector<std::string> copy = args;
    if (copy.empty()) copy.push_back(program);
    std::vector<char*> argv;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);

    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "failed to restart app: %s\n", std::strerror(errno));
    std::exit(0);
}

}  // namespace velto::shell
