#include "studio/link_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace velto {
namespace {

// Records what reaches the browser; can be told to fail like a desktop
// without any launcher.
struct RecordingOpener {
    std::vector<std::string> opened;
    bool fails = false;

    BrowserOpener get() {
        return [this](std::string_view url) -> Result<void> {
            opened.emplace_back(url);
            if (fails) return fail(PlatformError::Spawn, "no launcher");
            return {};
        };
    }
};

url::Url parsed(const std::string& text) {
    auto url = url::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

constexpr const char* k_backend = "http://127.0.0.1:8765";

struct NavigationCase {
    std::optional<std::string> origin;  // the recorded backend origin
    std::string url;
    bool allowed;
    std::optional<std::string> opened;  // what reaches the browser
};

const std::vector<NavigationCase> k_navigation_cases{
    // Before the backend announces itself: internal content only.
    {std::nullopt, "velto://localhost/index.html", true, std::nullopt},
    {std::nullopt, "velto://localhost", true, std::nullopt},
    {std::nullopt, "velto://elsewhere/page", true, std::nullopt},
    {std::nullopt, "http://velto.localhost/", true, std::nullopt},
    {std::nullopt, "https://velto.localhost:8443/x", true, std::nullopt},
    {std::nullopt, "https://sub.velto.localhost/", false, std::nullopt},
    {std::nullopt, "https://velto.localhost.example.com/", false, std::nullopt},
    {std::nullopt, "https://example.com/", false, std::nullopt},
    {std::nullopt, "http://127.0.0.1:8765/", false, std::nullopt},
    {std::nullopt, "about:blank", false, std::nullopt},
    // After the announcement: the backend's origin only.
    {k_backend, "http://127.0.0.1:8765/", true, std::nullopt},
    {k_backend, "http://127.0.0.1:8765/settings?tab=2#top", true, std::nullopt},
    {k_backend, "http://127.0.0.1:8766/", false, std::nullopt},
    {k_backend, "http://localhost:8765/", false, std::nullopt},
    {k_backend, "https://127.0.0.1:8765/", false, "https://127.0.0.1:8765/"},
    {k_backend, "https://example.com/docs?q=1#part", false, "https://example.com/docs?q=1#part"},
    {k_backend, "HTTPS://Example.COM", false, "https://example.com/"},
    {k_backend, "https://user@example.com/", false, std::nullopt},
    {k_backend, "https://:secret@example.com/", false, std::nullopt},
    {k_backend, "https://user:secret@example.com/", false, std::nullopt},
    {k_backend, "http://example.net/", false, std::nullopt},
    {k_backend, "velto://localhost/index.html", false, std::nullopt},
    {k_backend, "http://velto.localhost/", false, std::nullopt},
    {k_backend, "mailto:someone@example.com", false, std::nullopt},
    {k_backend, "data:text/html,hi", false, std::nullopt},
};

TEST(DecideNavigation, FollowsTheDecisionTableWhetherOrNotTheOpenerFails) {
    for (const bool opener_fails : {false, true}) {
        for (const auto& row : k_navigation_cases) {
            SCOPED_TRACE(row.url + " with origin " + row.origin.value_or("(none)") +
                         (opener_fails ? ", opener failing" : ""));
            BackendOrigin origin;
            origin.text = row.origin;
            RecordingOpener opener{{}, opener_fails};
            EXPECT_EQ(decide_navigation(parsed(row.url), origin, opener.get()), row.allowed);
            std::vector<std::string> expected;
            if (row.opened) expected.push_back(*row.opened);
            EXPECT_EQ(opener.opened, expected);
        }
    }
}

TEST(DecideNavigation, FollowsTheNewestRecordedOrigin) {
    BackendOrigin origin;
    origin.text = "http://127.0.0.1:8765";
    RecordingOpener opener;
    EXPECT_TRUE(decide_navigation(parsed("http://127.0.0.1:8765/a"), origin, opener.get()));
    origin.text = "http://127.0.0.1:9000";
    EXPECT_FALSE(decide_navigation(parsed("http://127.0.0.1:8765/a"), origin, opener.get()));
    EXPECT_TRUE(decide_navigation(parsed("http://127.0.0.1:9000/a"), origin, opener.get()));
}

TEST(DecideNewWindow, RefusesEveryWindowAndHandsOnlyQualifyingAddressesToTheBrowser) {
    struct Case {
        std::string url;
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases{
        {"https://example.com/page#x", "https://example.com/page#x"},
        {"https://127.0.0.1:8765/", "https://127.0.0.1:8765/"},
        {"https://velto.localhost/", "https://velto.localhost/"},
        {"http://example.com/", std::nullopt},
        {"http://127.0.0.1:8765/", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://user:pw@example.com/", std::nullopt},
        {"velto://localhost/index.html", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"tel:+15550100", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.url);
        RecordingOpener opener;
        EXPECT_FALSE(decide_new_window(parsed(row.url), opener.get()));
        std::vector<std::string> expected;
        if (row.opened) expected.push_back(*row.opened);
        EXPECT_EQ(opener.opened, expected);
    }
}

TEST(OpenInBrowser, WithoutAnOpenerDoesNothing) {
    open_in_browser(parsed("https://example.com/"), BrowserOpener{});
    BackendOrigin origin;
    origin.text = k_backend;
    EXPECT_FALSE(decide_navigation(parsed("https://example.com/"), origin, BrowserOpener{}));
}

}  // namespace
}  // namespace velto
