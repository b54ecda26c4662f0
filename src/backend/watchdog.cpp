/*
 * Blocks its thread for the delay, then checks once and shows the slow-start notice if the backend
 * is not ready.
 */
#include "backend/watchdog.h"

#include <string>
#include <thread>

#include "backend/notices.h"

namespace velto::backend {

void watch_backend_start(WindowHandle window, SharedReadyFlag ready,
                         std::chrono::nanoseconds delay) noexcept {
    std::this_thread::sleep_for(delay);
    // A null flag counts as not ready.
    if (ready && ready->load()) return;
    if (window) (void)window->evaluate_script(std::string(k_slow_start_notice));
}

}  // namespace velto::backend
