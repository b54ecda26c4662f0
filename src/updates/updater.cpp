#include "updates/updater.h"

#include <utility>

#include "platform/log.h"
#include "updates/backup.h"
#include "updates/minisign.h"

namespace velto::updates {

Result<std::unique_ptr<Updater>> Updater::create(UpdaterConfig config) {
    if (auto valid = service::validate(config.service.updater); !valid) {
        return Unexpected(valid.error());
    }
    return std::unique_ptr<Updater>(new Updater(std::move(config)));
}

CheckResult Updater::run(InstallFlag install) {
    return run_update(steps(), install);
}

UpdateSteps Updater::steps() {
    UpdateSteps steps;
    steps.query = [this] { return service::check_for_update(m_config.service); };
    steps.download_verified = [this](const service::Release& release) -> Result<service::Package> {
        auto package = service::download(release, m_config.service);
        if (!package) return package;
        if (auto verified = minisign::verify_package(package->bytes(), release.signature,
                                                     m_config.service.updater.pubkey);
            !verified) {
            return Unexpected(verified.error());
        }
        return package;
    };
    steps.data_dir = [this] {
        return m_config.data_dir ? m_config.data_dir()
                                 : Result<std::filesystem::path>(fail("no data directory"));
    };
    steps.backup = [](const std::filesystem::path& data_dir) { return backup_data(data_dir); };
    steps.install = [this](const service::Package& package) { return install(package); };
    steps.restart = [this] {
        if (m_config.restart) m_config.restart();
    };
    return steps;
}

Result<void> Updater::install(const service::Package& package) {
    {
        std::lock_guard lock(m_mutex);
        // Once the exit has begun no install may start: it could not finish
        // before the process ends.
        if (m_exiting) return fail("the shell is exiting");
        ++m_installing;
    }
    auto installed = updates::install(package.bytes(), m_config.target);
    {
        std::lock_guard lock(m_mutex);
        --m_installing;
    }
    m_installs_done.notify_all();
    return installed;
}

void Updater::wait_for_installs() {
    std::unique_lock lock(m_mutex);
    m_exiting = true;
    if (m_installing > 0) log::info(log::k_updates, "waiting for the update to finish installing");
    m_installs_done.wait(lock, [this] { return m_installing == 0; });
}

}  // namespace velto::updates
