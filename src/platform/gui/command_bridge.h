// The command bridge offered to pages: a script message handler through
// which a page may name a shell command, and a read-only flag telling the
// page that it runs inside the desktop shell. No page is granted any
// command, so every call is answered with a refusal and changes nothing.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace velto::gui {

// Pages call the bridge as
//   window.webkit.messageHandlers.veltoInvoke.postMessage({cmd: NAME, args: ...})
// and the returned promise is rejected with the refusal text.
inline constexpr const char* k_bridge_handler = "veltoInvoke";
// window.veltoDesktop is true in every page the shell shows.
inline constexpr const char* k_shell_flag = "veltoDesktop";

// The refusal for a call naming `command`. Facility commands
// ("plugin:" facility "|" command) fail the permission check, whether the
// facility exists or not; any other name has no handler.
[[nodiscard]] std::string command_refusal(std::string_view command);

// Registers the bridge and the flag script with `manager`. Main thread.
void install_command_bridge(WebKitUserContentManager* manager);

}  // namespace velto::gui
