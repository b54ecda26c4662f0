// The updater component as shell-wide state: the service settings, the
// configured public key, where the data lives, what an install replaces and
// how the shell restarts. Registered by its facility; `check` finds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/result.h"
#include "updates/install.h"
#include "updates/package_download.h"
#include "updates/service/settings.h"
#include "updates/update_run.h"

namespace velto::updates {

// How long a run at start may hold the Studio back, and how fast its
// transfers must move: a service that trickles a few bytes a second is
// given up on long before the default timeouts would end it.
struct StartBounds {
    std::chrono::milliseconds budget{std::chrono::seconds(60)};
    long stall_bytes_per_second = 16 * 1024;
    std::chrono::seconds stall_time{10};
};

struct UpdaterConfig {
    service::ServiceSettings service;
    StartBounds start_bounds;
    // Room every file system the updater writes to keeps free.
    std::uint64_t keep_free_bytes = k_default_keep_free_bytes;
    InstallTarget target;
    std::function<Result<std::filesystem::path>()> data_dir;
    // Asks the shell to end through its normal exit and start again.
    std::function<void()> restart;
};

class Updater {
public:
    // Fails as the component's set-up does: no endpoints, an endpoint that
    // is not a URL or not HTTPS without the setting that allows it.
    [[nodiscard]] static Result<std::unique_ptr<Updater>> create(UpdaterConfig config);

    // One run with the switch on. Any worker thread; may block on the
    // network. After an install it asks for the restart and returns
    // `Outcome::Restarting`.
    [[nodiscard]] CheckResult run(InstallFlag install, RunKind kind = RunKind::OnRequest);

    // Waits until no install is under way: a program file half written is
    // the one outcome an update must never leave. Called at exit.
    void wait_for_installs();

private:
    explicit Updater(UpdaterConfig config) : m_config(std::move(config)) {}
    // Counts the install as under way; a successful one stays counted until
    // finish_install(), after its restart has been asked for.
    [[nodiscard]] Result<void> install(const VerifiedPackage& package, const InstallPlan& plan);
    void finish_install();

    const UpdaterConfig m_config;
    std::mutex m_mutex;
    std::condition_variable m_installs_done;
    int m_installing = 0;
    bool m_exiting = false;
};

}  // namespace velto::updates
