// Byte-level text helpers for serving built-in content.
#pragma once

#include "platform/ascii.h"

namespace velto::config {

// Replaces every "%" followed by two hex digits with the byte they name;
// any other "%" stays as it is.
using ascii::percent_decode;

}  // namespace velto::config
