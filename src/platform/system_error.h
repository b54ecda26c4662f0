// The texts of the operating system's and GLib's errors, in one place, so
// that every module words them alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

typedef struct _GError GError;

namespace velto {

// The system's text for an errno value.
[[nodiscard]] std::string errno_text(int error);

// "<what>: <the system's text for error>", as an error of `kind`.
template <class Kind>
[[nodiscard]] Unexpected<Error> fail_errno(Kind kind, std::string_view what, int error) {
    return fail(kind, std::string(what) + ": " + errno_text(error));
}

// A GError's message, or a fixed text when there is none.
[[nodiscard]] std::string gerror_text(const GError* error);

}  // namespace velto
