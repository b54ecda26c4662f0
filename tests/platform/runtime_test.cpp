#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/task_runtime.h"

namespace velto {
namespace {

// Counts finished tasks; waits with a deadline that only a hang reaches.
class Completion {
public:
    void done() {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// Like the shared runtime, a runtime is never destroyed: its detached
// workers wait on its members for as long as the process lives.
TaskRuntime& leaked_runtime(std::size_t max_threads) {
    return *new TaskRuntime(max_threads);
}

TEST(TaskRuntime, BlockedTasksDoNotHoldBackOthers) {
    // Every task waits until all of them have started, which is possible
    // only when the pool runs them all at once.
    constexpr int k_tasks = 12;
    TaskRuntime& runtime = leaked_runtime(k_tasks);
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    Completion completion;
    for (int i = 0; i < k_tasks; ++i) {
        ASSERT_TRUE(runtime.spawn([&] {
            std::unique_lock lock(mutex);
            ++started;
            all_started.notify_all();
            bool ok = all_started.wait_for(lock, std::chrono::seconds(60),
                                           [&] { return started == k_tasks; });
            lock.unlock();
            if (ok) completion.done();
        }));
    }
    EXPECT_TRUE(completion.wait_for(k_tasks));
}

TEST(TaskRuntime, OneWorkerRunsTasksInOrderAndSurvivesFailures) {
    TaskRuntime& runtime = leaked_runtime(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> workers;
    Completion completion;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(runtime.spawn([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
                workers.push_back(std::this_thread::get_id());
            }
            completion.done();
            if (i % 3 == 0) throw std::runtime_error("task failed");
        }));
    }
    ASSERT_TRUE(completion.wait_for(20));
    std::lock_guard lock(mutex);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    for (std::thread::id worker : workers) EXPECT_EQ(worker, workers.front());
    EXPECT_NE(workers.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velto
