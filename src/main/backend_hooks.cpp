#include "main/backend_hooks.h"

#include <optional>
#include <string>
#include <utility>

#include "updates/before_backend.h"
#include "updates/check.h"

namespace velto {

backend::BackendHooks backend_hooks(const AppHandle& app, const std::filesystem::path& data_dir) {
    backend::BackendHooks hooks;
    // A start-time run that installs an update restarts the shell, and no
    // backend of this start may then be launched.
    hooks.start = [app, data_dir]() -> std::optional<std::string> {
        updates::CheckResult start = updates::before_backend(app, data_dir);
        if (start.outcome == updates::Outcome::Restarting) return std::nullopt;
        return std::move(start.sentence);
    };
    hooks.updates.configured = updates::k_signed_updates;
    // `Backend` lives in the application's registry, so the run it keeps may
    // hold the application only weakly.
    hooks.updates.run = [weak = app.weak()] {
        const auto alive = weak.lock();
        if (!alive) return std::string(updates::k_query_failed_sentence);
        return updates::check(*alive, updates::InstallFlag::Off).sentence;
    };
    return hooks;
}

}  // namespace velto
