// Follows the desktop's colour-scheme preference, as the desktop portal
// publishes it on the session bus, and tells GTK whether to prefer the dark
// variant of its theme.
#pragma once

#include <memory>

namespace velto::gui {

class ColorSchemeFollower {
public:
    // Asks the portal for the preference and subscribes to its changes,
    // everything asynchronous on the main thread's context: nothing here
    // waits for the bus. Until the portal answers, and for good when there
    // is no portal or no session bus, GTK's setting keeps the value it has.
    // Main thread, once the window system has started.
    ColorSchemeFollower();
    // Stops following: the subscription is removed and a read still under
    // way is cancelled.
    ~ColorSchemeFollower();
    ColorSchemeFollower(const ColorSchemeFollower&) = delete;
    ColorSchemeFollower& operator=(const ColorSchemeFollower&) = delete;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace velto::gui
