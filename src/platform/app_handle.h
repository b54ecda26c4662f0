// The application handle: cheap to copy, safe to use from any thread. It
// carries the windows by label and the restart request.
// Nothing else: the program that assembles the shell hands each part the
// objects and values it needs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/window_port.h"

namespace velto {

class AppHandle {
    struct Core;
    enum class Restart { NotRequested, Requested, Settled };

public:
    AppHandle();

    // A reference that does not keep the application alive, for state the
    // application itself holds: a strong one there would be a cycle.
    class Weak {
    public:
        [[nodiscard]] std::optional<AppHandle> lock() const;

    private:
        friend class AppHandle;
        std::weak_ptr<Core> m_core;
    };
    [[nodiscard]] Weak weak() const;

    void add_window(const std::string& label, WindowHandle window) const;
    [[nodiscard]] WindowHandle get_window(const std::string& label) const;

    // Asks the event loop to end through the normal exit; the process then
    // starts itself again. Any thread. The shell installs the hook that
    // ends the loop; only the first request calls it. A request that comes
    // after the exit has settled whether to restart is too late and is
    // dropped with a log line.
    void request_restart() const;
    void set_exit_hook(std::function<void()> hook) const;

    // Called once by the main thread at the very end of the exit: whether
    // a restart was asked for. From then on every request is too late, so
    // the answer cannot change behind the caller's back.
    [[nodiscard]] bool settle_restart() const;

private:
    explicit AppHandle(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    struct Core {
        std::atomic<Restart> restart{Restart::NotRequested};
        mutable std::mutex mutex;
        std::map<std::string, WindowHandle, std::less<>> windows;
        std::function<void()> exit_hook;
    };
    std::shared_ptr<Core> m_core;
};

}  // namespace velto
