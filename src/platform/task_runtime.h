// A multi-threaded task runtime: fire-and-forget tasks on a pool of detached
// worker threads. Nothing waits for a task. The program makes one and hands
// it to every part that runs work off the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/log.h"
#include "platform/main_loop_poster.h"

namespace velto {

class TaskRuntime {
public:
    using Task = std::function<void()>;

    explicit TaskRuntime(std::size_t max_threads);
    // Workers are detached and wait on the runtime for ever, so a runtime
    // lives as long as the process: create it with `new` and never free it.
    ~TaskRuntime() = delete;
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues `task`; a worker is started when none is idle and the pool is
    // below its cap. Returns false when no worker could be started at all.
    bool spawn(Task task);

private:
    void work() noexcept;

    const std::size_t m_max_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;
};

// Runs `work` on `runtime`, then `reply` on the main thread with what
// `work` returned (or with nothing when it returns void). Returns false when
// the runtime refused the task; then neither runs. A reply that comes once
// the main loop has ended is dropped with a log line, as every post then
// is: the exit no longer needs it.
template <typename Work, typename Reply>
[[nodiscard]] bool post_task_and_reply(TaskRuntime& runtime, SharedMainLoopPoster main, Work work,
                                       Reply reply) {
    return runtime.spawn(
        [main = std::move(main), work = std::move(work), reply = std::move(reply)]() mutable {
            bool posted = false;
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                posted = main->post([reply = std::move(reply)]() mutable { reply(); });
            } else {
                posted = main->post([reply = std::move(reply), result = work()]() mutable {
                    reply(std::move(result));
                });
            }
            if (!posted) log::debug(log::k_platform, "a reply came after the main loop had ended");
        });
}

}  // namespace velto
