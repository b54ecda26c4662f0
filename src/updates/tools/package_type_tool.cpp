// The packaging step's tool for the package type marker of a built shell:
//   velto-package-type show EXECUTABLE        prints the recorded type
//   velto-package-type set TYPE EXECUTABLE    records TYPE in place
// Setting writes a copy beside the file and renames it over the original,
// so a failure never leaves a half-written executable.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "updates/package_type.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velto-package-type show EXECUTABLE\n"
                 "       velto-package-type set TYPE EXECUTABLE\n");
    return 2;
}

int failed(const std::string& message) {
    std::fprintf(stderr, "velto-package-type: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velto::updates;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "show" && argc == 3) {
        auto value = read_package_type_marker(argv[2]);
        if (!value) return failed(value.error().message);
        std::printf("%s\n", value->c_str());
        return 0;
    }
    if (command == "set" && argc == 4) {
        const std::filesystem::path target = argv[3];
        std::filesystem::path copy = target;
        copy += ".package-type-" + std::to_string(::getpid());
        auto written = write_package_type_marker(target, copy, argv[2]);
        if (!written) return failed(written.error().message);
        std::error_code error;
        std::filesystem::rename(copy, target, error);
        if (error) {
            const std::string reason = error.message();
            std::filesystem::remove(copy, error);
            return failed("could not replace " + target.native() + ": " + reason);
        }
        return 0;
    }
    return usage();
}
