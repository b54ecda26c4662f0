// The origin the main window may show: the ASCII origin of the last ready
// URL the backend announced, empty until then. Shared by the navigation hook
// (which holds the lock for its whole decision) and the output reader (which
// takes it only to replace the text).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto {

struct BackendOrigin {
    std::mutex mutex;
    std::optional<std::string> text;
};

using SharedBackendOrigin = std::shared_ptr<BackendOrigin>;

}  // namespace velto
