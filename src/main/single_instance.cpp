/*
 * Serves the claim from init on and releases it in after_exit.
 */
#include "main/single_instance.h"

namespace velto {

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<InstanceClaim> claim,
                                         SecondLaunchAction action)
    : m_claim(std::move(claim)), m_action(std::move(action)) {}

Result<void> SingleInstanceGuard::init(const AppHandle& app) {
    if (m_claim) {
        // Captures copies of both, so a call on the bus thread never reads the guard's own
        // members.
        m_claim->serve([app, action = m_action] { action(app); });
    }
    return {};
}

void SingleInstanceGuard::after_exit(const AppHandle& app) {
    (void)app;
    if (m_claim) m_claim->release();
}

}  // namespace velto
