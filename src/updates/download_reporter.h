// Hands a download's watch its progress, at the start, at most once an
// interval while bytes arrive, and at the end; and tells the transfer to
// end once the stop flag is set. One reporter serves one download step,
// whichever way the package arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "updates/service/settings.h"

namespace velto::updates {

class DownloadReporter {
public:
    explicit DownloadReporter(const service::RequestSettings& settings) : m_settings(settings) {}

    [[nodiscard]] bool stopped() const {
        return m_settings.stop && m_settings.stop->load(std::memory_order_relaxed);
    }

    void report(std::uint64_t received, std::optional<std::uint64_t> total) {
        m_last = std::chrono::steady_clock::now();
        m_last_received = received;
        if (m_settings.progress) m_settings.progress(received, total);
    }

    // Called while the transfer runs; false once it must end.
    [[nodiscard]] bool tick(std::uint64_t received, std::optional<std::uint64_t> total) {
        if (stopped()) return false;
        if (received != m_last_received &&
            std::chrono::steady_clock::now() - m_last >= m_settings.progress_interval) {
            report(received, total);
        }
        return true;
    }

private:
    const service::RequestSettings& m_settings;
    std::chrono::steady_clock::time_point m_last{};
    std::uint64_t m_last_received = 0;
};

}  // namespace velto::updates
