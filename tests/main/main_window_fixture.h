// The main window, built by the real code with the real hooks, in a real
// WebKit web view under the X server. Pages of the "backend" come from a
// loopback server; the default browser is a set of stub launchers on PATH.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/builtin_context.h"
#include "platform/gui/external_opener.h"
#include "studio/gui_settings.h"
#include "studio/main_window.h"
#include "support/gui_support.h"
#include "support/stub_launchers.h"
#include "support/task_runtime.h"
#include "support/temp_dir.h"

namespace velto {

inline constexpr const char* k_start_page = "velto://localhost/index.html";

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", m_dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
        const std::string path = m_stubs.bin().string() + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);

        auto context = config::make_builtin_context();
        ASSERT_TRUE(context.has_value()) << context.error().message;
        char name[] = "main-window-test";
        char* argv[] = {name, nullptr};
        gui::GuiBuilder builder(1, argv);
        m_shell = std::move(builder).build(gui_settings(*context, velto::testing::test_runtime()));

        auto window = create_main_window(*m_shell, m_origin,
                                         [](std::string_view url) { return gui::open_url(url); });
        ASSERT_TRUE(window.has_value()) << window.error().message;
        m_window = std::dynamic_pointer_cast<gui::WebWindow>(*window);
        ASSERT_NE(m_window, nullptr);
        m_view = m_window->web_view();
        m_loads = std::make_unique<testing::LoadWatcher>(m_view);
        ASSERT_TRUE(m_loads->wait_finished(k_start_page));
        ASSERT_TRUE(testing::spin_until(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(m_window->gtk_window())); }));
    }

    // What the output reader does when the backend announces itself.
    void announce_and_show(const std::string& url) {
        m_origin->text = m_backend.origin();
        ASSERT_TRUE(m_window->navigate(url));
        ASSERT_TRUE(m_loads->wait_finished(url));
    }

    void click(const std::string& id, testing::Modifier modifier = testing::Modifier::None) {
        const auto [x, y] = testing::centre_of(m_view, id);
        ASSERT_TRUE(testing::click(m_window->gtk_window(), x, y, modifier)) << id;
    }

    // Waits for `count` lines from the launchers, in any order.
    std::vector<std::string> launched(std::size_t count) {
        testing::spin_until([&] { return m_stubs.lines().size() >= count; });
        auto lines = m_stubs.lines();
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The elsewhere server's address under https: another origin that
    // passes the external-link test.
    std::string secure() const { return "https://127.0.0.1:" + std::to_string(m_elsewhere.port()); }

    std::string location() { return testing::evaluate(m_view, "location.href"); }

    // The page's body as JSON, null when it has none.
    std::string body() {
        return testing::evaluate(m_view, "document.body ? document.body.innerHTML : null");
    }

    std::size_t load_starts() const {
        return static_cast<std::size_t>(
            std::count_if(m_loads->events().begin(), m_loads->events().end(),
                          [](const auto& e) { return e.first == WEBKIT_LOAD_STARTED; }));
    }

    testing::TempDir m_dir;
    testing::StubLaunchers m_stubs{m_dir.path() / "launchers", testing::k_all_launchers};
    testing::LoopbackServer m_backend;
    testing::LoopbackServer m_elsewhere;
    testing::DecisionLog m_decisions;
    SharedBackendOrigin m_origin = std::make_shared<BackendOrigin>();
    std::unique_ptr<gui::Gui> m_shell;
    std::shared_ptr<gui::WebWindow> m_window;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<testing::LoadWatcher> m_loads;
};

}  // namespace velto
