/*
 * Assembles the shell, opens its windows and runs the GLib main loop they depend on. The builder
 * starts the window system before it creates a Gui, and run() queues the set-up step so that it
 * executes inside the loop. Each window reports its own destruction back to the shell, which drops
 * it from the list and ends the loop once the list is empty. A shared exiting flag keeps a
 * deliberate teardown from being taken for the last window closing.
 */
#include "platform/gui/gui.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "platform/gui/color_scheme.h"
#include "platform/gui/restart.h"
#include "platform/gui/start_refusal.h"
#include "platform/gui/web_context.h"
#include "platform/gui/window_system.h"
#include "platform/log.h"

namespace velto::gui {

namespace {

void install_default_icon(const IconPixels& icon) {
    const auto expected =
        static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
    // The pixbuf reads height rows of width * 4 bytes, so a buffer of any other size is refused: a
    // 32 by 32 icon needs exactly 4096 bytes. An empty icon leaves the default unset.
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != expected) return;
    g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
}

}  // namespace

GuiBuilder::GuiBuilder(int argc, char** argv) : m_args(argv, argv + argc) {}

void GuiBuilder::set_setup(SetupStep setup) {
    m_setup = std::move(setup);
}

std::unique_ptr<Gui> GuiBuilder::build(GuiSettings settings) && {
    // The launcher has normally started it already; starting again is harmless.
    start_window_system_or_exit();
    install_default_icon(settings.default_icon);

    // The constructor is private and open to GuiBuilder as a friend, which std::make_unique is
    // not. The moves empty the builder, hence the && on build().
    std::unique_ptr<Gui> shell(new Gui(std::move(m_args), std::move(m_setup), std::move(settings)));
    shell->m_color_scheme = std::make_unique<ColorSchemeFollower>();
    return shell;
}

Gui::Gui(std::vector<std::string> args, SetupStep setup, GuiSettings settings)
    : m_args(std::move(args)),
      m_restart_program(std::move(settings.restart_program)),
      m_setup(std::move(setup)),
      m_runtime(settings.runtime),
      m_internal_scheme(std::move(settings.internal_scheme)),
      m_internal_answer(std::make_shared<const SchemeAnswer>(std::move(settings.internal_answer))),
      m_web_data_dir(std::move(settings.web_data_dir)),
      m_loop(g_main_loop_new(nullptr, FALSE), g_main_loop_unref) {}

Gui::~Gui() {
    m_exiting = true;
    // Destroying a window calls back into window_destroyed(), which erases from m_windows, so the
    // loop walks a copy.
    for (auto& window : std::vector(m_windows)) window->destroy();
}

Result<WindowHandle> Gui::create_window(WindowOptions options) {
    // The first window creates the context and later ones share it. After a failure it stays null,
    // so the next call tries again.
    if (!m_web_context) {
        if (!m_web_data_dir) {
            return fail(m_web_data_dir.error(), "web view data directory");
        }
        if (m_runtime == nullptr) {
            return fail(PlatformError::Io, "no task runtime answers the internal scheme");
        }
        auto context = WebContext::create(*m_web_data_dir, m_internal_scheme, m_internal_answer,
                                          *m_runtime, m_main);
        if (!context) return pass_on(std::move(context));
        m_web_context = std::move(*context);
    }
    auto window =
        WebWindow::create(std::move(options), m_web_context->get(), m_internal_scheme, m_main);
    if (!window) return pass_on(std::move(window));

    auto& created = *window;
    created->on_destroyed = [this](WebWindow& destroyed) { window_destroyed(destroyed); };
    m_windows.push_back(created);
    return WindowHandle(created);
}

int Gui::run() {
    // Queued rather than called directly, because a quit before g_main_loop_run() would be lost:
    // running the loop marks it as running again.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) noexcept -> gboolean {
            static_cast<Gui*>(self)->loop_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_main_loop_run(m_loop.get());
    m_main->close();
    m_exiting = true;
    return m_status;
}

void Gui::quit() {
    g_main_loop_quit(m_loop.get());
}

void Gui::hide_windows() {
    for (auto& window : m_windows) window->hide();
}

void Gui::run_until(const std::function<bool()>& done) {
    // A source that does nothing but wake the loop, since what `done`
    // waits for may happen on a thread that cannot wake it.
    const guint tick = g_timeout_add(
        20, [](gpointer) noexcept -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done()) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

void Gui::close_windows() {
    m_exiting = true;
    for (auto& window : std::vector(m_windows)) window->destroy();
    m_windows.clear();
}

void Gui::start_again() const {
    restart_process(m_restart_program, m_args);
}

void Gui::loop_ready() {
    if (m_setup) {
        auto done = m_setup(*this);
        if (!done) {
            std::fprintf(stderr, "%s: %s\n", k_setup_refusal, done.error().message.c_str());
            // run() returns this status once the loop has stopped.
            m_status = 1;
            g_main_loop_quit(m_loop.get());
            return;
        }
    }
}

void Gui::window_destroyed(WebWindow& window) {
    auto found = std::find_if(m_windows.begin(), m_windows.end(),
                              [&](const auto& held) { return held.get() == &window; });
    if (found == m_windows.end()) return;
    m_windows.erase(found);
    // With two windows open, closing one leaves the loop running and closing the other ends it.
    // The erase above does not invalidate the window, as its destroy handler still holds a
    // reference.
    if (!m_exiting && m_windows.empty()) g_main_loop_quit(m_loop.get());
}

}  // namespace velto::gui
