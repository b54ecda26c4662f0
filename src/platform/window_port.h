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
};

using WindowHandle = std::shared_ptr<WindowPort>;

}  // namespace velto
