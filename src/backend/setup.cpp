#include "backend/setup.h"

#include <system_error>

#include "backend/backend_state.h"
#include "config/builtin_context.h"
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

// The last step of set-up, so that a set-up that fails never launches the
// backend. The task's completion is not waited for.
Result<void> start_backend_task(const AppHandle& app, WindowHandle window,
                                SharedBackendOrigin origin, std::filesystem::path data_dir,
                                std::filesystem::path path, LaunchOptions options) {
    const bool started = app.runtime().spawn(
        [app, data_dir = std::move(data_dir), path = std::move(path), window = std::move(window),
         origin = std::move(origin), options] {
            launch_backend(app, data_dir, path, window, origin, options);
        });
    if (!started) return fail("could not start the backend task");
    return {};
}

}  // namespace

Result<void> setup_backend(const AppHandle& app, WindowHandle main_window,
                           SharedBackendOrigin origin) {
    register_backend(app);
    auto data_dir = config::application_data_dir(app.context().config);
    if (!data_dir) return fail(data_dir.error().message);
    if (auto created = create_data_dir(*data_dir); !created) return created;
    auto resources = config::resource_dir(app.context().package);
    if (!resources) return fail(resources.error().message);
    return start_backend_task(app, std::move(main_window), std::move(origin),
                              std::move(*data_dir), backend_path(*resources), {});
}

Result<void> setup_backend_at(const AppHandle& app, WindowHandle main_window,
                              SharedBackendOrigin origin, const std::filesystem::path& data_dir,
                              const std::filesystem::path& resource_dir, LaunchOptions options) {
    register_backend(app);
    if (auto created = create_data_dir(data_dir); !created) return created;
    return start_backend_task(app, std::move(main_window), std::move(origin), data_dir,
                              backend_path(resource_dir), options);
}

}  // namespace velto::backend
