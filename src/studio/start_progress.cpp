#include "studio/start_progress.h"

#include <array>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/utf8.h"

namespace velto {

namespace {

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr std::array<const char*, 4> k_units = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    for (value /= 1000.0; unit + 1 < k_units.size() && value >= 999.95; ++unit) value /= 1000.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, k_units[unit]);
    return text;
}

// The update service names the version, so it is cut to a length the line
// can hold and made valid UTF-8 before it is shown.
std::string shown_version(std::string_view version) {
    if (version.size() <= k_max_shown_version) return to_valid_utf8(version);
    std::size_t end = k_max_shown_version;
    while (end > 0 && (static_cast<unsigned char>(version[end]) & 0xC0) == 0x80) --end;
    return to_valid_utf8(version.substr(0, end)) + "…";
}

// A JavaScript string literal for `text`: JSON with every character outside
// ASCII escaped, so nothing in it can end the literal or the script.
std::string script_literal(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string download_progress_text(const updates::DownloadProgress& progress) {
    std::string text = progress.version.empty()
                           ? std::string("Downloading the Studio update: ")
                           : "Downloading Studio " + shown_version(progress.version) + ": ";
    text += size_text(progress.received);
    if (progress.total) text += " of " + size_text(*progress.total);
    return text;
}

std::string status_line_script(std::string_view text) {
    // The line is written only while it says what the start page or this
    // line last wrote: a notice that replaced it stays.
    return "(function(text){var line=document.getElementById('status');"
           "if(!line)return;"
           "if(line.textContent!==" +
           script_literal(k_opening_status) +
           "&&line.textContent!==line.dataset.download)return;"
           "line.textContent=text;line.dataset.download=text;})(" +
           script_literal(text) + ")";
}

std::shared_ptr<StartProgressLine> StartProgressLine::create(WindowHandle window,
                                                             SharedBackendOrigin origin,
                                                             SharedMainLoopPoster main,
                                                             std::chrono::milliseconds interval) {
    return std::shared_ptr<StartProgressLine>(
        new StartProgressLine(std::move(window), std::move(origin), std::move(main), interval));
}

StartProgressLine::StartProgressLine(WindowHandle window, SharedBackendOrigin origin,
                                     SharedMainLoopPoster main, std::chrono::milliseconds interval)
    : m_window(std::move(window)),
      m_origin(std::move(origin)),
      m_main(std::move(main)),
      m_interval(interval) {}

void StartProgressLine::report(updates::DownloadProgress progress) {
    {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(progress);
        if (m_scheduled) return;
        m_scheduled = true;
    }
    if (!m_main->post([self = shared_from_this()] { self->on_reported(); })) {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
    }
}

void StartProgressLine::finish() {
    (void)m_main->post([self = shared_from_this()] { self->end(); });
}

void StartProgressLine::on_reported() {
    const auto due = m_last_shown + m_interval;
    const auto now = std::chrono::steady_clock::now();
    if (m_finished || !m_shown || due <= now) {
        show_latest();
        return;
    }
    // Reports that come meanwhile replace the one waiting; the timer shows
    // whichever is latest when it fires.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_timer,
                       new std::shared_ptr<StartProgressLine>(shared_from_this()),
                       [](gpointer data) noexcept {
                           delete static_cast<std::shared_ptr<StartProgressLine>*>(data);
                       });
}

gboolean StartProgressLine::on_timer(gpointer self) noexcept {
    try {
        (*static_cast<std::shared_ptr<StartProgressLine>*>(self))->show_latest();
    } catch (const std::exception& error) {
        log::debug(log::k_main,
                   std::string("the download's progress was not shown: ") + error.what());
    }
    return G_SOURCE_REMOVE;
}

void StartProgressLine::show_latest() {
    std::optional<updates::DownloadProgress> latest;
    {
        std::lock_guard lock(m_mutex);
        latest = std::exchange(m_latest, std::nullopt);
        m_scheduled = false;
    }
    if (m_finished || !latest) return;
    write(download_progress_text(*latest));
    m_shown = true;
    m_last_shown = std::chrono::steady_clock::now();
}

void StartProgressLine::end() {
    m_finished = true;
    if (m_shown) write(k_opening_status);
}

void StartProgressLine::write(std::string_view text) {
    // Once the backend has announced itself the window may show its page,
    // and no script of ours runs there.
    if (m_origin->text) return;
    if (!m_window->evaluate_script(status_line_script(text))) {
        log::debug(log::k_main, "the window refused the download's progress");
    }
}

}  // namespace velto
