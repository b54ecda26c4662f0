// The running instance's answer to a later launch.
#pragma once

#include "platform/app_handle.h"

namespace velto {

// Asks the window labelled "main", if it exists yet, for the focus. The
// later launch's arguments and directory play no part. Any thread.
void focus_main_window(const AppHandle& app);

}  // namespace velto
