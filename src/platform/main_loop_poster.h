// The one way from any thread to the main thread: closures posted to the
// main loop. Posting never waits; once the loop has ended every post is
// refused, so nothing runs against state the exit is taking apart. The
// shell makes one poster and hands it to everything that posts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace velto {

class MainLoopPoster {
public:
    // Queues `task` on the default main context. Returns false, and drops
    // the task, once `close` has been called.
    bool post(std::function<void()> task);

    // Called on the main thread when its loop has ended.
    void close() noexcept { m_closed.store(true); }
    [[nodiscard]] bool closed() const noexcept { return m_closed.load(); }

private:
    std::atomic<bool> m_closed{false};
};

using SharedMainLoopPoster = std::shared_ptr<MainLoopPoster>;

}  // namespace velto
