#include "studio/studio_shell.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "backend/setup.h"
#include "platform/gui/external_opener.h"
#include "platform/gui/restart.h"
#include "platform/log.h"
#include "studio/backend_start.h"
#include "studio/errors.h"
#include "studio/gui_settings.h"
#include "studio/main_window.h"
#include "studio/updater_setup.h"

namespace velto {

namespace {

// Update runs block on the network, so the pool may grow well past the core
// count; idle workers are reused before a new one starts.
constexpr std::size_t k_task_threads = 64;

}  // namespace

StudioShell::StudioShell(Launch launch, std::shared_ptr<const config::BuiltinContext> context)
    : m_context(std::move(context)),
      m_runtime(*new TaskRuntime(k_task_threads)),
      m_launch(std::move(launch)) {}

Result<std::unique_ptr<StudioShell>> StudioShell::assemble(
    Launch launch, std::shared_ptr<const config::BuiltinContext> context) {
    std::unique_ptr<StudioShell> studio(new StudioShell(std::move(launch), std::move(context)));
    StudioShell& self = *studio;

    gui::GuiBuilder builder(self.m_launch.argc, self.m_launch.argv);
    builder.set_setup([&self](gui::Gui& shell) { return self.set_up(shell); });
    auto settings = gui_settings(self.m_context, self.m_runtime);
    if (self.m_launch.program) settings.restart_program = self.m_launch.program->path;
    self.m_shell = std::move(builder).build(std::move(settings));
    self.m_restart = std::make_unique<RestartRequest>(self.m_shell->poster(),
                                                      [&shell = *self.m_shell] { shell.quit(); });

    auto updater = make_updater(self.m_context, self.m_launch.program, self.m_launch.package_type,
                                self.m_installs);
    if (!updater) return fail(updater.error(), "updater");
    self.m_updater = std::move(*updater);

    // The name was claimed before this module was loaded, so a second
    // launch has handed over long before this point; from here its call
    // reaches the window. A launch that comes once the loop has ended, when
    // nothing reaches the window any more, is left to the exit.
    if (self.m_launch.claim) {
        self.m_launch.claim->serve([&self] {
            return self.m_shell->poster()->post([&self] { self.focus_main_window(); });
        });
    }
    return studio;
}

Result<void> StudioShell::set_up(gui::Gui& shell) {
    auto origin = std::make_shared<BackendOrigin>();
    auto window =
        create_main_window(shell, origin, [](std::string_view url) { return gui::open_url(url); });
    if (!window) return fail(window.error(), "main window");
    m_window = *window;
    auto data_dir = config::application_data_dir(m_context->config);
    if (!data_dir) return fail(data_dir.error(), "data directory");
    auto resources = config::resource_dir(m_context->package);
    if (!resources) return fail(resources.error(), "resource directory");

    auto line = StartProgressLine::create(m_window, origin, shell.poster());
    // Made before the data directory, so that the exit finds the record
    // whatever happens after.
    m_backend = backend::Backend::create(
        m_window, std::move(origin), backend_update_requests(m_updater), m_runtime, shell.poster());
    if (auto created = backend::create_data_dir(*data_dir); !created) return created;
    // Last, so that a set-up that fails never launches the backend.
    return start_backend(m_runtime, shell.poster(), *m_restart, m_updater, m_backend,
                         std::move(*data_dir), backend::backend_path(*resources),
                         {.line = std::move(line), .stop = m_stop_download});
}

void StudioShell::focus_main_window() const {
    // Before set-up has made the window there is nothing to focus, and the
    // launch that asked has already gone.
    if (!m_window) return;
    if (!m_window->request_focus()) log::debug(log::k_main, "the focus request was not delivered");
}

void StudioShell::run() {
    const int status = m_shell->run();

    // Before anything that may wait: a package still downloading for this
    // start would otherwise hold the process until it arrives, and its part
    // is kept for the next start.
    m_stop_download->store(true);
    // Gone from the screen at once, whatever the exit still has to do.
    m_shell->hide_windows();
    InstanceClaim* const claim = m_launch.claim.get();
    // A later launch can no longer reach the window; from here one that
    // reaches this instance is kept for the end of the exit.
    if (claim) claim->begin_exit();

    // A program file half written is the one outcome an update must never
    // leave, so while an install is under way the name stays held: a later
    // launch hands over to this instance instead of running beside a file
    // that is being replaced. Otherwise the name goes now, and a later
    // launch runs as an instance of its own while this one still ends.
    const bool installing = m_installs.begin_exit();
    std::optional<HandedLaunch> handed;
    if (!installing && claim) handed = claim->release();
    // The loop keeps running meanwhile, so the process still answers the
    // desktop while a tool with rights may be asking for a password. An
    // install that ends asks for the restart before it stops counting.
    if (installing) {
        log::info(log::k_main, "waiting for the update to finish installing");
        m_shell->run_until([this] { return !m_installs.under_way(); });
    }

    // The stop line after whatever is still queued, bounded in time.
    if (m_backend) m_backend->stop();
    m_shell->close_windows();
    // Last when an install was under way.
    if (installing && claim) handed = claim->release();

    // A restart gives the user a running program, whoever asked for one.
    if (m_restart->asked()) m_shell->start_again();
    // A launch that came while this instance still held the name ended
    // with its hand-over; the program it asked for starts now, beside the
    // end of this one, in the launch's own directory.
    if (handed && m_launch.program) {
        if (auto started = gui::start_detached(m_launch.program->path, handed->argv, handed->cwd);
            !started) {
            log::warning(log::k_main, "cannot start the program a later launch asked for: " +
                                          started.error().message);
        }
    } else if (handed) {
        log::warning(log::k_main, "a later launch came during the exit; the program is unknown");
    }
    // Detached threads (internal-scheme answers, the backend's reader, update
    // runs) may still be at work, and nothing joins them. Static destructors
    // would pull state from under them, so the process ends without running
    // any: everything that had to reach a pipe or the disk has been written
    // by now.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace velto
