// The updater: the service settings, the configured public key, where the
// data lives, what an install replaces and how the shell restarts. Made once
// by the shell's assembly, which hands it to whoever starts update runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/result.h"
#include "updates/download_watch.h"
#include "updates/install.h"
#include "updates/install_counter.h"
#include "updates/package_download.h"
#include "updates/service/settings.h"
#include "updates/update_run.h"

namespace velto::updates {

// How long the query of a run at start may hold the Studio back, and how
// fast its transfers must move: a service that trickles a few bytes a
// second is given up on long before the default timeouts would end it. The
// package download is not bound by the budget: one that keeps moving may
// take as long as its size needs at the floor's speed.
struct StartBounds {
    std::chrono::milliseconds budget{std::chrono::seconds(60)};
    long stall_bytes_per_second = 16 * 1024;
    std::chrono::seconds stall_time{10};
};

struct UpdaterConfig {
    service::ServiceSettings service;
    StartBounds start_bounds;
    // Where the part of an unfinished package download is kept for the
    // next start; empty for "update-download" in the user's cache folder,
    // under the data folder's name.
    std::filesystem::path kept_download_dir;
    // Room every file system the updater writes to keeps free.
    std::uint64_t keep_free_bytes = k_default_keep_free_bytes;
    InstallTarget target;
    std::function<Result<std::filesystem::path>()> data_dir;
};

class Updater {
public:
    // Fails as the component's set-up does: no endpoints, an endpoint that
    // is not a URL or not HTTPS without the setting that allows it.
    // Installs are counted on `installs`, what the exit waits for, which
    // outlives the updater.
    [[nodiscard]] static Result<std::unique_ptr<Updater>> create(UpdaterConfig config,
                                                                 InstallCounter& installs);

    // One update run with the switch on. Any worker thread; may block on
    // the network. It first removes the working directories that runs of
    // earlier processes left behind. After an install it returns
    // `Outcome::Restarting` with the install's ticket, which keeps the
    // install counted until the caller has asked for the restart.
    // `watch` follows and may stop the package download.
    [[nodiscard]] UpdateRunResult run(InstallFlag install, RunKind kind = RunKind::OnRequest,
                                      const StartRunWatch& watch = {});

private:
    Updater(UpdaterConfig config, InstallCounter& installs)
        : m_config(std::move(config)),
          m_installs(installs),
          m_created(std::chrono::system_clock::now()) {}
    [[nodiscard]] Result<InstallTicket> install(const VerifiedPackage& package,
                                                const InstallPlan& plan);
    [[nodiscard]] std::filesystem::path kept_download_dir() const;

    const UpdaterConfig m_config;
    InstallCounter& m_installs;
    // Made once at start-up: a working directory changed earlier is no run
    // of this process, and one that no run holds locked is left over.
    const std::chrono::system_clock::time_point m_created;
};

}  // namespace velto::updates
