/*
 * Binds one update run to the real query, download, backup and install functions. `Updater::run`
 * derives separate transfer settings for the query and the download, fills an `UpdateSteps` with
 * lambdas over them and hands it to `run_steps`, which decides the order and stops at the first
 * failure. The lambdas share locals of `run` by reference, which holds because `run_steps` calls
 * them before `run` returns. The directory for a partial download and the record of the last
 * install carry state from one run to the next.
 */
#include "updates/updater.h"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "updates/backup.h"
#include "updates/delta/delta_download.h"
#include "updates/last_install.h"
#include "updates/leftover_work_dirs.h"
#include "updates/package_format.h"
#include "updates/resumed_download.h"

namespace velto::updates {
namespace {

// The query of a run at start ends within the budget; its package download
// is bound by the stall floor and the size limit instead, so that a large
// package on a slow link still arrives while one that trickles is given up
// soon. Its only time bound is what the largest package allowed takes at
// the floor's speed, unless the configuration sets a timeout of its own.
struct RunSettings {
    service::ServiceSettings query;
    service::ServiceSettings download;
};

RunSettings settings_for(const service::ServiceSettings& configured, const StartBounds& bounds,
                         RunKind kind) {
    // Both halves start as the configured settings, and a run on request uses them unchanged.
    RunSettings settings{configured, configured};
    if (kind != RunKind::AtStart) return settings;
    // The bounds only tighten: a configured floor of 1024 bytes a second rises to the default
    // 16384, while one of 32768 stays; a stall time of 30 seconds drops to 10, while one of 5
    // stays.
    for (auto* request : {&settings.query.request, &settings.download.request}) {
        request->stall_bytes_per_second =
            std::max(request->stall_bytes_per_second, bounds.stall_bytes_per_second);
        request->stall_time = std::min(request->stall_time, bounds.stall_time);
    }
    auto& query = settings.query.request;
    const auto deadline = std::chrono::steady_clock::now() + bounds.budget;
    // A deadline already configured survives if it is the earlier one, so the budget can shorten
    // the query but never lengthen it.
    query.deadline = query.deadline ? std::min(*query.deadline, deadline) : deadline;

    auto& download = settings.download.request;
    // At least 1, because the floor is the divisor below.
    const auto floor = static_cast<std::uint64_t>(std::max(1L, download.stall_bytes_per_second));
    // With a floor of 16384 bytes a second, a limit of 160 MiB gives 167772160 / 16384 = 10240
    // seconds, to which the stall and connect times are added.
    const auto at_floor = std::chrono::seconds(download.max_package_bytes / floor) +
                          download.stall_time + download.connect_timeout;
    // Only ever raised, so a longer configured default is kept.
    download.default_download_timeout =
        std::max(download.default_download_timeout,
                 std::chrono::duration_cast<std::chrono::milliseconds>(at_floor));
    return settings;
}

}  // namespace

// Settings are validated before an updater exists, so `run` can rely on them. The constructor is
// private, which rules out `std::make_unique`.
Result<std::unique_ptr<Updater>> Updater::create(UpdaterConfig config, InstallCounter& installs) {
    if (auto valid = service::validate(config.service.updater); !valid) {
        return pass_on(valid);
    }
    return std::unique_ptr<Updater>(new Updater(std::move(config), installs));
}

// A configured directory wins. Otherwise the data folder's last component names the place:
// `/srv/studio-a` gives `studio-a/update-download` in the cache folder.
std::filesystem::path Updater::kept_download_dir() const {
    if (!m_config.kept_download_dir.empty()) return m_config.kept_download_dir;
    auto data_dir = m_config.data_dir ? m_config.data_dir()
                                      : Result<std::filesystem::path>(std::filesystem::path());
    std::string name = data_dir ? data_dir->lexically_normal().filename().string() : "";
    // A path ending in a slash has an empty last component, and `.` or `..` would place the
    // directory outside a folder of its own; these and a failed lookup share the fixed name.
    if (name.empty() || name == "." || name == "..") name = "velto-studio";
    return std::filesystem::path(g_get_user_cache_dir()) / name / "update-download";
}

UpdateRunResult Updater::run(InstallFlag install, RunKind kind, const StartRunWatch& watch) {
    remove_leftover_work_dirs(m_config.target.temp_locations, m_created);
    const RunSettings run_settings = settings_for(m_config.service, m_config.start_bounds, kind);
    const std::filesystem::path kept_dir = kept_download_dir();
    // What the download step is given: where its part is kept, and the
    // watch of a run at start.
    service::ServiceSettings settings = run_settings.download;
    // Set on the download's copy only, so the query gets neither the watch's stop nor its
    // progress.
    settings.request.kept_download_dir = kept_dir;
    settings.request.stop = watch.stop;
    // Empty until the download step sets it; the progress callback reads it by reference, so it
    // must be set before the transfer starts.
    std::string offered_version;
    if (watch.progress) {
        settings.request.progress = [&](std::uint64_t received,
                                        std::optional<std::uint64_t> total) {
            watch.progress({offered_version, received, total});
        };
    }
    const std::string running = settings.current_version.to_string();
    // Builds both the record written after an install and the one compared before the next. The
    // running version is part of it, so a record written while running 1.0 matches again only if
    // 1.0 is still what runs.
    const auto installed_package = [&](const service::Release& release) {
        return InstalledPackage{running, release.version_text,
                                package_signature_id(release.signature).value_or("")};
    };

    UpdateSteps<InstallPlan, VerifiedPackage> steps;
    steps.query = [&] {
        auto release = service::check_for_update(run_settings.query);
        // A part kept for a release the service no longer offers is of no
        // more use; an unanswered query says nothing either way.
        if (release) {
            // The local optional owns the value whose address is passed on the next line. This
            // happens in report-only runs too, since the query precedes the install flag's check.
            const auto offered = *release ? std::optional(kept_release(**release)) : std::nullopt;
            KeptDownload::discard_unless(kept_dir, offered ? &*offered : nullptr);
        }
        return release;
    };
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
    steps.prepare_install = [this] { return prepare_install(m_config.target); };
    steps.download_verified = [&](const service::Release& release,
                                  const InstallPlan& plan) -> Result<VerifiedPackage> {
        offered_version = release.version_text;
        // The full download is passed as a callback, and both ways are given the same package path
        // in the plan.
        auto downloaded = delta::delta_or_full(
            release, settings, m_config.target, plan.package_path(), m_config.keep_free_bytes, [&] {
                return download_verified(release, settings, settings.updater.pubkey,
                                         plan.package_path(), m_config.keep_free_bytes);
            });
        if (!downloaded) return downloaded;
        // Checked through the descriptor the verified package carries, not by opening the path
        // again, so the check reads the file that was verified.
        if (auto format = check_package_format(plan.type(), downloaded->fd()); !format) {
            return pass_on(format);
        }
        return downloaded;
    };
    steps.data_dir = [this] {
        return m_config.data_dir
                   ? m_config.data_dir()
                   : Result<std::filesystem::path>(fail(UpdatesError::Io, "no data directory"));
    };
    steps.backup_room = [this](const std::filesystem::path& data_dir) {
        return check_backup_room(data_dir, m_config.keep_free_bytes);
    };
    steps.backup = [](const std::filesystem::path& data_dir) { return backup_data(data_dir); };
    steps.install = [this](const VerifiedPackage& package, const InstallPlan& plan) {
        return this->install(package, plan);
    };
    steps.remember_install = [&](const std::filesystem::path& data_dir,
                                 const service::Release& release) {
        // Reached only after a successful install, when the kept part has served its purpose. The
        // program is already replaced, so a failed write must not turn the run into a failure.
        KeptDownload::discard_unless(kept_dir, nullptr);
        if (auto written = write_last_install(data_dir, installed_package(release)); !written) {
            log::warning(log::k_updates, written.error().message);
        }
    };
    return run_steps(steps, install);
}

Result<InstallTicket> Updater::install(const VerifiedPackage& package, const InstallPlan& plan) {
    // The ticket is taken before anything is replaced, so the exit can wait for the install. A
    // refusal is an `Io` error, which `failure_sentence` reports as an unchanged installation.
    auto ticket = m_installs.try_begin();
    if (!ticket) return fail(UpdatesError::Io, "the shell is exiting");
    auto installed = updates::install(package, plan, m_config.target, m_config.keep_free_bytes);
    if (!installed) return pass_on(std::move(installed));
    // The ticket leaves with the result, keeping the install counted beyond this call; the failure
    // path above drops it instead.
    return std::move(*ticket);
}

}  // namespace velto::updates
