// The internal scheme: content built into the program, answered from the
// task runtime so that the main thread never waits for decompression.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "platform/app_handle.h"
#include "platform/shell/main_thread.h"

namespace velto::shell {

void register_internal_scheme(WebKitWebContext* context, const AppHandle& app,
                              SharedMainThread main);

// Every answer names the origin of the window whose web view asked; the
// window records it on its web view before the first load.
void set_window_origin(WebKitWebView* view, std::string origin);

}  // namespace velto::shell
