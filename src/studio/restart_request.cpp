#include "studio/restart_request.h"

#include <utility>

#include "platform/log.h"

namespace velto {

void RestartRequest::ask(updates::InstallTicket installed) {
    m_asked.store(true);
    // Once the loop has ended the exit is under way; it reads the request
    // after the install, so the post being refused loses nothing.
    if (!m_main->post(m_end_loop)) {
        log::debug(log::k_main, "a restart was asked for during the exit; the exit takes it");
    }
    // Only now may an exit waiting for installs go on.
    [[maybe_unused]] const updates::InstallTicket done = std::move(installed);
}

}  // namespace velto
