#include "main/single_instance.h"

namespace velto {

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<InstanceClaim> claim,
                                         SecondLaunchAction action)
    : m_claim(std::move(claim)), m_action(std::move(action)) {}

Result<void> SingleInstanceGuard::init(const AppHandle& app) {
    if (m_claim) {
        m_claim->serve(
            [app, action = m_action](const std::vector<std::string>& argv, const std::string& cwd) {
                action(app, argv, cwd);
            });
    }
    return {};
}

void SingleInstanceGuard::on_run_event(const AppHandle& app, const shell::RunEvent& event) {
    (void)app;
    if (event.kind == shell::RunEventKind::Exit && m_claim) m_claim->release();
}

}  // namespace velto
