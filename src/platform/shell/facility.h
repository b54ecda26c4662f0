// A facility is a part of the shell registered while it is assembled. The
// builder initialises facilities in registration order, and each one sees
// every run event before the application's run-event handler does.
#pragma once

#include <string_view>

#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/shell/run_event.h"

namespace velto::shell {

class Facility {
public:
    virtual ~Facility() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;

    // Runs on the main thread while the shell is built; an error stops the
    // build.
    [[nodiscard]] virtual Result<void> init(const AppHandle& app) = 0;

    virtual void on_run_event(const AppHandle& app, const RunEvent& event) {
        (void)app;
        (void)event;
    }

    // Runs once on the main thread at the end of the exit, after every
    // facility and the run-event handler have seen the exit event and
    // before a restart: for what must hold until everything else is done.
    virtual void after_exit(const AppHandle& app) { (void)app; }
};

}  // namespace velto::shell
