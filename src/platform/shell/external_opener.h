// Opens a URL with the user's default handler by starting a desktop
// launcher found on PATH. Needs no window system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/shell/facility.h"

namespace velto::shell {

// Starts the first launcher that can be started, detached: the call returns
// as soon as the launcher runs, and the launcher is never this process's
// child, so nothing waits for it and no zombie remains. With `app`, that
// program is started with the URL instead. Fails when nothing could start.
[[nodiscard]] Result<void> open_url(std::string_view url,
                                    const std::optional<std::string>& app = std::nullopt);

// The opener as shell-wide state, registered by its facility.
class ExternalOpener {
public:
    [[nodiscard]] Result<void> open_url(
        std::string_view url, const std::optional<std::string>& app = std::nullopt) const {
        return shell::open_url(url, app);
    }
};

class ExternalOpenerFacility final : public Facility {
public:
    [[nodiscard]] std::string_view name() const override { return "opener"; }
    [[nodiscard]] Result<void> init(const AppHandle& app) override;
};

}  // namespace velto::shell
