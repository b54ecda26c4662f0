#include "backend/output_reader.h"

#include <utility>

#include "backend/channel.h"
#include "backend/dispatch.h"
#include "backend/line_reader.h"
#include "backend/notices.h"
#include "platform/task_runtime.h"

namespace velto::backend {

void read_backend_output(UniqueFd output, SharedBackendOrigin origin, AppHandle app,
                         WindowHandle window, std::string start_status,
                         SharedReadyFlag ready) noexcept {
    try {
        ReaderTargets targets{
            std::move(origin),
            window,
            std::move(start_status),
            std::move(ready),
            [app](const nlohmann::ordered_json& value) { send(app, value); },
            [app] { (void)app.runtime().spawn([app] { answer_update_request(app); }); },
        };
        LineReader reader(fd_source(output.get()));
        read_lines(reader, targets);
    } catch (...) {
        // Only allocation can fail here; the reading is over either way.
    }
    output.reset();
    if (window) (void)window->evaluate_script(std::string(k_stopped_notice));
}

}  // namespace velto::backend
