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
#include "updates/service/package.h"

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

// Off: report an available release only. On: download, verify, back up,
// install and restart.
enum class InstallFlag { Off, On };

enum class Outcome {
    Success,
    Failure,
    // Installed: the shell restarts, and nothing after the run may start.
    Restarting,
};

struct CheckResult {
    Outcome outcome = Outcome::Success;
    std::string sentence;
};

struct UpdateSteps {
    std::function<Result<std::optional<service::Release>>()> query;
    // Downloads the release's package and verifies its signature; nothing
    // reaches the disk before the signature holds.
    std::function<Result<service::Package>(const service::Release&)> download_verified;
    std::function<Result<std::filesystem::path>()> data_dir;
    std::function<Result<std::filesystem::path>(const std::filesystem::path&)> backup;
    std::function<Result<void>(const service::Package&)> install;
    // Asks the shell to start again through its normal exit; returns at once.
    std::function<void()> restart;
};

// One run with the signed-updates switch on: the first step that ends the
// run decides the sentence; error details are logged, never shown.
[[nodiscard]] CheckResult run_update(const UpdateSteps& steps, InstallFlag install);

}  // namespace velto::updates
