// What the shell layer is given from the built-in context: the internal
// scheme and its answers with the runtime they run on, the web view's data
// directory and the default window icon.
#pragma once

#include <memory>

#include "config/builtin_context.h"
#include "platform/gui/gui.h"

namespace velto {

// The answer function holds `context`, so requests still in flight when the
// shell is gone keep what they read alive. The data directory is resolved
// from the environment now; an error travels in the settings and fails the
// creation of the first window.
[[nodiscard]] gui::GuiSettings gui_settings(std::shared_ptr<const config::BuiltinContext> context,
                                            TaskRuntime& runtime);

}  // namespace velto
