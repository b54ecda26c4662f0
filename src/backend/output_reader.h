// The output reader: the thread that reads the backend's messages and acts
// on them until the backend's output ends.
#pragma once

#include <string>

#include "backend/backend_origin.h"
#include "backend/backend_state.h"
#include "backend/unique_fd.h"
#include "platform/app_handle.h"
#include "platform/window_port.h"

namespace velto::backend {

// The body of the output reader thread. Owns the read end of the backend's
// output; at its end closes it and shows the stopped notice, whatever ended
// the reading and whether or not the backend still runs.
void read_backend_output(UniqueFd output, SharedBackendOrigin origin, AppHandle app,
                         WindowHandle window, std::string start_status,
                         SharedReadyFlag ready) noexcept;

}  // namespace velto::backend
