// The window "main": the only window of the shell, created on the start page
// with the link policy as its hooks.
#pragma once

#include <string_view>

#include "backend/backend_origin.h"
#include "platform/gui/gui.h"
#include "platform/result.h"
#include "platform/window_port.h"
#include "studio/link_policy.h"

namespace velto {

inline constexpr std::string_view k_main_window_title = "Velto Studio";
inline constexpr int k_main_window_width = 1150;
inline constexpr int k_main_window_height = 800;

// Links the window may not follow itself go to `opener`; without one they
// go nowhere.
[[nodiscard]] Result<WindowHandle> create_main_window(gui::Gui& shell, SharedBackendOrigin origin,
                                                      BrowserOpener opener);

}  // namespace velto
