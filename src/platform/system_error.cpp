#include "platform/system_error.h"

#include <glib.h>

#include <system_error>

namespace velto {

std::string errno_text(int error) {
    return std::system_category().message(error);
}

std::string gerror_text(const GError* error) {
    if (error == nullptr || error->message == nullptr) return "unknown error";
    return error->message;
}

}  // namespace velto
