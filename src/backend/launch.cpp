#include "backend/launch.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/backend_state.h"
#include "backend/notices.h"
#include "backend/output_reader.h"
#include "backend/spawn.h"
#include "updates/before_backend.h"

namespace velto::backend {
namespace {

std::shared_ptr<Backend> backend_record(const AppHandle& app) {
    if (auto backend = app.state().try_get<Backend>()) return backend;
    register_backend(app);
    return app.state().try_get<Backend>();
}

}  // namespace

void launch_backend(AppHandle app, std::filesystem::path data_dir,
                    std::filesystem::path backend_path, WindowHandle window,
                    SharedBackendOrigin origin, LaunchOptions options) noexcept {
    try {
        // A run that installs an update restarts the shell from in here, and
        // then no backend of this start is ever launched.
        std::string start_status = updates::before_backend(app, data_dir);

        auto spawned = spawn_backend(backend_path, data_dir);
        if (!spawned) {
            if (window) (void)window->evaluate_script(std::string(k_launch_failure_notice));
            return;
        }
        UniqueFd output = std::move(spawned->output);
        {
            // Stored before the reader starts, so every message sent later
            // finds the backend here.
            const auto backend = backend_record(app);
            std::lock_guard lock(backend->mutex);
            backend->child.emplace(std::move(spawned->child));
        }
        auto ready = options.ready ? std::move(options.ready) : std::make_shared<ReadyFlag>(false);

        std::thread(read_backend_output, std::move(output), std::move(origin), app, window,
                    std::move(start_status), ready)
            .detach();
        std::thread(watch_backend_start, std::move(window), std::move(ready),
                    options.watchdog_delay)
            .detach();
    } catch (const std::system_error& error) {
        // A thread could not be created. The backend stays in `Backend`, so
        // it still gets its stop line at exit; the rest of the shell goes on.
        std::fprintf(stderr, "could not start a backend thread: %s\n", error.what());
    } catch (...) {
        std::fputs("the backend task failed\n", stderr);
    }
}

}  // namespace velto::backend
