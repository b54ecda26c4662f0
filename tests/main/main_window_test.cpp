// The main window's properties and its link policy for the page's own
// navigations and for new windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "main_window_fixture.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Modifier;

std::string with_credentials(const std::string& origin) {
    return "https://user:pw@" + origin.substr(std::string("https://").size());
}

// Addresses that must never load stay on the loopback interface as well: a
// wrongly allowed load reaches the "elsewhere" server instead of the network.
std::string links_page(const std::string& other_origin, const std::string& secure) {
    // Block links of a fixed height give each id a row of its own, so a click at the centre of an
    // element lands on that link alone. Both origins go into single-quoted attributes unescaped
    // and so must hold no apostrophe.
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

TEST_F(MainWindow, ShowsTheStartPageUnderItsTitleAtItsSize) {
    EXPECT_STREQ(gtk_window_get_title(m_window->gtk_window()), "Velto Studio");
    // Measured on the web view, not on the window around it: this is the room the page itself
    // gets.
    EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(m_view)), 1150);
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(m_view)), 800);
    // evaluate() answers in JSON, so a string comes back with its quotes and the expected text
    // carries them too.
    EXPECT_EQ(location(), "\"velto://localhost/index.html\"");
    EXPECT_EQ(testing::evaluate(m_view, "document.getElementById('status').textContent"),
              "\"Opening your Studio\u2026\"");
    EXPECT_EQ(testing::evaluate(m_view, "getComputedStyle(document.body).backgroundColor"),
              "\"rgb(16, 32, 30)\"");
}

TEST_F(MainWindow, RunsScriptsPostedFromOtherThreads) {
    bool accepted = false;
    // The join holds up the thread that runs the main loop, so evaluate_script has to return
    // without waiting for the script to run. It also makes `accepted` ready to read below.
    std::thread([&] {
        accepted = m_window->evaluate_script(
            "document.getElementById('status').textContent = 'from a worker'");
    }).join();
    EXPECT_TRUE(accepted);
    // Acceptance says only that the script was taken; its effect shows once the main loop has
    // turned.
    EXPECT_TRUE(testing::spin_until([&] {
        return testing::evaluate(m_view, "document.getElementById('status').textContent") ==
               "\"from a worker\"";
    }));
}

TEST_F(MainWindow, BeforeTheAnnouncementOnlyInternalContentLoadsButScriptsMayOpenTheBrowser) {
    m_backend.page("/", "<!doctype html>backend");
    const std::string backend = m_backend.origin() + "/";
    // The fixture has already waited for the start page, so any load that starts later raises this
    // count.
    const auto starts = load_starts();

    testing::evaluate(m_view, "location.href = '" + backend + "'");
    ASSERT_TRUE(m_decisions.wait_for(backend));
    // navigate() returns true even for an address that is then refused; the unchanged location and
    // load count below show the refusal.
    ASSERT_TRUE(m_window->navigate(secure() + "/navigated"));
    ASSERT_TRUE(m_decisions.wait_for(secure() + "/navigated"));
    testing::evaluate(m_view, "window.open('" + secure() + "/from-start')");
    // launched() returns every line, not just the first one, so a launch for either refused
    // navigation would fail this comparison.
    EXPECT_EQ(launched(1), std::vector<std::string>{"xdg-open " + secure() + "/from-start"});

    // The checks below are for things that must not happen, so late requests or loads get time to
    // show up first.
    testing::settle(500ms);
    EXPECT_EQ(m_backend.requests(), 0);
    EXPECT_EQ(load_starts(), starts);
    EXPECT_EQ(location(), "\"velto://localhost/index.html\"");
    EXPECT_EQ(testing::visible_windows(), 1);

    // Internal content still loads.
    ASSERT_TRUE(m_window->navigate("velto://localhost/index.html?again"));
    // The query sets this load apart from the one the fixture waited for.
    EXPECT_TRUE(m_loads->wait_finished("velto://localhost/index.html?again"));
}

TEST_F(MainWindow, NewWindowLinksAndScriptsHandOnlyQualifyingAddressesToTheBrowser) {
    if (auto why = testing::clicks_unavailable()) GTEST_SKIP() << *why;
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    announce_and_show(m_backend.origin() + "/");

    for (const char* id : {"blank-http", "blank-cred", "blank-https"}) click(id);
    testing::evaluate(m_view, "window.open('" + m_elsewhere.origin() + "/script-http')");
    testing::evaluate(m_view, "window.open('" + secure() + "/script-https')");

    // The lines come back sorted, so "/blank" is expected before "/script-https" whichever
    // launcher ran first.
    EXPECT_EQ(launched(2), (std::vector<std::string>{"xdg-open " + secure() + "/blank",
                                                     "xdg-open " + secure() + "/script-https"}));
    // A click that missed its link would launch nothing either; finding both addresses in the log
    // proves that the refused ones were really asked for.
    for (const auto& uri :
         {m_elsewhere.origin() + "/blank-http", with_credentials(secure()) + "/blank-cred"}) {
        EXPECT_TRUE(std::count(m_decisions.uris().begin(), m_decisions.uris().end(), uri)) << uri;
    }
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");
    EXPECT_EQ(testing::visible_windows(), 1);
}

TEST_F(MainWindow, ModifiedClicksAreDecidedByTheNavigationHook) {
    if (auto why = testing::clicks_unavailable()) GTEST_SKIP() << *why;
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    m_backend.page("/second", "<!doctype html>second");
    announce_and_show(m_backend.origin() + "/");

    click("other-https", Modifier::Ctrl);
    click("other-https", Modifier::Shift);
    // The same address twice: one launch for each modified click.
    EXPECT_EQ(launched(2), (std::vector<std::string>{"xdg-open " + secure() + "/other",
                                                     "xdg-open " + secure() + "/other"}));
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");

    click("same", Modifier::Ctrl);
    // The watcher follows the main view, so the Ctrl click on a same-origin link has loaded in
    // this window and not in another.
    EXPECT_TRUE(m_loads->wait_finished(m_backend.origin() + "/second"));
}

TEST_F(MainWindow, AfterTheAnnouncementOnlyTheBackendOriginLoads) {
    if (auto why = testing::clicks_unavailable()) GTEST_SKIP() << *why;
    m_backend.page("/", links_page(m_elsewhere.origin(), secure()));
    m_backend.page("/second", "<!doctype html>second");
    m_elsewhere.page("/elsewhere", "<!doctype html>elsewhere");
    announce_and_show(m_backend.origin() + "/");
    const auto starts = load_starts();

    click("other-http");
    click("start");
    click("other-https");
    // Waiting for the decisions makes sure the refused clicks were handled before their lack of
    // effect is checked.
    ASSERT_TRUE(m_decisions.wait_for(m_elsewhere.origin() + "/elsewhere"));
    ASSERT_TRUE(m_decisions.wait_for(k_start_page));
    EXPECT_EQ(launched(1), std::vector<std::string>{"xdg-open " + secure() + "/other"});

    testing::settle(500ms);
    EXPECT_EQ(m_elsewhere.requests(), 0);
    EXPECT_EQ(load_starts(), starts);
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");

    // The refusals must leave the page usable: its own link still loads.
    click("same");
    EXPECT_TRUE(m_loads->wait_finished(m_backend.origin() + "/second"));
}

}  // namespace
}  // namespace velto
