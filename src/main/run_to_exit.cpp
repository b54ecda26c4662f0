#include "main/run_to_exit.h"

#include <cstdio>
#include <cstdlib>

namespace velto {

void run_to_exit(std::unique_ptr<shell::Shell> shell, shell::RunEventHandler handler) {
    const int status = shell->run(std::move(handler));
    shell.reset();
    // Detached threads (internal-scheme answers, the backend's reader and
    // watchdog, update runs) may still be at work, and nothing joins them.
    // Static destructors would pull state from under them, so the process
    // ends without running any: everything that had to reach a pipe or the
    // disk has been written by now, and standard streams are flushed here.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace velto
