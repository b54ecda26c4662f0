// The single-instance guard's part in the assembled shell. The launcher has
// claimed the bus name before the shell was loaded (single_instance_claim.h);
// this facility lets later launches reach the application once it exists,
// and gives the name back at the very end of the exit.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "main/single_instance_claim.h"
#include "platform/shell/facility.h"

namespace velto {

// What the running instance does when a later launch calls it. Runs on the
// claim's own bus thread.
using SecondLaunchAction = std::function<void(const AppHandle& app)>;

class SingleInstanceGuard final : public shell::Facility {
public:
    // `claim` is the name the launcher holds for this instance; null when
    // the instance runs unguarded, and then the guard does nothing.
    SingleInstanceGuard(std::unique_ptr<InstanceClaim> claim, SecondLaunchAction action);

    [[nodiscard]] std::string_view name() const override { return "single-instance"; }

    // Hands later launches' calls to the action with the application.
    [[nodiscard]] Result<void> init(const AppHandle& app) override;

    // Releases the name once everything else the exit does is done: the
    // wait for an install under way and the backend's stop line. A launch
    // until then hands over to this instance instead of running beside it
    // while the program file may be replaced.
    void after_exit(const AppHandle& app) override;

private:
    std::unique_ptr<InstanceClaim> m_claim;
    SecondLaunchAction m_action;
};

}  // namespace velto
