// A stand-in for the shell in the installation tests. Like the shell, it
// resolves its program path first thing.
//   package_probe type             prints the package type of its marker
//   package_probe path             prints its program path and its kind
//   package_probe restart NEWFILE  renames NEWFILE over its own program file,
//                                  as a package manager does, and then
//                                  starts its program path with "type"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "updates/package_type.h"
#include "updates/package_type_marker.h"
#include "updates/program_path.h"

int main(int argc, char** argv) {
    using namespace velto::updates;
    const auto program = resolve_program_path();
    if (!program) {
        std::fprintf(stderr, "%s\n", program.error().message.c_str());
        return 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "type") {
        std::printf("%s\n", std::string(package_type_name(current_package_type())).c_str());
        return 0;
    }
    if (mode == "path") {
        const bool appimage = program->kind == ProgramKind::AppImage;
        std::printf("%s %s\n", appimage ? "appimage" : "executable", program->path.c_str());
        return 0;
    }
    if (mode == "restart" && argc == 3) {
        if (std::rename(argv[2], program->path.c_str()) != 0) {
            std::perror("rename");
            return 2;
        }
        std::string self = program->path.native();
        std::string type = "type";
        char* arguments[] = {self.data(), type.data(), nullptr};
        ::execv(self.c_str(), arguments);
        std::perror("execv");
        return 2;
    }
    std::fprintf(stderr, "usage: package_probe type | path | restart NEWFILE\n");
    return 2;
}
