#include "backend/backend_state.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velto::backend {

Result<void> ChildProcess::write_input(std::string_view bytes) {
    if (!m_input.valid()) return fail("the backend's input is closed");
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_input.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail("write to the backend failed: " + std::system_category().message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void register_backend(const AppHandle& app) {
    (void)app.state().manage(std::make_shared<Backend>());
}

}  // namespace velto::backend
