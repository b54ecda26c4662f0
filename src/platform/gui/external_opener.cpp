#include "platform/gui/external_opener.h"
#include "platform/errors.h"
#include "platform/system_error.h"

#include <csignal>
#include <memory>
#include <vector>

#include <glib.h>

namespace velto::gui {

namespace {

struct Launcher {
    const char* program;
    const char* argument_before_url;  // null when the URL comes straight after
};

// The usual desktop launchers, most general first.
constexpr Launcher k_launchers[] = {
    {"xdg-open", nullptr},
    {"gio", "open"},
    {"gnome-open", nullptr},
    {"kde-open", "--"},
};

// Runs in the launched program just before exec. The shell ignores SIGPIPE,
// and an ignored signal stays ignored across exec; launchers are scripts
// whose pipelines rely on the default.
void restore_signals(gpointer) noexcept {
    std::signal(SIGPIPE, SIG_DFL);
}

Result<void> start_detached(std::vector<std::string> argv) {
    std::vector<char*> raw;
    raw.reserve(argv.size() + 1);
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);

    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate child that it reaps at once, so the program is adopted
    // by init; exec failures are still reported here.
    constexpr auto flags = static_cast<GSpawnFlags>(
        G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, raw.data(), nullptr, flags, restore_signals, nullptr, nullptr,
                       &error)) {
        return fail(PlatformError::Spawn, argv.front() + ": " + gerror_text(error));
    }
    return {};
}

}  // namespace

Result<void> open_url(std::string_view url, const std::optional<std::string>& app) {
    if (app) return start_detached({*app, std::string(url)});

    std::string errors;
    for (const Launcher& launcher : k_launchers) {
        std::vector<std::string> argv{launcher.program};
        if (launcher.argument_before_url != nullptr)
            argv.emplace_back(launcher.argument_before_url);
        argv.emplace_back(url);
        auto started = start_detached(std::move(argv));
        if (started) return {};
        if (!errors.empty()) errors += "; ";
        errors += started.error().message;
    }
    return fail(PlatformError::Spawn, "no launcher could open the URL (" + errors + ")");
}

}  // namespace velto::gui
