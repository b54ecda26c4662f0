// The updater: the service settings, the configured public key, where the
// data lives, what an install replaces and how the shell restarts. Made once
// by the shell's assembly, which hands it to whoever starts update runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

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
    // Asks the shell to end through its normal exit and start again.
    std::function<void()> restart;
    // Called from the installing thread when the last install under way has
    // finished, so that an exit waiting for it can look again.
    std::function<void()> installs_done;
};

class Updater {
public:
    // Fails as the component's set-up does: no endpoints, an endpoint that
    // is not a URL or not HTTPS without the setting that allows it.
    [[nodiscard]] static Result<std::unique_ptr<Updater>> create(UpdaterConfig config);

    // One update run with the switch on. Any worker thread; may block on
    // the network. It first removes the working directories that runs of
    // earlier processes left behind. After an install it asks for the restart and returns
    // `Outcome::Restarting`.
    // `watch` follows and may stop the package download.
    [[nodiscard]] UpdateRunResult run_update(InstallFlag install, RunKind kind = RunKind::OnRequest,
                                             const StartRunWatch& watch = {});

    // What the exit waits for. An install that succeeds stays counted until
    // its restart has been asked for, so the exit also sees that request.
    [[nodiscard]] InstallCounter& installs() { return m_installs; }

private:
    explicit Updater(UpdaterConfig config)
        : m_config(std::move(config)),
          m_installs(m_config.installs_done),
          m_created(std::chrono::system_clock::now()) {}
    [[nodiscard]] Result<void> install(const VerifiedPackage& package, const InstallPlan& plan);
    [[nodiscard]] std::filesystem::path kept_download_dir() const;

    const UpdaterConfig m_config;
    InstallCounter m_installs;
    // Made once at start-up: a working directory changed earlier is no run
    // of this process, and one that no run holds locked is left over.
    const std::chrono::system_clock::time_point m_created;
};

}  // namespace velto::updates
