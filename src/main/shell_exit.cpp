#include "main/shell_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace velto {

void exit_shell(const ExitParts& parts, int status) {
    // Gone from the screen at once, whatever the exit still has to do.
    parts.shell.hide_windows();

    // A program file half written is the one outcome an update must never
    // leave. The loop keeps running meanwhile, so the process still answers
    // the desktop while a tool with rights may be asking for a password.
    if (parts.installs && parts.installs->begin_exit()) {
        log::info(log::k_main, "waiting for the update to finish installing");
        parts.shell.run_until([installs = parts.installs] { return !installs->under_way(); });
    }

    // The stop line after whatever is still queued, bounded in time.
    if (parts.backend) parts.backend->stop();
    parts.shell.close_windows();

    // Last: until here a later launch hands over to this instance instead
    // of running beside a program file that is being replaced.
    if (parts.claim) parts.claim->release();

    if (parts.shell.handle().settle_restart()) parts.shell.start_again();
    // Detached threads (internal-scheme answers, the backend's reader, update
    // runs) may still be at work, and nothing joins them. Static destructors
    // would pull state from under them, so the process ends without running
    // any: everything that had to reach a pipe or the disk has been written
    // by now.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace velto
