#include "main/studio_shell.h"

#include <utility>

#include "backend/setup.h"
#include "main/backend_start.h"
#include "main/errors.h"
#include "main/focus_main_window.h"
#include "main/main_window.h"
#include "main/shell_exit.h"
#include "main/shell_settings.h"
#include "main/updater_setup.h"
#include "platform/shell/external_opener.h"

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

    shell::ShellBuilder builder(self.m_launch.argc, self.m_launch.argv);
    builder.set_setup([&self](shell::Shell& shell) { return self.set_up(shell); });
    auto settings = shell_settings(self.m_context, self.m_runtime);
    if (self.m_launch.program) settings.restart_program = self.m_launch.program->path;
    self.m_shell = std::move(builder).build(std::move(settings));
    const AppHandle& app = self.m_shell->handle();

    // The name was claimed before this module was loaded, so a second
    // launch has handed over long before this point; from here its call
    // reaches the window. A launch that comes once the loop has ended, when
    // nothing reaches the window any more, is left to the exit.
    if (self.m_launch.claim) {
        self.m_launch.claim->serve([app, main = self.m_shell->poster()] {
            focus_main_window(app);
            return !main->closed();
        });
    }

    auto updater =
        make_updater(self.m_context,
                     self.m_launch.program ? std::optional(*self.m_launch.program) : std::nullopt,
                     self.m_launch.package_type, app);
    if (!updater) return fail(updater.error(), "updater");
    self.m_updater = std::move(*updater);
    return studio;
}

void StudioShell::run() {
    const int status = m_shell->run({});
    exit_shell({.shell = *m_shell,
                .installs = m_updater ? &m_updater->installs() : nullptr,
                .backend = m_backend.get(),
                .claim = m_launch.claim.get(),
                .stop_download = m_stop_download.get(),
                .program = m_launch.program ? std::optional(m_launch.program->path) : std::nullopt},
               status);
}

Result<void> StudioShell::set_up(shell::Shell& shell) {
    auto origin = std::make_shared<BackendOrigin>();
    auto window = create_main_window(shell, origin,
                                     [](std::string_view url) { return shell::open_url(url); });
    if (!window) return fail(window.error(), "main window");
    auto data_dir = config::application_data_dir(m_context->config);
    if (!data_dir) return fail(data_dir.error(), "data directory");
    auto resources = config::resource_dir(m_context->package);
    if (!resources) return fail(resources.error(), "resource directory");

    auto line = StartProgressLine::create(*window, origin, shell.poster());
    // Made before the data directory, so that the exit finds the record
    // whatever happens after.
    m_backend = backend::Backend::create(
        *window, std::move(origin), backend_update_requests(m_updater), m_runtime, shell.poster());
    if (auto created = backend::create_data_dir(*data_dir); !created) return created;
    // Last, so that a set-up that fails never launches the backend.
    return start_backend(m_runtime, shell.poster(), m_updater, m_backend, std::move(*data_dir),
                         backend::backend_path(*resources),
                         {.line = std::move(line), .stop = m_stop_download});
}

}  // namespace velto
