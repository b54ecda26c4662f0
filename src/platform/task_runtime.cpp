/*
 * Queues tasks under one mutex and runs them on detached workers, started on demand, that keep
 * taking the oldest task.
 */
#include "platform/task_runtime.h"

#include <system_error>
#include <thread>

namespace velto {

TaskRuntime::TaskRuntime(std::size_t max_threads) : m_max_threads(max_threads) {}

bool TaskRuntime::spawn(Task task) {
    if (!task) return false;
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(task));
    // A woken worker counts as idle until it retakes the mutex, so idle workers are compared with
    // queued tasks: one idle and two queued calls for another worker.
    if (m_idle >= m_queue.size() || m_threads >= m_max_threads) {
        lock.unlock();
        m_wake.notify_one();
        return true;
    }
    try {
        std::thread([this] { work(); }).detach();
        ++m_threads;
    } catch (const std::system_error&) {
        // Existing workers will reach the queued task. With none, it is removed; it is still the
        // last entry because the mutex was held throughout.
        if (m_threads == 0) {
            m_queue.pop_back();
            return false;
        }
    }
    return true;
}

void TaskRuntime::work() noexcept {
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return !m_queue.empty(); });
        --m_idle;
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failing task must not take its worker down with it.
        }
        // Destroys the task's captures while the mutex is free, so their destructors may call
        // spawn.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace velto
