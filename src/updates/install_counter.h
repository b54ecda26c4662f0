// The installs under way, as the exit sees them: a program file half
// written is the one outcome an update must never leave, so the exit waits
// until none is under way, and none may start once it has begun.
#pragma once

#include <functional>
#include <mutex>

namespace velto::updates {

class InstallCounter {
public:
    // `idle` is called, on the thread that finished it, when the last
    // install under way ends.
    explicit InstallCounter(std::function<void()> idle = {}) : m_idle(std::move(idle)) {}

    // Counts one more install; false, and counts nothing, once the exit
    // has begun.
    [[nodiscard]] bool try_begin();
    void finish();

    // From here no install may begin. Whether one is still under way.
    [[nodiscard]] bool begin_exit();
    [[nodiscard]] bool under_way();

private:
    const std::function<void()> m_idle;
    std::mutex m_mutex;
    int m_count = 0;
    bool m_exiting = false;
};

}  // namespace velto::updates
