// The updater component as shell-wide state: the service settings, the
// configured public key, where the data lives, what an install replaces and
// how the shell restarts. Registered by its facility; `check` finds it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/result.h"
#include "updates/install.h"
#include "updates/service/settings.h"
#include "updates/update_run.h"

namespace velto::updates {

struct UpdaterConfig {
    service::ServiceSettings service;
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
    [[nodiscard]] CheckResult run(InstallFlag install);

    // Waits until no install is under way: a program file half written is
    // the one outcome an update must never leave. Called at exit.
    void wait_for_installs();

private:
    explicit Updater(UpdaterConfig config) : m_config(std::move(config)) {}
    [[nodiscard]] UpdateSteps steps();
    [[nodiscard]] Result<void> install(const service::Package& package);

    const UpdaterConfig m_config;
    std::mutex m_mutex;
    std::condition_variable m_installs_done;
    int m_installing = 0;
    bool m_exiting = false;
};

}  // namespace velto::updates
