// The operating system's error texts, with the C++ library alone, so that a
// program without GLib (the AppImage runtime) words them as the shell does.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace velto {

// The system's text for an errno value.
[[nodiscard]] inline std::string errno_text(int error) {
    return std::system_category().message(error);
}

// "<what>: <the system's text for error>", as an error of `kind`.
template <class Kind>
[[nodiscard]] Unexpected<Error> fail_errno(Kind kind, std::string_view what, int error) {
    return fail(kind, std::string(what) + ": " + errno_text(error));
}

}  // namespace velto
