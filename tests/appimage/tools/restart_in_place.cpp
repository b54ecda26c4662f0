// Restarts the way the shell does after an update: executes the program
// named first, with the arguments after it, in place of this process
// through the shell's own restart, which lets no descriptor above standard
// error through.
//
//     velto-restart-in-place PROGRAM [ARGUMENT...]
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/restart.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<std::string> args{argv[1]};
    args.insert(args.end(), argv + 2, argv + argc);
    velto::gui::restart_process(std::filesystem::path(argv[1]), args);
}
