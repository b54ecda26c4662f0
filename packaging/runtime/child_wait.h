// Waiting for a child process while some signals are taken synchronously:
// the runtime blocks them, so that none is lost between the fork and the
// wait, and decides for each one what it means for the child.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace velto::appimage {

struct ChildWait {
    // The child's wait status, once it has ended.
    int status = 0;
    // The signal that ended the wait before the child ended, or 0.
    int stopped_by = 0;
};

// Waits for `child` with `waited` (which holds SIGCHLD) blocked. Every
// other signal of `waited` goes to `on_signal(signal, info)`, which returns
// true to end the wait at once.
template <class OnSignal>
ChildWait wait_for_child(pid_t child, const sigset_t& waited, OnSignal on_signal) {
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&waited, &info);
        if (signal < 0) continue;
        if (signal == SIGCHLD) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) return {status, 0};
            continue;
        }
        if (on_signal(signal, info)) return {0, signal};
    }
}

}  // namespace velto::appimage
