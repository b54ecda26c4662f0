// The start page's status line while a start-time install downloads its
// package: how far the download has come, then "Opening your Studio…" again
// once it ends. The update run reports from its worker thread; the line is
// written on the main thread, a few times a second at most, always with the
// latest report.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "backend/backend_origin.h"
#include "platform/main_loop_poster.h"
#include "platform/window_port.h"
#include "updates/signed_updates.h"

namespace velto {

// What the start page's status line says until the backend shows its page.
inline constexpr std::string_view k_opening_status = "Opening your Studio…";

// The longest version text the line shows; the rest is cut off.
inline constexpr std::size_t k_max_shown_version = 64;

// The sentence for the status line, for example "Downloading Studio 0.3.7:
// 12.4 MB of 48.0 MB", in decimal units.
[[nodiscard]] std::string download_progress_text(const updates::DownloadProgress& progress);

// A script that writes `text` into the start page's status line as text,
// unless something else (a notice) has replaced what the line last said.
[[nodiscard]] std::string status_line_script(std::string_view text);

class StartProgressLine final : public std::enable_shared_from_this<StartProgressLine> {
public:
    static constexpr std::chrono::milliseconds k_default_interval{250};

    // `window` shows the start page until `origin` is known; the line is
    // written at most once every `interval`.
    [[nodiscard]] static std::shared_ptr<StartProgressLine> create(
        WindowHandle window, SharedBackendOrigin origin, SharedMainLoopPoster main,
        std::chrono::milliseconds interval = k_default_interval);

    StartProgressLine(const StartProgressLine&) = delete;
    StartProgressLine& operator=(const StartProgressLine&) = delete;

    // Any thread; never waits. Only the latest report is kept, and at most
    // one request to the main thread is outstanding at a time.
    void report(updates::DownloadProgress progress);

    // Any thread: the download is over, whatever its outcome. The line says
    // "Opening your Studio…" again, and later reports show nothing.
    void finish();

private:
    StartProgressLine(WindowHandle window, SharedBackendOrigin origin, SharedMainLoopPoster main,
                      std::chrono::milliseconds interval);

    // Main thread.
    void on_reported();
    void show_latest();
    void end();
    void write(std::string_view text);
    static gboolean on_timer(gpointer self) noexcept;

    const WindowHandle m_window;
    const SharedBackendOrigin m_origin;
    const SharedMainLoopPoster m_main;
    const std::chrono::milliseconds m_interval;

    std::mutex m_mutex;
    std::optional<updates::DownloadProgress> m_latest;
    // A post or a timer is on its way to show `m_latest`.
    bool m_scheduled = false;

    // Main thread only.
    bool m_finished = false;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last_shown;
};

}  // namespace velto
