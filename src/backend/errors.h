// The kinds of failure of the backend supervisor.
#pragma once

#include "platform/result.h"

namespace velto::backend {

enum class BackendError {
    // A file or directory the backend needs could not be made or read.
    Io,
    // The backend program could not be started.
    Spawn,
};

}  // namespace velto::backend

template <>
struct velto::ErrorKindDomain<velto::backend::BackendError> {
    static constexpr std::string_view name = "backend";
};
