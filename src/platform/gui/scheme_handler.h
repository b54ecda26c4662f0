// The internal scheme: content built into the program, answered from the
// task runtime so that the main thread never waits for an answer.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/main_loop_poster.h"
#include "platform/scheme_response.h"
#include "platform/task_runtime.h"

namespace velto::gui {

// Every request of `scheme` made by a web view of `context` is answered by
// `answer` on `runtime`, which must outlive the context. Each request in flight holds its own
// reference to `answer`, so neither the context nor the shell has to
// outlive it.
void register_internal_scheme(WebKitWebContext* context, const std::string& scheme,
                              std::shared_ptr<const SchemeAnswer> answer, TaskRuntime& runtime,
                              SharedMainLoopPoster main);

// Every answer names the origin of the window whose web view asked; the
// window records it on its web view before the first load.
void set_window_origin(WebKitWebView* view, std::string origin);

}  // namespace velto::gui
