// The package download against a real HTTPS update service on 127.0.0.1.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"
#include "updates/service/content_range.h"

namespace velto::updates::service::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Just the URL varies between callers. These tests compare delivered bytes and error kinds, so the
// version and signature are fixed fillers that no assertion here looks at.
Release release_at(const std::string& url) {
    Release release;
    release.version = SemVer(0, 4, 0);
    release.version_text = "0.4.0";
    release.download_url = url::Url::parse(url).value();
    release.signature = "c2ln";
    return release;
}

// Every byte value, many times over, so that no text handling can pass.
std::string binary_package(std::size_t size) {
    std::string bytes(size, '\0');
    // 131 is odd, so i * 131 runs through all 256 byte values before it repeats, and i / 256
    // shifts each following block by one so that neighbouring blocks differ. For example, i = 2
    // gives 262 & 0xFF = 6, i = 256 gives 0 + 1 = 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    return bytes;
}

// The route table is JSON, whose strings cannot carry arbitrary bytes, so the body travels as
// Base64. The returned object copies the text before g_autofree releases the GLib buffer.
json binary_answer(const std::string& bytes) {
    g_autofree char* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return {{"status", 200}, {"body_base64", encoded}};
}

class ServiceDownload : public ServiceTest {};

// 64 MiB, far above every body served to a sink of this size, so the sink's limit cannot be what
// makes such a download fail.
constexpr std::size_t k_any_size = std::size_t{64} << 20;

TEST_F(ServiceDownload, DownloadDeliversEveryByteToItsSink) {
    // The odd 17 bytes make the length, 3145745, no multiple of a power-of-two buffer, so the last
    // piece to arrive is a short one.
    const std::string bytes = binary_package(3 * 1024 * 1024 + 17);
    https().set_routes({{"/velto.AppImage", binary_answer(bytes)}, {"/empty", answer(200)}});

    TextSink package(k_any_size);
    // The endpoint list is empty because a download takes its address from the release alone.
    const auto downloaded =
        download(release_at(https().url("/velto.AppImage")), settings_for({}), package);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(package.text().size(), bytes.size());
    // A plain boolean check, since EXPECT_EQ would print megabytes of binary data on a mismatch.
    // The size check above gives the readable hint.
    EXPECT_TRUE(package.text() == bytes);

    // Read before the second download, so the log must hold exactly one request. The ASSERT
    // protects the requests[0] accesses that follow.
    const auto requests = https().requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing with a one-element list also demands that the header was sent only once.
    EXPECT_EQ(header_values(requests[0], "Accept"),
              std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(
        header_values(requests[0], "User-Agent"),
        std::vector<std::string>{std::string("velto-studio-updater/") + VELTO_PROJECT_VERSION});

    // A 200 answer without a body counts as a successful download of zero bytes, not as a failure.
    TextSink empty(k_any_size);
    const auto nothing = download(release_at(https().url("/empty")), settings_for({}), empty);
    ASSERT_TRUE(nothing) << nothing.error().message;
    EXPECT_EQ(empty.text().size(), 0u);
}

TEST_F(ServiceDownload, DownloadFailures) {
    json hang = answer(200);
    hang["hang"] = true;
    json cut = binary_answer(binary_package(3000));
    cut["truncate"] = true;
    // The sizes are chosen around the 4000-byte sink below: /large has 4096 bytes and overruns it
    // by 96, while /cut announces a 3000-byte body that would fit, so its failure can only come
    // from the broken transfer. /odd uses a code without a standard phrase to show that it is
    // still reported as an HTTP status.
    https().set_routes({{"/missing", answer(404, "gone fishing")},
                        {"/busy", answer(503)},
                        {"/odd", answer(599)},
                        {"/large", binary_answer(binary_package(4096))},
                        {"/hang", hang},
                        {"/cut", cut}});
    struct Case {
        const char* path;
        UpdateServiceError kind;
    };
    const std::vector<Case> cases = {
        {"/missing", UpdateServiceError::HttpStatus}, {"/busy", UpdateServiceError::HttpStatus},
        {"/odd", UpdateServiceError::HttpStatus},     {"/large", UpdateServiceError::TooLarge},
        {"/hang", UpdateServiceError::Timeout},       {"/cut", UpdateServiceError::Transport},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        ServiceSettings settings = settings_for({});
        // Bounds the wait for /hang, which would otherwise last as long as the default timeout.
        settings.request.timeout = 2s;
        TextSink package(4000);
        const auto downloaded = download(release_at(https().url(test.path)), settings, package);
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(downloaded.error().is(test.kind)) << downloaded.error().message;
    }
}

TEST_F(ServiceDownload, PlainHttpPackagesNeedTheDangerousSetting) {
    plain().set_routes({{"/velto.AppImage", answer(200, "plain package")}});
    // Empties the log so that the targets() check below sees nothing but what download() sends.
    plain().clear_log();
    ServiceSettings settings = settings_for({});
    const Release release = release_at(plain().url("/velto.AppImage"));

    TextSink refused_package(k_any_size);
    const auto refused = download(release, settings, refused_package);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(UpdateServiceError::InsecureDownload));
    // An empty log shows that the refusal came before any request went out, not after the answer
    // was read.
    EXPECT_TRUE(plain().targets().empty());

    // The release and server stay the same, so this flag alone turns the refusal into a success.
    settings.updater.dangerous_insecure_transport_protocol = true;
    TextSink package(k_any_size);
    const auto allowed = download(release, settings, package);
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_EQ(package.text(), "plain package");
}

// A resumed download trusts a partial answer only as far as its
// Content-Range reads as one satisfied range.
TEST(ContentRange, ReadsOneSatisfiedByteRangeAndNothingElse) {
    struct Case {
        const char* value;
        std::optional<ContentRange> range;
    };
    const auto range = [](std::uint64_t first, std::uint64_t last,
                          std::optional<std::uint64_t> total) {
        return std::optional(ContentRange{first, last, total});
    };
    // Positions count from 0 and the last one is included, so 40000-131071 of 131072 is the tail
    // of a file, and 5-10/10 is refused because 10 bytes end at position 9. A total of * reads as
    // unknown. The largest accepted total is 18446744073709551615, the 64-bit maximum; one more
    // must be refused rather than wrap to 0. Blanks around the value are tolerated, but a second
    // range, trailing text or a capital B is not.
    for (const Case& c : {
             Case{"bytes 40000-131071/131072", range(40000, 131071, 131072)},
             Case{" bytes  0-0/1\t", range(0, 0, 1)},
             Case{"bytes 5-9/*", range(5, 9, std::nullopt)},
             Case{"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
                  range(18446744073709551614U, 18446744073709551614U, 18446744073709551615U)},
             Case{"bytes 5-10/10", std::nullopt},
             Case{"bytes 9-5/10", std::nullopt},
             Case{"bytes 0-1/18446744073709551616", std::nullopt},
             Case{"bytes */10", std::nullopt},
             Case{"bytes=0-9/10", std::nullopt},
             Case{"bytes 0-9/10, 0-9/10", std::nullopt},
             Case{"bytes -1-9/10", std::nullopt},
             Case{"bytes 0-9/10x", std::nullopt},
             Case{"Bytes 0-9/10", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.value);
        const auto read = parse_content_range(c.value);
        ASSERT_EQ(read.has_value(), c.range.has_value());
        // The ASSERT above has shown that both sides agree, so a refused value has no fields left
        // to compare.
        if (!read) continue;
        EXPECT_EQ(read->first, c.range->first);
        EXPECT_EQ(read->last, c.range->last);
        EXPECT_EQ(read->total, c.range->total);
    }
}

}  // namespace
}  // namespace velto::updates::service::test
