// The kinds of failure of the backend supervisor.
#pragma once

#include "platform/result.h"

namespace velto::backend {

enum class BackendError {
    // A system call failed: a directory the backend needs could not be
    // made, or the backend program could not be started. The message
    // carries the system's text.
    Io,
};

}  // namespace velto::backend

template <>
struct velto::ErrorKindDomain<velto::backend::BackendError> {
    static constexpr std::string_view name = "backend";
};
