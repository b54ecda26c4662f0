// The origin the main window may show: the ASCII origin of the last ready
// URL the backend announced, empty until then. It lives on the main thread:
// the supervisor replaces it there, and the navigation hook reads it there,
// so a decision always sees one consistent origin without a lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velto {

struct BackendOrigin {
    std::optional<std::string> text;
};

using SharedBackendOrigin = std::shared_ptr<BackendOrigin>;

}  // namespace velto
