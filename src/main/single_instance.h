// The single-instance guard: the first instance of the shell in a session
// owns a well-known name on the session bus and answers one method there;
// a later launch finds the name taken, calls that method and exits with
// status 0 before anything else is initialised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "platform/shell/facility.h"
#include "platform/shell/gobject_ptr.h"

namespace velto {

// The bus protocol two instances speak; it must not change between releases.
inline constexpr const char* k_single_instance_interface = "org.SingleInstance.DBus";
inline constexpr const char* k_single_instance_method = "ExecuteCallback";

struct SingleInstanceNames {
    std::string bus_name;     // the identifier followed by ".SingleInstance"
    std::string object_path;  // the bus name with "." as "/" and "-" as "_"
};

[[nodiscard]] SingleInstanceNames single_instance_names(std::string_view identifier);

// What the running instance does when a later launch calls it. Runs on the
// guard's own bus thread.
using SecondLaunchAction = std::function<void(
    const AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;

struct SingleInstanceTimeouts {
    // Bounds each wait on the bus: connecting, asking for the name, the
    // hand-over call and the release at exit. A bus that stops answering
    // costs at most this much per step.
    std::chrono::milliseconds bus_wait{5000};
};

class SingleInstanceGuard final : public shell::Facility {
public:
    // `argv` is this process's command line, argument zero first; it is
    // sent to the running instance on a second launch.
    SingleInstanceGuard(std::string identifier, std::vector<std::string> argv,
                        SecondLaunchAction action, SingleInstanceTimeouts timeouts = {});
    ~SingleInstanceGuard() override;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    [[nodiscard]] std::string_view name() const override { return "single-instance"; }

    // Claims the name. On a second launch it hands over and ends the
    // process with status 0; any other bus failure leaves the instance
    // unguarded and is not an error.
    [[nodiscard]] Result<void> init(const AppHandle& app) override;

    // Releases the name on the exit event.
    void on_run_event(const AppHandle& app, const shell::RunEvent& event) override;

private:
    struct Served;

    [[noreturn]] void hand_over(const std::string& address) const;
    void release();

    SingleInstanceNames m_names;
    std::vector<std::string> m_argv;
    SecondLaunchAction m_action;
    SingleInstanceTimeouts m_timeouts;
    // Set only while this instance owns the name.
    shell::GObjectPtr<GDBusConnection> m_connection;
    GMainLoop* m_loop = nullptr;  // the bus thread's loop; the thread holds its own reference
};

}  // namespace velto
