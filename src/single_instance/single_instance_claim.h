// The claim step of the single-instance guard, the part that runs in the
// launcher before the rest of the shell is loaded: the first instance of
// the shell in a session owns a well-known name on the session bus and
// answers one method there; a later launch finds the name taken, calls
// that method and exits with status 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The bus protocol two instances speak; it must not change between releases.
// A later launch of any release, older and newer alike, calls this method of
// this interface on the running instance's name.
inline constexpr const char* k_single_instance_interface = "org.SingleInstance.DBus";
inline constexpr const char* k_single_instance_method = "ExecuteCallback";

struct SingleInstanceNames {
    std::string bus_name;     // the identifier followed by ".SingleInstance"
    std::string object_path;  // the bus name with "." as "/" and "-" as "_"
};

[[nodiscard]] SingleInstanceNames single_instance_names(std::string_view identifier);

// What the running instance does when a later launch calls: true when the
// running program took the launch, false when it no longer can because its
// event loop has ended. The launch's command line and working directory
// travel with the call; the running program has no use for them. Runs on
// the claim's own bus thread.
using SecondLaunchCall = std::function<bool()>;

// A later launch that reached this instance after its exit had begun: its
// command line (argument zero first) and working directory as it sent
// them. The exit starts a program for it, so that the launch is not lost.
struct HandedLaunch {
    std::vector<std::string> argv;
    // Empty when the launch could not tell it.
    std::string cwd;
};

struct SingleInstanceTimeouts {
    // Bounds each wait on the bus: connecting, asking for the name, the
    // hand-over call and the release at exit. A bus that stops answering
    // costs at most this much per step.
    std::chrono::milliseconds bus_wait{5000};
};

// The name held by this instance. The launcher makes it and the shell
// module takes it over, so the module uses it only through these virtual
// functions and never needs the code behind them.
class InstanceClaim {
public:
    virtual ~InstanceClaim() = default;

    // From now on a later launch's call runs `call`. Calls that come
    // earlier, while the shell is still being assembled, are answered and
    // change nothing. Any thread.
    virtual void serve(SecondLaunchCall call) = 0;

    // The exit has begun: from now on a later launch's call is answered
    // and kept for the exit instead of being served, as is one that the
    // served call did not take. Main thread.
    virtual void begin_exit() = 0;

    // Gives the name back to the bus and waits, within the bus bound, for
    // its answer, which is ignored. Returns the last launch kept (see
    // begin_exit), counting every call the bus delivered before the name
    // went; later calls are answered and change nothing. Main thread.
    [[nodiscard]] virtual std::optional<HandedLaunch> release() = 0;
};

// Claims the name for `identifier`. On a second launch it hands `argv`
// (argument zero first) and the working directory over to the running
// instance and ends the process with status 0; when the owner lets the name
// go before the hand-over reaches it, the name is asked for again, a few
// times at most. Any other bus failure leaves the instance unguarded, which
// is not an error: the answer is then null.
// Calls to the name are answered on a thread of its own from the moment it
// is granted.
[[nodiscard]] std::unique_ptr<InstanceClaim> claim_single_instance(
    std::string_view identifier, const std::vector<std::string>& argv,
    SingleInstanceTimeouts timeouts = {});

}  // namespace velto
