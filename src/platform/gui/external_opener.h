// Opens a URL with the user's default handler by starting a desktop
// launcher found on PATH. Needs no window system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::gui {

// Starts the first launcher that can be started, detached: the call returns
// as soon as the launcher runs, and the launcher is never this process's
// child, so nothing waits for it and no zombie remains. With `app`, that
// program is started with the URL instead. Fails when nothing could start.
[[nodiscard]] Result<void> open_url(std::string_view url,
                                    const std::optional<std::string>& app = std::nullopt);

}  // namespace velto::gui
