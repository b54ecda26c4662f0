// Behaviour the conformance data does not reach: the component views other
// modules read, host kinds, origins, ill-formed UTF-8, failures as values,
// round trips, threads and allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/url/errors.h"
#include "platform/url/url.h"
#include "testdata.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Counts allocations so that a test can show parsing does not allocate per
// character. GCC takes the replaced pair for a mismatch when it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace velto::url {
namespace {

Url parse_ok(std::string_view input, const Url* base = nullptr) {
    auto url = Url::parse(input, base);
    EXPECT_TRUE(url.has_value()) << input;
    return url ? std::move(url).value() : Url{};
}

TEST(UrlApi, ComponentViewsOfAFullUrl) {
    const Url url = parse_ok("HTTP://us%65r:pa ss@127.0.0.1:8765/a/./b/../c?q=1#frag");
    EXPECT_EQ(url.href(), "http://us%65r:pa%20ss@127.0.0.1:8765/a/c?q=1#frag");
    EXPECT_EQ(url.href_without_fragment(), "http://us%65r:pa%20ss@127.0.0.1:8765/a/c?q=1");
    EXPECT_EQ(url.scheme(), "http");
    EXPECT_TRUE(url.is_special());
    EXPECT_EQ(url.username_view(), "us%65r");
    EXPECT_EQ(url.password_view(), "pa%20ss");
    EXPECT_TRUE(url.has_credentials());
    EXPECT_EQ(url.host_kind(), HostKind::Ipv4);
    EXPECT_EQ(url.hostname_view(), "127.0.0.1");
    EXPECT_EQ(url.port_number(), std::optional<std::uint16_t>(8765));
    EXPECT_EQ(url.pathname_view(), "/a/c");
    EXPECT_TRUE(url.has_query());
    EXPECT_EQ(url.query_view(), "q=1");
    EXPECT_TRUE(url.has_fragment());
    EXPECT_EQ(url.fragment_view(), "frag");
    EXPECT_FALSE(url.has_opaque_path());
    EXPECT_EQ(url.origin_ascii(), "http://127.0.0.1:8765");
    EXPECT_TRUE(url.has_tuple_origin());
    EXPECT_EQ(url.host(), "127.0.0.1:8765");
    EXPECT_EQ(url.port(), "8765");
}

TEST(UrlApi, EmptyQueryAndFragmentAreKeptButNotShown) {
    const Url url = parse_ok("https://h/p?#");
    EXPECT_EQ(url.href(), "https://h/p?#");
    EXPECT_TRUE(url.has_query());
    EXPECT_TRUE(url.has_fragment());
    EXPECT_EQ(url.search(), "");
    EXPECT_EQ(url.hash(), "");
    EXPECT_EQ(url.href_without_fragment(), "https://h/p?");
    const Url bare = parse_ok("https://h/p");
    EXPECT_FALSE(bare.has_query());
    EXPECT_FALSE(bare.has_fragment());
    EXPECT_FALSE(bare.has_credentials());
    EXPECT_EQ(bare.username_view(), "");
    EXPECT_EQ(bare.password_view(), "");
}

TEST(UrlApi, HostKindsAndPorts) {
    struct Case {
        const char* input;
        HostKind kind;
        const char* hostname;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://Example.COM:8080/", HostKind::Domain, "example.com", 8080},
        {"http://127.1/", HostKind::Ipv4, "127.0.0.1", std::nullopt},
        {"http://0x7f.0.0.1:80/", HostKind::Ipv4, "127.0.0.1", std::nullopt},
        {"https://0177.0.0.01:443/", HostKind::Ipv4, "127.0.0.1", std::nullopt},
        {"http://4294967295/", HostKind::Ipv4, "255.255.255.255", std::nullopt},
        {"ws://[0:0:1:0:0:0:0:1]:81/", HostKind::Ipv6, "[0:0:1::1]", 81},
        {"wss://[1:0:0:2:0:0:3:4]/", HostKind::Ipv6, "[1::2:0:0:3:4]", std::nullopt},
        {"http://[::ffff:192.168.0.1]/", HostKind::Ipv6, "[::ffff:c0a8:1]", std::nullopt},
        {"ftp://h:21/", HostKind::Domain, "h", std::nullopt},
        {"sc://Opaque%41:80/", HostKind::Opaque, "Opaque%41", 80},
        {"sc://", HostKind::Empty, "", std::nullopt},
        {"file:///etc/hosts", HostKind::Empty, "", std::nullopt},
        {"file://localhost/etc", HostKind::Empty, "", std::nullopt},
        {"mailto:someone@example.com", HostKind::None, "", std::nullopt},
        {"http://xn--nxasmq6b.com/", HostKind::Domain, "xn--nxasmq6b.com", std::nullopt},
        {"http://BÜCHER.de/", HostKind::Domain, "xn--bcher-kva.de", std::nullopt},
    };
    for (const Case& test : cases) {
        const Url url = parse_ok(test.input);
        EXPECT_EQ(url.host_kind(), test.kind) << test.input;
        EXPECT_EQ(url.hostname_view(), test.hostname) << test.input;
        EXPECT_EQ(url.port_number(), test.port) << test.input;
    }
}

// An all-ASCII domain is only lowercased, whatever its "xn--" labels decode
// to. A domain with any other code point goes through UTS #46 whole, so the
// same labels are then decoded and validated.
TEST(UrlApi, AceLabelsAreCheckedOnlyInDomainsWithNonAsciiCodePoints) {
    struct Case {
        const char* host;
        const char* hostname;  // nullptr: failure
    };
    const Case cases[] = {
        {"xn--a.com", "xn--a.com"},  // not Punycode
        {"XN--.com", "xn--.com"},    // nothing to decode
        {"xn--", "xn--"},
        {"xn--ls8h", "xn--ls8h"},  // U+1F4A9, a valid label
        {"Xn--Ls8h.COM", "xn--ls8h.com"},
        {"xn--1ug.example", "xn--1ug.example"},  // a lone joiner
        {"xn--8i7caa.net", "xn--8i7caa.net"},    // decodes to mapped code points
        {"xn--a.xn--nxa", "xn--a.xn--nxa"},
        {"%78n--a.com", "xn--a.com"},  // ASCII once percent-decoded
        {"xn--a.1", nullptr},          // still ends in a number
        {"xn--ls8h.ß", "xn--ls8h.xn--zca"},
        {"💩.com", "xn--ls8h.com"},
        {"xn--a.ß", nullptr},
        {"xn--.ß", nullptr},
        {"xn--a.β", nullptr},
        {"xn--1ug.ß", nullptr},
        {"%78n--a.%C3%9F", nullptr},
        {"xn--tešla", nullptr},
    };
    for (const Case& test : cases) {
        const auto url = Url::parse(std::string("http://") + test.host + "/");
        if (test.hostname == nullptr) {
            EXPECT_FALSE(url.has_value()) << test.host << " parsed as " << url->href();
        } else {
            if (!url) {
                ADD_FAILURE() << test.host << " failed to parse";
                continue;
            }
            EXPECT_EQ(url->hostname_view(), test.hostname);
            EXPECT_EQ(url->host_kind(), HostKind::Domain) << test.host;
        }
    }
}

TEST(UrlApi, Origins) {
    struct Case {
        const char* input;
        const char* origin;
        bool tuple;
    };
    const Case cases[] = {
        {"https://user:secret@example.com:8443/x?y#z", "https://example.com:8443", true},
        {"http://127.0.0.1:80/", "http://127.0.0.1", true},
        {"ws://h/", "ws://h", true},
        {"ftp://h:2121/", "ftp://h:2121", true},
        {"http://[::1]:8080/", "http://[::1]:8080", true},
        {"file:///tmp/x", "null", false},
        {"sc://host/", "null", false},
        {"about:blank", "null", false},
        {"blob:https://a.example:444/uuid", "https://a.example:444", true},
        {"blob:ws://h/", "null", false},
        {"blob:not a url", "null", false},
    };
    for (const Case& test : cases) {
        const Url url = parse_ok(test.input);
        EXPECT_EQ(url.origin_ascii(), test.origin) << test.input;
        EXPECT_EQ(url.has_tuple_origin(), test.tuple) << test.input;
    }
}

TEST(UrlApi, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string input;
        const char* href;  // nullptr: failure
    };
    const Case cases[] = {
        {"http://h/\xFF", "http://h/%EF%BF%BD"},
        {"http://h/a\xE2\x82", "http://h/a%EF%BF%BD"},
        {"http://h/?\xED\xA0\x80", "http://h/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"http://h/#\xC0\xAF", "http://h/#%EF%BF%BD%EF%BF%BD"},
        // Removing the tab must not join the bytes around it into "é".
        {"http://h/\xC3\t\xA9", "http://h/%EF%BF%BD%EF%BF%BD"},
        {"sc:\xF0\x9F\x98", "sc:%EF%BF%BD"},
        {"http://\xFF.example/", nullptr},
        {"http://%FF.example/", nullptr},
        {"sc://\xFF/", "sc://%EF%BF%BD/"},
    };
    for (const Case& test : cases) {
        const auto url = Url::parse(test.input);
        if (test.href == nullptr) {
            EXPECT_FALSE(url.has_value()) << test.input;
        } else {
            ASSERT_TRUE(url.has_value()) << test.input;
            EXPECT_EQ(url->href(), test.href);
        }
    }
}

TEST(UrlApi, FailureIsAValueOfTheInvalidKind) {
    for (const char* input : {"", "no-scheme", "http://", "http://[::1", "http://h:65536/",
                              "http://a b/", "http://user@/", "https://999.1.1.1/"}) {
        const auto url = Url::parse(input);
        ASSERT_FALSE(url.has_value()) << input;
        EXPECT_TRUE(url.error().is(UrlError::Invalid)) << input;
    }
}

TEST(UrlApi, RelativeReferencesAgainstParsedBases) {
    const Url base = parse_ok("https://user:pw@example.com:8443/dir/page?q#f");
    EXPECT_EQ(parse_ok("../up", &base).href(), "https://user:pw@example.com:8443/up");
    EXPECT_EQ(parse_ok("?other", &base).href(), "https://user:pw@example.com:8443/dir/page?other");
    EXPECT_EQ(parse_ok("#g", &base).href(), "https://user:pw@example.com:8443/dir/page?q#g");
    EXPECT_EQ(parse_ok("", &base).href(), "https://user:pw@example.com:8443/dir/page?q");
    EXPECT_EQ(parse_ok("//other/x", &base).href(), "https://other/x");
    EXPECT_EQ(parse_ok("http:x", &base).href(), "http://x/");

    const Url opaque = parse_ok("mailto:someone@example.com?subject=hi");
    EXPECT_EQ(parse_ok("#top", &opaque).href(), "mailto:someone@example.com?subject=hi#top");
    EXPECT_FALSE(Url::parse("other", &opaque).has_value());

    const Url drive = parse_ok("file:///C:/dir/file");
    EXPECT_EQ(parse_ok("/x", &drive).href(), "file:///C:/x");
    EXPECT_EQ(parse_ok("../../..", &drive).href(), "file:///C:/");
}

// Everything the conformance data parses must parse again from its href to
// the same href and origin.
TEST(UrlApi, SerializationsRoundTrip) {
    auto data = testing::load_json(testing::testdata_dir() / "urltestdata.json");
    ASSERT_TRUE(data.has_value()) << data.error().message;
    int checked = 0;
    for (const auto& test : *data) {
        if (!test.is_object() || test.value("failure", false)) continue;
        std::optional<Url> base;
        if (test["base"].is_string()) base = parse_ok(test["base"].get<std::string>());
        const Url url = parse_ok(test["input"].get<std::string>(), base ? &*base : nullptr);
        const auto again = Url::parse(url.href());
        ASSERT_TRUE(again.has_value()) << url.href();
        EXPECT_EQ(again->href(), url.href());
        EXPECT_EQ(again->origin_ascii(), url.origin_ascii()) << url.href();
        ++checked;
    }
    EXPECT_GT(checked, 600);
}

TEST(UrlApi, ParsesConcurrently) {
    const std::vector<std::string> inputs = {
        "http://bücher.de/a/../b?c#d",
        "https://[::1]:8443/",
        "file:///C|/x",
        "http://0x7f.1/",
        "sc://h/p",
        "http://\xFF/",
    };
    std::vector<std::string> expected;
    for (const auto& input : inputs) {
        const auto url = Url::parse(input);
        expected.push_back(url ? std::string(url->href()) : "failure");
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    const auto url = Url::parse(inputs[i]);
                    if ((url ? std::string(url->href()) : "failure") != expected[i]) ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(UrlApi, AllocationsDoNotGrowWithTheInput) {
    const std::string long_part(20000, 'a');
    const std::string input = "https://user:" + long_part + "@example.com/" + long_part + "/ é?" +
                              long_part + " <#" + long_part + "`";
    const std::string base_text = "https://example.com/" + long_part + "/x";
    const Url base = parse_ok(base_text);
    // The first parse on this thread sizes the reusable scratch buffers.
    ASSERT_TRUE(Url::parse(input).has_value());
    ASSERT_TRUE(Url::parse(long_part, &base).has_value());

    const long before = g_allocations.load();
    const auto url = Url::parse(input);
    const auto relative = Url::parse(long_part, &base);
    const long used = g_allocations.load() - before;
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(relative.has_value());
    EXPECT_LE(used, 2) << "one buffer per parsed URL";
}

}  // namespace
}  // namespace velto::url
