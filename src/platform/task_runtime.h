// The shell's shared multi-threaded task runtime: fire-and-forget tasks on a
// pool of detached worker threads. Nothing waits for a task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velto {

class TaskRuntime {
public:
    using Task = std::function<void()>;

    // The process-wide runtime, created on first use and never destroyed, so
    // that detached tasks may still run while the process exits.
    static TaskRuntime& shared();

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

}  // namespace velto
