#include "main/updater_facility.h"

#include "updates/check.h"
#include "updates/install.h"
#include "updates/updater.h"

namespace velto {

Result<void> UpdaterFacility::init(const AppHandle& app) {
    // The delivered configuration names no endpoint: without the switch the
    // component is never set up, and every run answers at once.
    if constexpr (!updates::k_signed_updates) {
        (void)app;
        return {};
    } else {
        if (!m_program) return fail("the program path is unknown");
        const auto found = m_context->config.plugins.find("updater");
        if (found == m_context->config.plugins.end()) return fail("no updater settings");
        auto settings = updates::service::read_updater_settings(*found);
        if (!settings) return Unexpected(settings.error());

        updates::UpdaterConfig config;
        config.service.updater = std::move(*settings);
        config.service.current_version = m_context->package.version;
        config.service.bundle_type =
            std::string(updates::package_type_name(updates::current_package_type()));
        config.target = updates::install_target(*m_program);
        config.data_dir = [context = m_context] {
            return config::application_data_dir(context->config);
        };
        config.restart = [app] { app.request_restart(); };
        auto updater = updates::Updater::create(std::move(config));
        if (!updater) return Unexpected(updater.error());
        (void)app.state().manage(std::shared_ptr<updates::Updater>(std::move(*updater)));
        return {};
    }
}

void UpdaterFacility::on_run_event(const AppHandle& app, const shell::RunEvent& event) {
    // Without the switch no updater exists; leaving it out here also keeps
    // the network, signature and archive libraries out of the program.
    if constexpr (updates::k_signed_updates) {
        if (event.kind != shell::RunEventKind::Exit) return;
        // A program file half written is the one outcome an update must
        // never leave, so closing the window waits for an install under way.
        if (const auto updater = app.state().try_get<updates::Updater>()) {
            updater->wait_for_installs();
        }
    } else {
        (void)app;
        (void)event;
    }
}

}  // namespace velto
