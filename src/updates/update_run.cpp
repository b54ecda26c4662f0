#include "updates/update_run.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "updates/errors.h"

namespace velto::updates {
namespace {

using detail::Stage;

std::string cannot_install_sentence(const service::Release& offered) {
    return std::string(k_cannot_install_sentence_before) + offered.version_text +
           k_cannot_install_sentence_after;
}

// The one place where a failure becomes a sentence, which must be true of
// what happened. Once the backup exists, whatever fails is the
// installation's. Before it, a kind that says the install cannot happen
// here decides, whichever step found it; the other kinds (a failed system
// call, a full disk, the network) are told by the step that met them.
std::string failure_sentence(Stage stage, const Error& error, const service::Release& offered) {
    if (stage == Stage::Install) {
        // Only the system's package tool can fail half way; every other
        // failure of an install comes before the one step that replaces
        // the program.
        return error.kind<UpdatesError>() == UpdatesError::PackageTool
                   ? k_install_failed_sentence
                   : k_install_failed_unchanged_sentence;
    }
    if (const auto kind = error.kind<UpdatesError>()) {
        switch (*kind) {
            case UpdatesError::NotReplaceable:
            case UpdatesError::NoWorkDir:
            case UpdatesError::InstalledBefore:
            case UpdatesError::PackageFormat:
            case UpdatesError::Archive:
                return cannot_install_sentence(offered);
            default:
                break;
        }
    }
    switch (stage) {
        case Stage::Query:
            return k_query_failed_sentence;
        case Stage::Prepare:
            return cannot_install_sentence(offered);
        case Stage::Download:
            return k_download_failed_sentence;
        case Stage::DataDir:
            return k_no_data_sentence;
        case Stage::Backup:
            return k_backup_failed_sentence;
        case Stage::Install:
            break;
    }
    return k_install_failed_sentence;
}

}  // namespace

namespace detail {

UpdateRunResult failed(Stage stage, const Error& error, const service::Release& offered) {
    log::info(log::k_updates, "update run: " + error.message);
    return {Outcome::Failure, failure_sentence(stage, error, offered)};
}

std::optional<UpdateRunResult> answer_without_install(
    const Result<std::optional<service::Release>>& release, InstallFlag install) {
    if (!release) {
        log::info(log::k_updates, "update query: " + release.error().message);
        return UpdateRunResult{Outcome::Failure, k_query_failed_sentence};
    }
    if (!*release) return UpdateRunResult{Outcome::Success, k_up_to_date_sentence};
    const service::Release& offered = **release;
    // Checked before the install flag: a report-only run refuses a release
    // offered over plain HTTP too.
    if (offered.download_url.scheme() != "https") {
        return UpdateRunResult{Outcome::Failure, k_needs_https_sentence};
    }
    if (install == InstallFlag::Off) {
        return UpdateRunResult{Outcome::Success, std::string(k_available_sentence_before) +
                                                     offered.version_text +
                                                     k_available_sentence_after};
    }
    return std::nullopt;
}

UpdateRunResult installed(const service::Release& offered, InstallTicket ticket) {
    log::info(log::k_updates, "installed " + offered.version_text + "; restarting");
    return {Outcome::Restarting, {}, std::move(ticket)};
}

}  // namespace detail
}  // namespace velto::updates
