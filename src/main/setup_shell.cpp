#include "main/setup_shell.h"

#include <memory>

#include "backend/setup.h"
#include "main/main_window.h"

namespace velto {

Result<void> setup_shell(shell::Shell& shell) {
    auto origin = std::make_shared<BackendOrigin>();
    auto window = create_main_window(shell, origin);
    if (!window) return fail(window.error().message);
    return backend::setup_backend(shell.handle(), *window, std::move(origin));
}

}  // namespace velto
