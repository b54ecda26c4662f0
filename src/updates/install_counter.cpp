/*
 * Counts running installs and refuses new ones once the exit has begun. A ticket from try_begin
 * holds one count and gives it back when destroyed or overwritten; the counter must outlive its
 * tickets, which point to it.
 */
#include "updates/install_counter.h"

#include <utility>

namespace velto::updates {

InstallTicket& InstallTicket::operator=(InstallTicket&& other) noexcept {
    if (this != &other) {
        if (m_counter != nullptr) m_counter->finish();
        m_counter = std::exchange(other.m_counter, nullptr);
    }
    return *this;
}

InstallTicket::~InstallTicket() {
    if (m_counter != nullptr) m_counter->finish();
}

std::optional<InstallTicket> InstallCounter::try_begin() {
    std::lock_guard lock(m_mutex);
    // An install that starts after the exit could not finish before the
    // process ends.
    if (m_exiting) return std::nullopt;
    ++m_count;
    return InstallTicket(*this);
}

void InstallCounter::finish() {
    std::lock_guard lock(m_mutex);
    --m_count;
}

// Flag and count change under one lock, so an install is either counted here or refused.
bool InstallCounter::begin_exit() {
    std::lock_guard lock(m_mutex);
    m_exiting = true;
    return m_count > 0;
}

bool InstallCounter::under_way() {
    std::lock_guard lock(m_mutex);
    return m_count > 0;
}

}  // namespace velto::updates
