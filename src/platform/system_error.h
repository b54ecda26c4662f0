// The texts of the operating system's and GLib's errors, in one place, so
// that every module words them alike.
#pragma once

#include <string>

#include "platform/errno_error.h"

typedef struct _GError GError;

namespace velto {

// A GError's message, or a fixed text when there is none.
[[nodiscard]] std::string gerror_text(const GError* error);

}  // namespace velto
