// The single-instance guard's part in the assembled shell. The launcher has
// claimed the bus name before the shell was loaded (single_instance_claim.h);
// this facility lets later launches reach the application once it exists,
// and gives the name back on the exit event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/single_instance_claim.h"
#include "platform/shell/facility.h"

namespace velto {

// What the running instance does when a later launch calls it. Runs on the
// claim's own bus thread.
using SecondLaunchAction = std::function<void(
    const AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd)>;

class SingleInstanceGuard final : public shell::Facility {
public:
    // `claim` is the name the launcher holds for this instance; null when
    // the instance runs unguarded, and then the guard does nothing.
    SingleInstanceGuard(std::unique_ptr<InstanceClaim> claim, SecondLaunchAction action);

    [[nodiscard]] std::string_view name() const override { return "single-instance"; }

    // Hands later launches' calls to the action with the application.
    [[nodiscard]] Result<void> init(const AppHandle& app) override;

    // Releases the name on the exit event.
    void on_run_event(const AppHandle& app, const shell::RunEvent& event) override;

private:
    std::unique_ptr<InstanceClaim> m_claim;
    SecondLaunchAction m_action;
};

}  // namespace velto
