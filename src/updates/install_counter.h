// The installs under way, as the exit sees them: a program file half
// written is the one outcome an update must never leave, so the exit waits
// until none is under way, and none may start once it has begun.
#pragma once

#include <mutex>
#include <optional>

namespace velto::updates {

class InstallCounter;

// One install counted as under way for as long as the ticket lives. A run
// that installed hands its ticket on to whoever asks for the restart, so
// the install stays counted until that request has been recorded and an
// exit that waits for installs also sees it. An empty ticket counts
// nothing.
class InstallTicket {
public:
    InstallTicket() = default;
    InstallTicket(InstallTicket&& other) noexcept : m_counter(other.m_counter) {
        other.m_counter = nullptr;
    }
    InstallTicket& operator=(InstallTicket&& other) noexcept;
    InstallTicket(const InstallTicket&) = delete;
    InstallTicket& operator=(const InstallTicket&) = delete;
    ~InstallTicket();

    [[nodiscard]] bool counted() const { return m_counter != nullptr; }

private:
    friend class InstallCounter;
    explicit InstallTicket(InstallCounter& counter) : m_counter(&counter) {}
    InstallCounter* m_counter = nullptr;
};

class InstallCounter {
public:
    InstallCounter() = default;
    InstallCounter(const InstallCounter&) = delete;
    InstallCounter& operator=(const InstallCounter&) = delete;

    // Counts one more install while the ticket lives; nothing, and counts
    // nothing, once the exit has begun.
    [[nodiscard]] std::optional<InstallTicket> try_begin();

    // From here no install may begin. Whether one is still under way.
    [[nodiscard]] bool begin_exit();
    [[nodiscard]] bool under_way();

private:
    friend class InstallTicket;
    void finish();

    std::mutex m_mutex;
    int m_count = 0;
    bool m_exiting = false;
};

}  // namespace velto::updates
