// The main window, built by the real code with the real hooks, in a real
// WebKit web view under the X server. Pages of the "backend" come from a
// loopback server; the default browser is a set of stub launchers on PATH.
#include "main/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/builtin_context.h"
#include "platform/shell/external_opener.h"
#include "support/gui_support.h"
#include "support/stub_launchers.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Modifier;

constexpr const char* k_start_page = "velto://localhost/index.html";

std::string with_credentials(const std::string& origin) {
    return "https://user:pw@" + origin.substr(std::string("https://").size());
}

// Addresses that must never load stay on the loopback interface as well: a
// wrongly allowed load reaches the "elsewhere" server instead of the network.
std::string links_page(const std::string& other_origin, const std::string& secure) {
    return "<!doctype html><style>a{display:block;height:36px;font-size:20px}</style>"
           "<a id=same href='/second'>same origin</a>"
           "<a id=blank-https target=_blank href='" +
           secure +
           "/blank'>https, new window</a>"
           "<a id=blank-http target=_blank href='" +
           other_origin +
           "/blank-http'>http, new window</a>"
           "<a id=blank-cred target=_blank href='" +
           with_credentials(secure) +
           "/blank-cred'>credentials</a>"
           "<a id=other-https href='" +
           secure +
           "/other'>https</a>"
           "<a id=other-http href='" +
           other_origin +
           "/elsewhere'>other origin</a>"
           "<a id=start href='velto://localhost/index.html'>start page</a>";
}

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
        shell::ShellBuilder builder(1, argv);
        builder.add_facility(std::make_unique<shell::ExternalOpenerFacility>());
        auto built = std::move(builder).build(*context);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        m_shell = std::move(*built);

        auto window = create_main_window(*m_shell, m_origin);
        ASSERT_TRUE(window.has_value()) << window.error().message;
        m_window = std::dynamic_pointer_cast<shell::WebWindow>(*window);
        ASSERT_NE(m_window, nullptr);
        m_view = m_window->web_view();
        m_loads = std::make_unique<testing::LoadWatcher>(m_view);
        ASSERT_TRUE(m_loads->wait_finished(k_start_page));
        ASSERT_TRUE(testing::spin_until(
            [&] { return gtk_widget_get_mapped(GTK_WIDGET(m_window->gtk_window())); }));
    }

    // What the output reader does when the backend announces itself.
    void announce_and_show(const std::string& url) {
        {
            std::lock_guard lock(m_origin->mutex);
            m_origin->text = m_backend.origin();
        }
        ASSERT_TRUE(m_window->navigate(url));
        ASSERT_TRUE(m_loads->wait_finished(url));
    }

    void click(const std::string& id, Modifier modifier = Modifier::None) {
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
    std::unique_ptr<shell::Shell> m_shell;
    std::shared_ptr<shell::WebWindow> m_window;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<testing::LoadWatcher> m_loads;
};

TEST_F(MainWindow, ShowsTheStartPageUnderItsTitleAtItsSize) {
    EXPECT_STREQ(gtk_window_get_title(m_window->gtk_window()), "Velto Studio");
    EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(m_view)), 1150);
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(m_view)), 800);
    EXPECT_EQ(location(), "\"velto://localhost/index.html\"");
    EXPECT_EQ(testing::evaluate(m_view, "document.getElementById('status').textContent"),
              "\"Opening your Studio\u2026\"");
    EXPECT_EQ(testing::evaluate(m_view, "getComputedStyle(document.body).backgroundColor"),
              "\"rgb(16, 32, 30)\"");
    EXPECT_EQ(m_shell->handle().get_window("main"), m_window);
}

TEST_F(MainWindow, RunsScriptsPostedFromOtherThreads) {
    bool accepted = false;
    std::thread([&] {
        accepted = m_window->evaluate_script(
            "document.getElementById('status').textContent = 'from a worker'");
    }).join();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(testing::spin_until([&] {
        return testing::evaluate(m_view, "document.getElementById('status').textContent") ==
               "\"from a worker\"";
    }));
}

TEST_F(MainWindow, BeforeTheAnnouncementOnlyInternalContentLoadsButScriptsMayOpenTheBrowser) {
    m_backend.page("/", "<!doctype html>backend");
    const std::string backend = m_backend.origin() + "/";
    const auto starts = load_starts();

    testing::evaluate(m_view, "location.href = '" + backend + "'");
    ASSERT_TRUE(m_decisions.wait_for(backend));
    ASSERT_TRUE(m_window->navigate(secure() + "/navigated"));
    ASSERT_TRUE(m_decisions.wait_for(secure() + "/navigated"));
    testing::evaluate(m_view, "window.open('" + secure() + "/from-start')");
    EXPECT_EQ(launched(1), std::vector<std::string>{"xdg-open " + secure() + "/from-start"});

    testing::settle(500ms);
    EXPECT_EQ(m_backend.requests(), 0);
    EXPECT_EQ(load_starts(), starts);
    EXPECT_EQ(location(), "\"velto://localhost/index.html\"");
    EXPECT_EQ(testing::visible_windows(), 1);

    // Internal content still loads.
    ASSERT_TRUE(m_window->navigate("velto://localhost/index.html?again"));
    EXPECT_TRUE(m_loads->wait_finished("velto://localhost/index.html?again"));
}

TEST_F(MainWindow, NewWindowLinksAndScriptsHandOnlyQualifyingAddressesToTheBrowser) {
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    announce_and_show(m_backend.origin() + "/");

    for (const char* id : {"blank-http", "blank-cred", "blank-https"}) click(id);
    testing::evaluate(m_view, "window.open('" + m_elsewhere.origin() + "/script-http')");
    testing::evaluate(m_view, "window.open('" + secure() + "/script-https')");

    EXPECT_EQ(launched(2), (std::vector<std::string>{"xdg-open " + secure() + "/blank",
                                                     "xdg-open " + secure() + "/script-https"}));
    for (const auto& uri :
         {m_elsewhere.origin() + "/blank-http", with_credentials(secure()) + "/blank-cred"}) {
        EXPECT_TRUE(std::count(m_decisions.uris().begin(), m_decisions.uris().end(), uri)) << uri;
    }
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");
    EXPECT_EQ(testing::visible_windows(), 1);
}

TEST_F(MainWindow, ModifiedClicksAreDecidedByTheNavigationHook) {
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    m_backend.page("/second", "<!doctype html>second");
    announce_and_show(m_backend.origin() + "/");

    click("other-https", Modifier::Ctrl);
    click("other-https", Modifier::Shift);
    EXPECT_EQ(launched(2), (std::vector<std::string>{"xdg-open " + secure() + "/other",
                                                     "xdg-open " + secure() + "/other"}));
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");

    click("same", Modifier::Ctrl);
    EXPECT_TRUE(m_loads->wait_finished(m_backend.origin() + "/second"));
}

TEST_F(MainWindow, AfterTheAnnouncementOnlyTheBackendOriginLoads) {
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    m_backend.page("/second", "<!doctype html>second");
    m_elsewhere.page("/elsewhere", "<!doctype html>elsewhere");
    announce_and_show(m_backend.origin() + "/");
    const auto starts = load_starts();

    click("other-http");
    click("start");
    click("other-https");
    ASSERT_TRUE(m_decisions.wait_for(m_elsewhere.origin() + "/elsewhere"));
    ASSERT_TRUE(m_decisions.wait_for(k_start_page));
    EXPECT_EQ(launched(1), std::vector<std::string>{"xdg-open " + secure() + "/other"});

    testing::settle(500ms);
    EXPECT_EQ(m_elsewhere.requests(), 0);
    EXPECT_EQ(load_starts(), starts);
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");

    click("same");
    EXPECT_TRUE(m_loads->wait_finished(m_backend.origin() + "/second"));
}

}  // namespace
}  // namespace velto
