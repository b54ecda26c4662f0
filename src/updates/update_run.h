// The steps of one update run and the sentences they end in. The run is
// given its steps as functions, so the whole flow runs the same against the
// real updater and against the fakes and test services of the tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"
#include "updates/install_counter.h"
#include "updates/service/client.h"

namespace velto::updates {

inline constexpr const char* k_not_configured_sentence =
    "Unsigned preview: signed updates are not configured yet.";
inline constexpr const char* k_query_failed_sentence =
    "Could not check for updates. Your installed version is unchanged.";
inline constexpr const char* k_up_to_date_sentence = "Your Studio is up to date.";
inline constexpr const char* k_needs_https_sentence = "Update package must use HTTPS";
inline constexpr const char* k_available_sentence_before = "Studio ";
inline constexpr const char* k_available_sentence_after =
    " is available. Choose installation at next start.";
inline constexpr const char* k_download_failed_sentence =
    "Download or signature verification failed. Your installed version is unchanged.";
inline constexpr const char* k_no_data_sentence = "Could not locate your data";
inline constexpr const char* k_backup_failed_sentence =
    "Could not back up your data. Update not installed.";
inline constexpr const char* k_install_failed_sentence =
    "Installation failed. Your data backup is retained.";
// An install that failed before it replaced anything: the new program never
// took the old one's place, and the system's package tool never ran.
inline constexpr const char* k_install_failed_unchanged_sentence =
    "Installation failed. Your data backup is retained. Your installed version is unchanged.";
// An install that cannot happen on this system, found before anything was
// downloaded or copied: the program cannot be replaced, the package is not
// of the kind this shell installs, or it is the package the previous start
// installed. {} is the offered version.
inline constexpr const char* k_cannot_install_sentence_before = "Studio ";
inline constexpr const char* k_cannot_install_sentence_after =
    " cannot be installed here. Your installed version is unchanged.";

// Off: report an available release only. On: download, verify, back up,
// install and restart.
enum class InstallFlag { Off, On };

// A run at start holds the Studio back until it ends, so its transfers are
// bounded far more tightly than those of a run the Studio asked for.
enum class RunKind { AtStart, OnRequest };

enum class Outcome {
    Success,
    Failure,
    // Installed: the shell restarts, and nothing after the run may start.
    Restarting,
};

struct UpdateRunResult {
    UpdateRunResult() = default;
    UpdateRunResult(Outcome outcome, std::string sentence, InstallTicket installed = {})
        : outcome(outcome), sentence(std::move(sentence)), installed(std::move(installed)) {}

    Outcome outcome = Outcome::Success;
    std::string sentence;
    // Held by a run that installed, until whoever asks for the restart has
    // done so; empty otherwise.
    InstallTicket installed;
};

// The steps of a run, in the order they run. Each step after the checks of
// the offer is handed what the steps before it made, so none can run
// before its inputs exist: the download needs the install's plan, the
// install the verified package. `Plan` and `Package` are the updater's
// install plan and verified package; the tests use stand-ins.
template <class Plan, class Package>
struct UpdateSteps {
    std::function<Result<std::optional<service::Release>>()> query;
    // Fails with InstalledBefore when the previous start installed the
    // offered package from the running version: installing it again would
    // only start the same loop. Decided from the offer, before the download.
    std::function<Result<void>(const service::Release&)> not_installed_before;
    // Checks, before anything is fetched, what can be checked of the install
    // (that the program can be replaced at all) and prepares its place.
    std::function<Result<Plan>()> prepare_install;
    // Downloads the release's package into the plan's place, verifies its
    // signature, the version the signature names and that the package
    // looks like what the install procedure takes.
    std::function<Result<Package>(const service::Release&, const Plan&)> download_verified;
    std::function<Result<std::filesystem::path>()> data_dir;
    // Whether the data directory's file system has room for a backup.
    std::function<Result<void>(const std::filesystem::path& data_dir)> backup_room;
    std::function<Result<std::filesystem::path>(const std::filesystem::path&)> backup;
    // Replaces the program; the ticket keeps the install counted.
    std::function<Result<InstallTicket>(const Package&, const Plan&)> install;
    // Records the installed package; a failure to record is only logged.
    std::function<void(const std::filesystem::path& data_dir, const service::Release&)>
        remember_install;
};

namespace detail {

// How far a run had got when a step failed.
enum class Stage { Query, Prepare, Download, DataDir, Backup, Install };

// Logs the error and answers with the sentence that is true of it.
[[nodiscard]] UpdateRunResult failed(Stage stage, const Error& error,
                                     const service::Release& offered);

// The answer of a run that ends before anything is installed: a failed
// query, no release, a release not offered over HTTPS, a report-only run.
// Nothing when the run goes on to install the offered release.
[[nodiscard]] std::optional<UpdateRunResult> answer_without_install(
    const Result<std::optional<service::Release>>& release, InstallFlag install);

// Logs the install; the shell restarts.
[[nodiscard]] UpdateRunResult installed(const service::Release& offered, InstallTicket ticket);

}  // namespace detail

// One run with the signed-updates switch on. The first step that fails ends
// the run; the sentence follows from its error's kind, and, for kinds that
// any step can meet (a failed system call, a full disk), from how far the
// run had got. Error details are logged, never shown. After an install the
// outcome is `Outcome::Restarting` and the result holds the install's
// ticket.
template <class Plan, class Package>
[[nodiscard]] UpdateRunResult run_steps(const UpdateSteps<Plan, Package>& steps,
                                        InstallFlag install) {
    using detail::failed;
    using detail::Stage;
    const auto release = steps.query();
    if (auto answer = detail::answer_without_install(release, install)) return std::move(*answer);
    const service::Release& offered = **release;

    // Checked before the download: an install that cannot work must cost
    // neither the transfer nor a copy of the user's data.
    if (auto again = steps.not_installed_before(offered); !again) {
        return failed(Stage::Prepare, again.error(), offered);
    }
    auto plan = steps.prepare_install();
    if (!plan) return failed(Stage::Prepare, plan.error(), offered);
    auto package = steps.download_verified(offered, *plan);
    if (!package) return failed(Stage::Download, package.error(), offered);
    auto data_dir = steps.data_dir();
    if (!data_dir) return failed(Stage::DataDir, data_dir.error(), offered);
    if (auto room = steps.backup_room(*data_dir); !room) {
        return failed(Stage::Backup, room.error(), offered);
    }
    if (auto backup = steps.backup(*data_dir); !backup) {
        return failed(Stage::Backup, backup.error(), offered);
    }
    auto ticket = steps.install(*package, *plan);
    if (!ticket) return failed(Stage::Install, ticket.error(), offered);
    steps.remember_install(*data_dir, offered);
    return detail::installed(offered, std::move(*ticket));
}

}  // namespace velto::updates
