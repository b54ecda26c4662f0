// The checks each module makes of the hand-over it is entered with, before
// it reads anything past the stamp.
#include <cstring>
#include <string>
#include <string_view>

#include "main/errors.h"
#include "main/launcher_launch.h"
#include "main/shell_launch.h"

namespace velto {
namespace {

// `module` names the receiving module; `sender`, what started it.
Result<void> check_hand_over(MainError kind, std::string_view module, std::string_view sender,
                             std::size_t size, std::size_t expected, const char* build_id) {
    // Both failures share this opening and the advice, and differ only in the evidence between
    // them.
    const std::string ours = std::string(module) + " (build " + shell_build_id() +
                             ") was started by " + std::string(sender) + " of another build";
    const std::string advice = "; reinstall Velto Studio to put the parts of one build in place";
    // The size goes first, so on a mismatch the sender's stamp is never followed as a string. A
    // 40-byte hand-over where 48 are expected reads "is 40 bytes instead of 48".
    if (size != expected) {
        return fail(kind, ours + ", whose hand-over is " + std::to_string(size) +
                              " bytes instead of " + std::to_string(expected) + advice);
    }
    // Equal sizes do not prove one build, so the stamps are compared too, by text because each
    // module may hold its own copy. A null stamp counts as a mismatch and is shown as "unknown";
    // it must be tested before strcmp.
    if (build_id == nullptr || std::strcmp(build_id, shell_build_id()) != 0) {
        const std::string theirs = build_id != nullptr ? build_id : "unknown";
        return fail(kind, ours + " (" + theirs + ")" + advice);
    }
    return {};
}

}  // namespace

Result<void> check_shell_launch(const ShellLaunch& launch) {
    return check_hand_over(MainError::ShellModule, "the shell module", "a launcher", launch.size,
                           sizeof(ShellLaunch), launch.build_id);
}

// The sizeof is this module's own, while launch.size was filled in by the sender.
Result<void> check_launcher_launch(const LauncherLaunch& launch) {
    return check_hand_over(MainError::LauncherModule, "the launcher module", "an executable",
                           launch.size, sizeof(LauncherLaunch), launch.build_id);
}

}  // namespace velto
