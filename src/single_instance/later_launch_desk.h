// Where the calls of later launches arrive at the running instance: nothing
// is done for them until the shell module serves them, then they reach the
// shell's answer, and once the exit has begun the last of them is kept, so
// that the exit can start a program for it instead of losing it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <glib.h>

#include "single_instance/single_instance_claim.h"

namespace velto {

class LaterLaunchDesk {
public:
    // A command line and directory together larger than `max_kept` bytes
    // are kept as a launch without arguments or directory.
    explicit LaterLaunchDesk(std::size_t max_kept) : m_max_kept(max_kept) {}

    // Until the exit begins, calls run `call`.
    void serve(SecondLaunchCall call);
    void begin_exit();

    // A later launch's call, its parameters of type "(ass)". Bus thread.
    void answer(GVariant* parameters);

    // The launch kept last, if any; calls after this change nothing.
    [[nodiscard]] std::optional<HandedLaunch> close();

private:
    void keep(GVariant* parameters);

    const std::size_t m_max_kept;
    std::mutex m_mutex;
    SecondLaunchCall m_call;
    bool m_exiting = false;
    bool m_closed = false;
    std::optional<HandedLaunch> m_kept;
};

}  // namespace velto
