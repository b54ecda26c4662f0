/*
 * Runs callables through run_on_thread and has them record, from inside, which thread they are on
 * and what they saw. The results land in locals captured by reference, which the test reads only
 * after the call returns. Most of them are plain variables, so the checks rely on the call not
 * returning before the thread's work is done.
 */
#include "main/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velto {
namespace {

TEST(ContextThread, RunsTheBodyOnANamedThreadWithTheStackItAskedForAndWaits) {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    bool finished = false;
    const auto caller = pthread_self();

    auto ran = run_on_thread(k_context_thread, [&] {
        char buffer[16] = {};
        // Linux limits a thread name to 16 bytes with its terminator; "velto-context" takes 14.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(pthread_self(), caller);
        // Long enough that a caller that does not wait sees the flag unset.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });

    ASSERT_TRUE(ran.has_value());
    // Pins the constant itself, since the check on the measured stack compares against it and
    // would pass with a smaller one.
    EXPECT_EQ(k_context_thread.stack_bytes, 8u * 1024 * 1024);
    EXPECT_EQ(name, "velto-context");
    EXPECT_GE(stack, k_context_thread.stack_bytes);
    EXPECT_TRUE(other_thread);
    EXPECT_TRUE(finished);
}

TEST(ContextThread, RunsTheCallersWorkWhileTheBodyRunsAndWaitsForBoth) {
    const auto caller = pthread_self();
    // Atomic because both threads use it while the body is still running.
    std::atomic<bool> meanwhile_started{false};
    bool body_saw_meanwhile = false;
    bool meanwhile_on_caller = false;

    auto ran = run_on_thread(
        k_context_thread,
        [&] {
            // Only a caller that works while the body runs sets the flag
            // before this gives up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The deadline turns a caller that runs its work only after the body into a failed
            // expectation instead of a hang.
            while (!meanwhile_started.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            body_saw_meanwhile = meanwhile_started.load();
        },
        [&] {
            meanwhile_on_caller = pthread_equal(pthread_self(), caller);
            meanwhile_started.store(true);
        });

    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(body_saw_meanwhile);
    EXPECT_TRUE(meanwhile_on_caller);
}

TEST(ContextThread, ReportsAThreadThatCannotStartAndRunsNeitherPart) {
    const ThreadOptions impossible[] = {
        {"too-small", 1},                     // below the minimum stack
        {"too-large", std::size_t{1} << 60},  // more than the address space
    };
    for (const auto& options : impossible) {
        SCOPED_TRACE(options.name);
        bool ran_body = false;
        bool ran_meanwhile = false;
        auto ran = run_on_thread(
            options, [&] { ran_body = true; }, [&] { ran_meanwhile = true; });
        // Must stop here on success, because error() is meaningful only when there is no value.
        ASSERT_FALSE(ran.has_value());
        EXPECT_FALSE(ran.error().message.empty());
        EXPECT_FALSE(ran_body);
        EXPECT_FALSE(ran_meanwhile);
    }
}

}  // namespace
}  // namespace velto
