// Pages in the main window, local and remote, are offered the command
// bridge and the shell flag, and every command they ask for is refused
// with its exact text while the window stays as it was.
#include <string>

#include "main_window_fixture.h"
#include "platform/gui/command_bridge.h"

namespace velto {
namespace {

class CommandBridge : public MainWindow {
protected:
    // Calls the bridge from the page and returns what the page's promise
    // settled with: "resolved" or the rejection's text, as JSON.
    std::string call(const std::string& command) {
        testing::evaluate(
            m_view,
            "window.__answer = undefined;"
            "window.webkit.messageHandlers.veltoInvoke.postMessage("
            "  {cmd: '" +
                command +
                "', args: {}}).then("
                "  () => { window.__answer = 'resolved'; },"
                "  (e) => { window.__answer = (e instanceof Error) ? e.message : String(e); });"
                "0");
        std::string answer;
        testing::spin_until([&] {
            answer =
                testing::evaluate(m_view, "window.__answer === undefined ? null : window.__answer");
            return answer != "null" && !answer.empty();
        });
        return answer;
    }

    void expect_every_call_refused(const std::string& page) {
        struct Case {
            const char* command;
            const char* answer;
        };
        const Case cases[] = {
            {"plugin:window|close", "\"Command plugin:window|close not allowed by ACL\""},
            {"plugin:window|set_size", "\"Command plugin:window|set_size not allowed by ACL\""},
            {"plugin:updater|check", "\"Command plugin:updater|check not allowed by ACL\""},
            {"plugin:no-such-facility|run",
             "\"Command plugin:no-such-facility|run not allowed by ACL\""},
            {"close", "\"Command close not found\""},
            {"window|close", "\"Command window|close not found\""},
        };
        const auto width = gtk_widget_get_allocated_width(GTK_WIDGET(m_view));
        for (const auto& c : cases) {
            EXPECT_EQ(call(c.command), c.answer) << page << ": " << c.command;
        }
        testing::settle(std::chrono::milliseconds(300));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(m_window->gtk_window()))) << page;
        EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(m_view)), width) << page;
        EXPECT_EQ(location(), "\"" + page + "\"");
    }

    void expect_flag_fixed() {
        EXPECT_EQ(testing::evaluate(m_view, "window.veltoDesktop"), "true");
        EXPECT_EQ(
            testing::evaluate(
                m_view,
                "try { window.veltoDesktop = false; delete window.veltoDesktop;"
                "  Object.defineProperty(window, 'veltoDesktop', {value: false}); } catch (e) {}"
                "window.veltoDesktop"),
            "true");
    }
};

TEST_F(CommandBridge, TheStartPageIsRefusedEveryCommand) {
    expect_flag_fixed();
    expect_every_call_refused(k_start_page);
}

TEST_F(CommandBridge, TheBackendsPagesAreRefusedEveryCommand) {
    m_backend.page("/", "<!doctype html><title>Studio</title><p>studio</p>");
    announce_and_show(m_backend.origin() + "/");
    expect_flag_fixed();
    expect_every_call_refused(m_backend.origin() + "/");
}

TEST(CommandRefusal, NamesTheCommandAndTheReason) {
    struct Case {
        const char* command;
        const char* refusal;
    };
    const Case cases[] = {
        {"plugin:app|version", "Command plugin:app|version not allowed by ACL"},
        {"plugin:|", "Command plugin:| not allowed by ACL"},
        {"plugin:opener", "Command plugin:opener not found"},
        {"Plugin:window|close", "Command Plugin:window|close not found"},
        {"", "Command  not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(gui::command_refusal(c.command), c.refusal);
}

}  // namespace
}  // namespace velto
