// What code off the main thread may ask of a window: each request is posted
// to the main thread and the caller never waits for it to take effect.
#pragma once

#include <memory>
#include <string>

namespace velto {

class WindowPort {
public:
    virtual ~WindowPort() = default;

    // Each returns whether the request was handed to the main thread; false
    // once the event loop has ended or the window is gone.
    virtual bool evaluate_script(std::string script) = 0;
    virtual bool navigate(std::string url) = 0;
    virtual bool request_focus() = 0;

    // Shows `script`'s effect for the rest of the run, whatever the window
    // is doing: a load of built-in content (which always finishes) is waited
    // for, so the script runs on that page with its styles; any other load
    // in progress is stopped, a page that cannot take the script (a failed
    // or unfinished load) is first replaced by an empty document, and no
    // later navigation or load replaces the result: the window ends on what
    // the script shows.
    virtual bool end_on_script(std::string script) = 0;
};

using WindowHandle = std::shared_ptr<WindowPort>;

}  // namespace velto
