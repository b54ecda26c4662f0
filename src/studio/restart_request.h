// The request to start the program again once the exit is through: made
// after an install has replaced the program, read at the end of the exit.
#pragma once

#include <atomic>
#include <functional>

#include "platform/main_loop_poster.h"
#include "updates/install_counter.h"

namespace velto {

class RestartRequest {
public:
    // `end_loop` ends the main thread's event loop; it runs on the main
    // thread, posted through `main`.
    RestartRequest(SharedMainLoopPoster main, std::function<void()> end_loop)
        : m_main(std::move(main)), m_end_loop(std::move(end_loop)) {}
    RestartRequest(const RestartRequest&) = delete;
    RestartRequest& operator=(const RestartRequest&) = delete;

    // Any thread. Ends the event loop through the normal exit, which then
    // starts the program again. The install's ticket goes only once the
    // request is recorded: an exit already waiting for the install sees the
    // request when it stops waiting, and since no install may begin once
    // the exit has, no request comes after the exit has looked.
    void ask(updates::InstallTicket installed);

    // Main thread, once the exit no longer waits for installs.
    [[nodiscard]] bool asked() const { return m_asked.load(); }

private:
    const SharedMainLoopPoster m_main;
    const std::function<void()> m_end_loop;
    std::atomic<bool> m_asked{false};
};

}  // namespace velto
