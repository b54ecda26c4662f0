// Frames inside the backend's pages: they may show the page's own origin
// and the documents that borrow it, and nothing they ask for ever reaches
// the browser.
#include <gtest/gtest.h>

#include <string>

#include "main_window_fixture.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

class MainWindowFrames : public MainWindow {
protected:
    // The text of the element "x" in the frame `id`, as JSON; null when the
    // frame shows no such element or a document of another origin.
    std::string frame_text(const std::string& id) {
        return testing::evaluate(m_view, "(() => { const d = document.getElementById('" + id +
                                             "').contentDocument;"
                                             " const x = d && d.getElementById('x');"
                                             " return x ? x.textContent : null; })()");
    }

    bool frame_shows(const std::string& id, const std::string& text) {
        return testing::spin_until([&] { return frame_text(id) == "\"" + text + "\""; });
    }
};

TEST_F(MainWindowFrames, ShowOnlyThePagesOwnOriginAndNeverOpenTheBrowser) {
    m_backend.page("/frame", "<!doctype html><p id=x>same origin</p>");
    m_elsewhere.page("/frame", "<!doctype html><p id=x>elsewhere</p>");
    // A frame of the page's own origin that tries to leave by a link and by
    // a script once it has loaded, and then tells the page it has tried.
    std::string wanderer = "<!doctype html><p id=x>wanderer</p>";
    wanderer += "<a id=out href='" + secure() + "/link-in-frame'>out</a>";
    wanderer += "<script>onload = () => { document.getElementById('out').click();";
    wanderer += " location.href = '" + secure() + "/script-in-frame';";
    wanderer += " parent.document.body.dataset.tried = 'yes'; };</script>";
    m_backend.page("/wanderer", wanderer);

    // The https address on the backend's own host and port passes the
    // external-link test, like any other https address.
    const std::string twin = "https://127.0.0.1:" + std::to_string(m_backend.port());
    std::string page = "<!doctype html>";
    page += "<iframe id=external src='https://example.invalid/frame'></iframe>";
    page += "<iframe id=twin src='" + twin + "/frame'></iframe>";
    page += "<iframe id=other src='" + m_elsewhere.origin() + "/frame'></iframe>";
    page += "<object id=object data='https://example.invalid/object'></object>";
    page += "<iframe id=same src='/frame'></iframe>";
    page += "<iframe id=wanderer src='/wanderer'></iframe>";
    page += "<iframe id=inline srcdoc='<p id=x>inline</p>'></iframe>";
    page += "<script>const blank = document.createElement('iframe');";
    page += " blank.id = 'blank'; blank.src = 'about:blank';";
    page += " blank.onload = () => {";
    page += " blank.contentDocument.body.innerHTML = '<p id=x>written</p>'; };";
    page += " document.body.append(blank);</script>";
    m_backend.page("/", page);
    announce_and_show(m_backend.origin() + "/");

    EXPECT_TRUE(frame_shows("same", "same origin"));
    EXPECT_TRUE(frame_shows("inline", "inline"));
    EXPECT_TRUE(frame_shows("blank", "written"));
    EXPECT_TRUE(frame_shows("wanderer", "wanderer"));
    ASSERT_TRUE(testing::spin_until(
        [&] { return testing::evaluate(m_view, "document.body.dataset.tried") == "\"yes\""; }));

    testing::settle(500ms);
    EXPECT_EQ(m_stubs.lines(), std::vector<std::string>{});
    EXPECT_EQ(m_elsewhere.requests(), 0);
    EXPECT_EQ(frame_text("other"), "null");
    EXPECT_EQ(frame_text("wanderer"), "\"wanderer\"");
    EXPECT_EQ(location(), "\"" + m_backend.origin() + "/\"");
}

}  // namespace
}  // namespace velto
