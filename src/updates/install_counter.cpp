#include "updates/install_counter.h"

namespace velto::updates {

bool InstallCounter::try_begin() {
    std::lock_guard lock(m_mutex);
    // An install that starts after the exit could not finish before the
    // process ends.
    if (m_exiting) return false;
    ++m_count;
    return true;
}

void InstallCounter::finish() {
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        last = --m_count == 0;
    }
    if (last && m_idle) m_idle();
}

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
