#include "backend/setup.h"

#include <system_error>

#include "backend/backend_state.h"
#include "backend/launch.h"
#include "platform/task_runtime.h"

namespace velto::backend {

Result<void> create_data_dir(const std::filesystem::path& data_dir) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) {
        return fail("could not create " + data_dir.string() + ": " + error.message());
    }
    return {};
}

std::filesystem::path backend_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "python" / "velto-studio";
}

namespace {

// Registered first, so that the exit finds the record whatever happens
// after; the backend itself comes later.
std::shared_ptr<Backend> register_record(const AppHandle& app, WindowHandle window,
                                         SharedBackendOrigin origin, UpdateRequests updates,
                                         BackendOptions options) {
    auto backend = Backend::create(std::move(window), std::move(origin), std::move(updates),
                                   app.runtime(), options);
    register_backend(app, backend);
    return backend;
}

// The last step of set-up, so that a set-up that fails never launches the
// backend. The task's completion is not waited for.
Result<void> start_backend_task(const AppHandle& app, StartStep start,
                                std::shared_ptr<Backend> backend, std::filesystem::path data_dir,
                                std::filesystem::path path) {
    const bool started = app.runtime().spawn(
        [start = std::move(start), backend = std::move(backend), data_dir = std::move(data_dir),
         path = std::move(path)] { launch_backend(start, backend, data_dir, path); });
    if (!started) return fail("could not start the backend task");
    return {};
}

}  // namespace

Result<void> setup_backend_at(const AppHandle& app, WindowHandle main_window,
                              SharedBackendOrigin origin, const std::filesystem::path& data_dir,
                              const std::filesystem::path& resource_dir, BackendHooks hooks,
                              BackendOptions options) {
    auto backend = register_record(app, std::move(main_window), std::move(origin),
                                   std::move(hooks.updates), options);
    if (auto created = create_data_dir(data_dir); !created) return created;
    return start_backend_task(app, std::move(hooks.start), std::move(backend), data_dir,
                              backend_path(resource_dir));
}

}  // namespace velto::backend
