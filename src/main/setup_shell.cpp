/*
 * Makes the window, then finds both directories, and reaches the backend's set-up only when all
 * three succeed; an earlier failure returns at once, carrying just its message text.
 */
#include "main/setup_shell.h"

#include <memory>

#include "backend/setup.h"
#include "main/backend_hooks.h"
#include "main/main_window.h"

namespace velto {

Result<void> setup_shell(shell::Shell& shell, const config::BuiltinContext& context) {
    auto origin = std::make_shared<BackendOrigin>();
    auto window = create_main_window(shell, origin);
    if (!window) return fail(window.error().message);
    auto data_dir = config::application_data_dir(context.config);
    if (!data_dir) return fail(data_dir.error().message);
    auto resources = config::resource_dir(context.package);
    if (!resources) return fail(resources.error().message);
    // The window was made with this same origin, so both sides work on one shared object.
    return backend::setup_backend_at(shell.handle(), *window, std::move(origin), *data_dir,
                                     *resources, backend_hooks(shell.handle(), *data_dir));
}

}  // namespace velto
