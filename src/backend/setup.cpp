/*
 * Creates the data directory and builds the path of the backend program, without checking that the
 * program exists.
 */
#include "backend/setup.h"
#include "backend/errors.h"

#include <system_error>

namespace velto::backend {

Result<void> create_data_dir(const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    // An existing directory sets no error, so the error code is tested.
    if (error) {
        return fail(BackendError::Io,
                    "could not create " + data_dir.string() + ": " + error.message());
    }
    return {};
}

std::filesystem::path backend_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "python" / "velto-studio";
}

}  // namespace velto::backend
