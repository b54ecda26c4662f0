#include "updates/update_run.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "updates/errors.h"

namespace velto::updates {
namespace {

UpdateRunResult failed(const char* sentence, std::string_view step, const Error& error) {
    log::info(log::k_updates, std::string(step) + ": " + error.message);
    return {Outcome::Failure, sentence};
}

}  // namespace

UpdateRunResult run_update(const UpdateSteps& steps, InstallFlag install) {
    auto release = steps.query();
    if (!release) return failed(k_query_failed_sentence, "update query", release.error());
    if (!*release) return {Outcome::Success, k_up_to_date_sentence};
    const service::Release& offered = **release;

    // Checked before the install flag: a report-only run refuses a release
    // offered over plain HTTP too.
    if (offered.download_url.scheme() != "https") {
        return {Outcome::Failure, k_needs_https_sentence};
    }
    if (install == InstallFlag::Off) {
        return {Outcome::Success, std::string(k_available_sentence_before) + offered.version_text +
                                      k_available_sentence_after};
    }

    // Checked before the download: an install that cannot work must cost
    // neither the transfer nor a copy of the user's data.
    if (auto prepared = steps.prepare_install(); !prepared) {
        return failed(k_install_failed_sentence, "install preparation", prepared.error());
    }
    auto package = steps.download_verified(offered);
    if (!package) return failed(k_download_failed_sentence, "download", package.error());
    auto data_dir = steps.data_dir();
    if (!data_dir) return failed(k_no_data_sentence, "data directory", data_dir.error());
    if (steps.installed_before(*data_dir, *package)) {
        return failed(k_download_failed_sentence, "download",
                      make_error(UpdatesError::InstalledBefore,
                                 "the previous start installed this same package"));
    }
    if (auto room = steps.backup_room(*data_dir); !room) {
        return failed(k_backup_failed_sentence, "backup", room.error());
    }
    if (auto backup = steps.backup(*data_dir); !backup) {
        return failed(k_backup_failed_sentence, "backup", backup.error());
    }
    if (auto installed = steps.install(); !installed) {
        return failed(k_install_failed_sentence, "install", installed.error());
    }
    steps.remember_install(*data_dir, *package);
    log::info(log::k_updates, "installed " + offered.version_text + "; restarting");
    steps.restart();
    return {Outcome::Restarting, {}};
}

}  // namespace velto::updates
