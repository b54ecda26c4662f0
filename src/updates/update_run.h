// The steps of one update run and the sentences they end in. The run is
// given its steps as functions, so the whole flow runs the same against the
// real updater and against the fakes and test services of the tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"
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
    Outcome outcome = Outcome::Success;
    std::string sentence;
};

struct UpdateSteps {
    std::function<Result<std::optional<service::Release>>()> query;
    // Fails with InstalledBefore when the previous start installed the
    // offered package from the running version: installing it again would
    // only start the same loop. Decided from the offer, before the download.
    std::function<Result<void>(const service::Release&)> not_installed_before;
    // Checks, before anything is fetched, what can be checked of the install
    // (that the program can be replaced at all) and prepares its place.
    std::function<Result<void>()> prepare_install;
    // Downloads the release's package, verifies its signature, the version
    // the signature names and that the package looks like what the install
    // procedure takes.
    std::function<Result<void>(const service::Release&)> download_verified;
    std::function<Result<std::filesystem::path>()> data_dir;
    // Whether the data directory's file system has room for a backup.
    std::function<Result<void>(const std::filesystem::path& data_dir)> backup_room;
    std::function<Result<std::filesystem::path>(const std::filesystem::path&)> backup;
    std::function<Result<void>()> install;
    // Records the installed package; a failure to record is only logged.
    std::function<void(const std::filesystem::path& data_dir, const service::Release&)>
        remember_install;
    // Asks the shell to start again through its normal exit; returns at once.
    std::function<void()> restart;
};

// One run with the signed-updates switch on. The first step that fails ends
// the run; the sentence follows from its error's kind, and, for kinds that
// any step can meet (a failed system call, a full disk), from how far the
// run had got. Error details are logged, never shown.
[[nodiscard]] UpdateRunResult run_update(const UpdateSteps& steps, InstallFlag install);

}  // namespace velto::updates
