#include "updates/updater.h"

#include <optional>
#include <utility>

#include "platform/log.h"
#include "updates/backup.h"
#include "updates/last_install.h"
#include "updates/leftover_work_dirs.h"
#include "updates/package_format.h"

namespace velto::updates {
namespace {

service::ServiceSettings settings_for(const service::ServiceSettings& configured,
                                      const StartBounds& bounds, RunKind kind) {
    service::ServiceSettings settings = configured;
    if (kind == RunKind::AtStart) {
        auto& request = settings.request;
        const auto deadline = std::chrono::steady_clock::now() + bounds.budget;
        request.deadline = request.deadline ? std::min(*request.deadline, deadline) : deadline;
        request.stall_bytes_per_second =
            std::max(request.stall_bytes_per_second, bounds.stall_bytes_per_second);
        request.stall_time = std::min(request.stall_time, bounds.stall_time);
    }
    return settings;
}

}  // namespace

Result<std::unique_ptr<Updater>> Updater::create(UpdaterConfig config) {
    if (auto valid = service::validate(config.service.updater); !valid) {
        return Unexpected(valid.error());
    }
    return std::unique_ptr<Updater>(new Updater(std::move(config)));
}

UpdateRunResult Updater::run_update(InstallFlag install, RunKind kind) {
    remove_leftover_work_dirs(m_config.target.temp_locations, m_created);
    const service::ServiceSettings settings =
        settings_for(m_config.service, m_config.start_bounds, kind);
    // The run's own state, which its steps hand on to each other.
    std::optional<InstallPlan> plan;
    std::optional<VerifiedPackage> package;
    const std::string running = settings.current_version.to_string();
    const auto installed_package = [&](const service::Release& release) {
        return InstalledPackage{running, release.version_text,
                                package_signature_id(release.signature).value_or("")};
    };

    UpdateSteps steps;
    steps.query = [&] { return service::check_for_update(settings); };
    steps.not_installed_before = [&](const service::Release& release) -> Result<void> {
        // Without the data directory nothing is known of an earlier install;
        // the run finds the directory missing after the download.
        auto data_dir = m_config.data_dir ? m_config.data_dir()
                                          : Result<std::filesystem::path>(std::filesystem::path());
        if (!data_dir || data_dir->empty()) return {};
        if (read_last_install(*data_dir) == installed_package(release)) {
            return fail(UpdatesError::InstalledBefore,
                        "the previous start installed this same package from " + running);
        }
        return {};
    };
    steps.prepare_install = [&]() -> Result<void> {
        auto prepared = prepare_install(m_config.target);
        if (!prepared) return Unexpected<Error>(std::move(prepared).error());
        plan.emplace(std::move(*prepared));
        return {};
    };
    steps.download_verified = [&](const service::Release& release) -> Result<void> {
        auto downloaded = download_verified(release, settings, settings.updater.pubkey,
                                            plan->package_path(), m_config.keep_free_bytes);
        if (!downloaded) return Unexpected<Error>(std::move(downloaded).error());
        if (auto format = check_package_format(plan->type(), downloaded->fd()); !format) {
            return Unexpected<Error>(format.error());
        }
        package.emplace(std::move(*downloaded));
        return {};
    };
    steps.data_dir = [this] {
        return m_config.data_dir ? m_config.data_dir()
                                 : Result<std::filesystem::path>(
                                       fail(UpdatesError::NoDataDir, "no data directory"));
    };
    steps.backup_room = [this](const std::filesystem::path& data_dir) {
        return check_backup_room(data_dir, m_config.keep_free_bytes);
    };
    steps.backup = [](const std::filesystem::path& data_dir) { return backup_data(data_dir); };
    steps.install = [&] { return this->install(*package, *plan); };
    steps.remember_install = [&](const std::filesystem::path& data_dir,
                                 const service::Release& release) {
        if (auto written = write_last_install(data_dir, installed_package(release)); !written) {
            log::warning(log::k_updates, written.error().message);
        }
    };
    steps.restart = [this] {
        if (m_config.restart) m_config.restart();
        // The install stayed counted until its restart was asked for, so an
        // exit that waits for installs also sees that request.
        m_installs.finish();
    };
    return updates::run_update(steps, install);
}

Result<void> Updater::install(const VerifiedPackage& package, const InstallPlan& plan) {
    if (!m_installs.try_begin()) return fail(UpdatesError::Exiting, "the shell is exiting");
    auto installed = updates::install(package, plan, m_config.target, m_config.keep_free_bytes);
    if (!installed) m_installs.finish();
    return installed;
}

}  // namespace velto::updates
