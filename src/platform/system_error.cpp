/*
 * Turns a GError into text, falling back to fixed wording for null pointers.
 */
#include "platform/system_error.h"

#include <glib.h>

namespace velto {

std::string gerror_text(const GError* error) {
    if (error == nullptr || error->message == nullptr) return "unknown error";
    return error->message;
}

}  // namespace velto
