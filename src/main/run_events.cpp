/*
 * Turns the loop's Exit event into a stop of the application's backend.
 */
#include "main/run_events.h"

#include "backend/channel.h"

namespace velto {

void handle_run_event(const AppHandle& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Exit) backend::stop_backend(app);
}

}  // namespace velto
