// What the event loop reports to the run-event handler.
#pragma once

#include <string>

namespace velto::shell {

enum class RunEventKind {
    Ready,          // the loop runs; the set-up step has just succeeded
    WindowEvent,    // something happened to one window, see `window_event`
    ExitRequested,  // the last window is gone; the loop is about to end
};

enum class WindowEventKind {
    None,
    CloseRequested,
    Destroyed,
};

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    WindowEventKind window_event = WindowEventKind::None;
    std::string window_label;  // set for window events only
};

}  // namespace velto::shell
