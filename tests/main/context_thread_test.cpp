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
    EXPECT_EQ(k_context_thread.stack_bytes, 8u * 1024 * 1024);
    EXPECT_EQ(name, "velto-context");
    EXPECT_GE(stack, k_context_thread.stack_bytes);
    EXPECT_TRUE(other_thread);
    EXPECT_TRUE(finished);
}

TEST(ContextThread, ReportsAThreadThatCannotStartAndNeverRunsTheBody) {
    const ThreadOptions impossible[] = {
        {"too-small", 1},                     // below the minimum stack
        {"too-large", std::size_t{1} << 60},  // more than the address space
    };
    for (const auto& options : impossible) {
        SCOPED_TRACE(options.name);
        bool ran_body = false;
        auto ran = run_on_thread(options, [&] { ran_body = true; });
        ASSERT_FALSE(ran.has_value());
        EXPECT_FALSE(ran.error().message.empty());
        EXPECT_FALSE(ran_body);
    }
}

}  // namespace
}  // namespace velto
