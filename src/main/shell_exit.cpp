#include "main/shell_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "platform/shell/restart.h"

namespace velto {

void exit_shell(const ExitParts& parts, int status) {
    // Before anything that may wait: a package still downloading for this
    // start would otherwise hold the process until it arrives, and its part
    // is kept for the next start.
    if (parts.stop_download) parts.stop_download->store(true);
    // Gone from the screen at once, whatever the exit still has to do.
    parts.shell.hide_windows();
    // A later launch can no longer reach the window; from here one that
    // reaches this instance is kept for the end of the exit.
    if (parts.claim) parts.claim->begin_exit();

    // A program file half written is the one outcome an update must never
    // leave, so while an install is under way the name stays held: a later
    // launch hands over to this instance instead of running beside a file
    // that is being replaced. Otherwise the name goes now, and a later
    // launch runs as an instance of its own while this one still ends.
    const bool installing = parts.installs && parts.installs->begin_exit();
    std::optional<HandedLaunch> handed;
    if (!installing && parts.claim) handed = parts.claim->release();

    // The loop keeps running meanwhile, so the process still answers the
    // desktop while a tool with rights may be asking for a password.
    if (installing) {
        log::info(log::k_main, "waiting for the update to finish installing");
        parts.shell.run_until([installs = parts.installs] { return !installs->under_way(); });
    }

    // The stop line after whatever is still queued, bounded in time.
    if (parts.backend) parts.backend->stop();
    parts.shell.close_windows();

    // Last when an install was under way.
    if (installing && parts.claim) handed = parts.claim->release();

    // A restart gives the user a running program, whoever asked for one.
    if (parts.shell.handle().settle_restart()) parts.shell.start_again();
    // A launch that came while this instance still held the name ended
    // with its hand-over; the program it asked for starts now, beside the
    // end of this one, in the launch's own directory.
    if (handed && parts.program) {
        if (auto started = shell::start_detached(*parts.program, handed->argv, handed->cwd);
            !started) {
            log::warning(log::k_main, "cannot start the program a later launch asked for: " +
                                          started.error().message);
        }
    } else if (handed) {
        log::warning(log::k_main, "a later launch came during the exit; the program is unknown");
    }
    // Detached threads (internal-scheme answers, the backend's reader, update
    // runs) may still be at work, and nothing joins them. Static destructors
    // would pull state from under them, so the process ends without running
    // any: everything that had to reach a pipe or the disk has been written
    // by now.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace velto
