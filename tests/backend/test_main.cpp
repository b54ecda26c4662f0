#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Like the shell: a write to a backend that has gone fails with an
    // error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
