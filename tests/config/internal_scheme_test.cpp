/*
 * Exercises answer_internal_request() with a URL, the window's origin and an asset table, and
 * checks the status, content type, headers and body that come back. The first tests use the
 * built-in table, where a path without an asset of its own falls back to the start page.
 * SmallTableTest fills a table by hand, with a damaged entry and no /index.html, to show lookup,
 * typing and the failure answer.
 */
#include <gtest/gtest.h>

#include "brotli_fixture.h"
#include "config/builtin_context.h"
#include "config/internal_scheme.h"
#include "source_files.h"

namespace velto::config {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test::as_text;

TEST(InternalScheme, EveryPathYieldsTheStartPage) {
    const std::string page = test::read_source_file("ui/index.html");
    // Also guards against an unreadable file: read_source_file() then gives an empty string, which
    // would match an empty body below.
    ASSERT_EQ(page.size(), 384u);
    const std::string origin(k_internal_origin);
    // Besides plain names these cover a bare query or fragment, final slashes, escapes in either
    // letter case, an escaped slash, bytes that are not UTF-8, an incomplete escape and escaped
    // parent steps. None is answered with an error.
    const char* const paths[] = {
        "",
        "/",
        "/index.html",
        "/index.html?lang=de&x=%20#top",
        "?only=query",
        "#only-fragment",
        "/index.html/",
        "/settings",
        "/settings/",
        "/logo.png",
        "/styles/app.css",
        "/index%2Ehtml",
        "/index%2ehtml",
        "/%69%6E%64%65%78.html",
        "%2Findex.html",
        "/caf%C3%A9",
        "/%FF%FE",
        "/%",
        "/..%2F..%2Fetc%2Fpasswd",
    };
    for (const char* path : paths) {
        const std::string url = origin + path;
        SchemeResponse response = answer_internal_request(url, origin, AssetTable::builtin());
        EXPECT_EQ(response.status, 200) << url;
        EXPECT_EQ(response.content_type, "text/html") << url;
        EXPECT_EQ(response.headers,
                  (Headers{{"Access-Control-Allow-Origin", origin}, {"Content-Type", "text/html"}}))
            << url;
        // Compared inside EXPECT_TRUE, so a mismatch reports the URL and does not print two whole
        // pages.
        EXPECT_TRUE(as_text(response.body) == page) << url;
    }
}

TEST(InternalScheme, OtherOriginsAndSchemesGiveAnEmptyPath) {
    const std::string page = test::read_source_file("ui/index.html");
    // An empty path means the start page, so these URLs are answered like the bare origin in the
    // test above, not refused.
    for (const char* url : {"https://example.com/settings", "velto://otherhost/index.html",
                            "VELTO://LOCALHOST/x", ""}) {
        SchemeResponse response =
            answer_internal_request(url, k_internal_origin, AssetTable::builtin());
        EXPECT_EQ(response.status, 200) << url;
        EXPECT_TRUE(as_text(response.body) == page) << url;
    }
}

TEST(InternalScheme, AllowOriginHeaderCarriesTheWindowOrigin) {
    // The second origin differs from that of the requested URL, so a header derived from the URL
    // instead of the argument would fail.
    for (const char* origin : {"velto://localhost", "http://127.0.0.1:8765"}) {
        SchemeResponse response =
            answer_internal_request("velto://localhost/index.html", origin, AssetTable::builtin());
        ASSERT_FALSE(response.headers.empty());
        EXPECT_EQ(response.headers.front(),
                  (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", origin}));
    }
}

// Without /index.html a failed lookup has no start page to fall back on, which makes the 500
// answer reachable. The store is a member, so it outlives the table each test takes from it.
class SmallTableTest : public ::testing::Test {
protected:
    SmallTableTest() {
        // Explicit lengths keep the bytes after a NUL. The PNG sample is 8 signature bytes, a
        // 4-byte length and "IHDR", 16 in all.
        m_store.add("/app.css", "body{color:red}")
            .add("/guide.html", "plain words, no markup")
            .add("/docs/index.html", "<!DOCTYPE HTML>\n<p>docs</p>")
            .add("/logo.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16))
            .add("/mixed.html", "ok \xFF\xC3 bad")
            .add("/mixed.txt", "ok \xFF bad")
            .add_raw("/page", {0x01, 0x02, 0x03})  // does not decompress
            .add("/page.html", "<html>page</html>")
            .add("/blob", std::string("\0\x01\x02", 3))
            .add("/caf\xC3\xA9.txt", "caf\xC3\xA9");
    }
    test::AssetStore m_store;
};

TEST_F(SmallTableTest, LooksUpInOrderAndTypesByBytesThenName) {
    struct Case {
        const char* path;
        const char* content_type;
        std::string body;
    };
    // /guide is found by adding .html, and /docs, with or without its final slash, by adding
    // /index.html. In /mixed.html the 0xFF and the 0xC3 that a space cuts short each become one
    // U+FFFD. /blob has neither a known signature nor an extension and gets the generic type.
    const Case cases[] = {
        {"/app.css", "text/css", "body{color:red}"},
        {"/guide", "text/html",
         "plain words, no markup"},  // found as guide.html, typed by its name
        {"/docs", "text/html", "<!DOCTYPE HTML>\n<p>docs</p>"},
        {"/docs/", "text/html", "<!DOCTYPE HTML>\n<p>docs</p>"},
        {"/logo.png", "image/png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
        {"/mixed.html", "text/html",
         "ok \xEF\xBF\xBD\xEF\xBF\xBD bad"},          // HTML is repaired to UTF-8
        {"/mixed.txt", "text/plain", "ok \xFF bad"},  // other content is left alone
        {"/page", "text/html", "<html>page</html>"},  // the damaged entry is skipped
        {"/blob", "application/octet-stream", std::string("\0\x01\x02", 3)},
        {"/caf%C3%A9.txt", "text/plain", "caf\xC3\xA9"},
    };
    const AssetTable table = m_store.table();
    for (const Case& c : cases) {
        const std::string url = std::string(k_internal_origin) + c.path;
        SchemeResponse response = answer_internal_request(url, k_internal_origin, table);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.content_type, c.content_type) << c.path;
        EXPECT_EQ(as_text(response.body), c.body) << c.path;
        EXPECT_EQ(response.headers,
                  (Headers{{"Access-Control-Allow-Origin", std::string(k_internal_origin)},
                           {"Content-Type", c.content_type}}))
            << c.path;
    }
}

TEST_F(SmallTableTest, MissingAssetWithoutStartPageIs500) {
    struct Case {
        const char* path;
        std::string message;
    };
    // The message names the path after clean-up: outer slashes and query gone, escapes decoded,
    // ill-formed bytes replaced. "/a%20b?q=1" is reported as "a b", and an empty path as
    // index.html.
    const Case cases[] = {
        {"/nothing", "asset not found: nothing"},
        {"/nothing/", "asset not found: nothing"},
        {"", "asset not found: index.html"},
        {"/a%20b?q=1", "asset not found: a b"},
        {"/caf%C3%A9%FF", "asset not found: caf\xC3\xA9\xEF\xBF\xBD"},
    };
    const AssetTable table = m_store.table();
    for (const Case& c : cases) {
        SchemeResponse response = answer_internal_request(std::string(k_internal_origin) + c.path,
                                                          "http://127.0.0.1:9", table);
        EXPECT_EQ(response.status, 500) << c.path;
        EXPECT_EQ(response.content_type, "text/plain") << c.path;
        EXPECT_EQ(as_text(response.body), c.message) << c.path;
        // The error answer needs the origin header as well, or a page of another origin could not
        // read its status and text.
        EXPECT_EQ(response.headers, (Headers{{"Access-Control-Allow-Origin", "http://127.0.0.1:9"},
                                             {"Content-Type", "text/plain"}}))
            << c.path;
    }
}

}  // namespace
}  // namespace velto::config
