// The release query against a real HTTPS update service on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service_fixture.h"
#include "updates/service/manifest.h"

namespace velto::updates::service::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Selects the checks in each test loop and which alternative of VersionOrError they read. Release
// is a successful result holding a value, NoRelease a successful result holding none, and Error a
// failed result.
enum class Expect { Release, NoRelease, Error };

// The release's version, or the kind of the query's error.
using VersionOrError = std::variant<std::string, UpdateServiceError>;

class ServiceQuery : public ServiceTest {};

// What one endpoint does: answer from its route, or refuse connections.
struct Endpoint {
    json answer;  // null: nothing listens there
};

// Takes the answer by value, so the manifest shared by several cases stays as it was; the pad
// count is one more key in the copy.
json padded(json answer, int pad) {
    answer["pad"] = pad;
    return answer;
}

// Sets a switch such as "hang" or "truncate" on a copy of the answer. Calls can be nested, as
// with(padded(valid, 4096), "truncate") does.
json with(json answer, const char* key) {
    answer[key] = true;
    return answer;
}

struct FallThroughCase {
    const char* name;
    // The position in this list becomes the number in the path: the second entry is served as
    // /endpoint/1.
    std::vector<Endpoint> endpoints;
    Expect expect;
    // Has to hold the alternative that `expect` calls for, a string for Release and an error kind
    // for Error, because std::get throws on the other one. NoRelease rows never read it.
    VersionOrError detail;
    // In order of arrival. A refused endpoint is missing here even though it was tried, since its
    // connection goes to another port and never reaches the service's log.
    std::vector<int> asked;  // the endpoints that saw a request
};

// All answering endpoints of a case are paths on one server, so a single log shows both the order
// of the requests and where the query stopped.
TEST_F(ServiceQuery, EndpointsAreAskedInTurnUntilOneAnswers) {
    const json valid = answer(200, flat_manifest("0.4.0"));
    const json without_signature =
        answer(200, R"({"version":"0.4.0","url":"https://updates.invalid/p"})");
    const json without_url = answer(200, R"({"version":"0.4.0","signature":"c2ln"})");
    // The rows fix two rules. A refusal, a timeout, an unsuccessful status or a manifest lacking a
    // field moves the query on, while a 204, a body that is not JSON, an oversized one or one cut
    // short ends it. When no endpoint is left, the latest refusal or bad manifest is the error
    // reported; a 404 does not replace it, and NoManifest appears when there were only
    // unsuccessful statuses.
    const std::vector<FallThroughCase> cases = {
        {"refused, then a manifest", {{nullptr}, {valid}}, Expect::Release, "0.4.0", {1}},
        {"500, then 204", {{answer(500)}, {answer(204)}}, Expect::NoRelease, "", {0, 1}},
        {"204 ends the query", {{answer(204)}, {valid}}, Expect::NoRelease, "", {0}},
        {"not JSON ends the query",
         {{answer(200, "<html>busy</html>")}, {valid}},
         Expect::Error,
         UpdateServiceError::NotJson,
         {0}},
        {"a manifest without signature, then one",
         {{without_signature}, {valid}},
         Expect::Release,
         "0.4.0",
         {0, 1}},
        {"a bad manifest's error outlives a 404",
         {{without_signature}, {answer(404)}},
         Expect::Error,
         UpdateServiceError::BadManifest,
         {0, 1}},
        {"two bad manifests",
         {{without_signature}, {without_url}},
         Expect::Error,
         UpdateServiceError::BadManifest,
         {0, 1}},
        {"a refused connection's error replaces a bad manifest's",
         {{without_signature}, {nullptr}},
         Expect::Error,
         UpdateServiceError::Transport,
         {0}},
        {"a bad manifest's error replaces a refused connection's",
         {{nullptr}, {without_url}},
         Expect::Error,
         UpdateServiceError::BadManifest,
         {1}},
        {"only unsuccessful statuses",
         {{answer(404)}, {answer(503)}},
         Expect::Error,
         UpdateServiceError::NoManifest,
         {0, 1}},
        {"a refused connection's error outlives a 404",
         {{nullptr}, {answer(404)}},
         Expect::Error,
         UpdateServiceError::Transport,
         {1}},
        {"no answer within the timeout, then a manifest",
         {{with(valid, "hang")}, {valid}},
         Expect::Release,
         "0.4.0",
         {0, 1}},
        {"an oversized manifest ends the query",
         {{padded(valid, 1 << 20)}, {valid}},
         Expect::Error,
         UpdateServiceError::TooLarge,
         {0}},
        {"a body cut short ends the query",
         {{with(padded(valid, 4096), "truncate")}, {valid}},
         Expect::Error,
         UpdateServiceError::Transport,
         {0}},
    };

    for (const FallThroughCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Built afresh for each case, so that no path answers with what an earlier case put there.
        json routes = json::object();
        std::vector<std::string> endpoints;
        for (std::size_t i = 0; i < test.endpoints.size(); ++i) {
            const std::string path = "/endpoint/" + std::to_string(i);
            if (test.endpoints[i].answer.is_null()) {
                // Each call gives a different port, which stays reserved until the test program
                // ends.
                endpoints.push_back("https://127.0.0.1:" + std::to_string(closed_port()) + path);
            } else {
                // The same string serves as route key and URL path, and is what the log check
                // below compares with.
                routes[path] = test.endpoints[i].answer;
                endpoints.push_back(https().url(path));
            }
        }
        https().set_routes(routes);
        // The server outlives the case, so without this the targets of earlier cases would be
        // counted in this one.
        https().clear_log();
        ServiceSettings settings = settings_for(endpoints);
        // The "hang" case waits this long before its second endpoint is tried, so a larger value
        // slows the whole test by as much.
        settings.request.timeout = 2s;

        const auto result = check_for_update(settings);

        switch (test.expect) {
            case Expect::Release:
                // ASSERT rather than EXPECT, because the next lines dereference the result. A
                // failure here leaves the whole test, and the remaining cases do not run.
                ASSERT_TRUE(result) << result.error().message;
                ASSERT_TRUE(result->has_value());
                EXPECT_EQ((*result)->version_text, std::get<std::string>(test.detail));
                break;
            case Expect::NoRelease:
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_FALSE(result->has_value());
                break;
            case Expect::Error:
                ASSERT_FALSE(result);
                EXPECT_TRUE(result.error().is(std::get<UpdateServiceError>(test.detail)))
                    << result.error().message;
                break;
        }
        std::vector<std::string> asked;
        for (const int index : test.asked) asked.push_back("/endpoint/" + std::to_string(index));
        // Comparing whole lists also catches a request sent twice or one sent after the query
        // should have ended. For {0, 1} the log must read /endpoint/0, /endpoint/1 and nothing
        // more.
        EXPECT_EQ(https().targets(), asked);
    }
}

// The URL the service sees, and the headers, for templated endpoints as
// the configuration gives them.
TEST_F(ServiceQuery, TemplatedEndpointsAreFilledInAndSentWithTheirHeaders) {
    struct Case {
        const char* name;
        // With nullopt the {{target}} placeholder is expected to become "linux"; a given value
        // replaces it as it stands.
        std::optional<std::string> target;
        std::string bundle_type;
        std::string current_version;
        std::vector<Header> headers;
        // Path and query as they arrive at the service, still percent-encoded.
        std::string expected_target;
        // The complete list of Accept values, so a default sent next to the caller's own would
        // fail the case.
        std::vector<std::string> expected_accept;
    };
    // The plus sign of "0.3.6+1" has to arrive as %2B in the path and in the query alike. The last
    // row writes "accept" in lower case to show that the default application/json gives way
    // whatever the case of the name.
    const std::vector<Case> cases = {
        {"defaults, build metadata encoded",
         std::nullopt,
         "appimage",
         "0.3.6+1",
         {},
         "/t/linux/x86_64/0.3.6%2B1/appimage?v=0.3.6%2B1&t=linux&a=x86_64&b=appimage",
         {"application/json"}},
        {"a target and a Debian package",
         "ubuntu",
         "deb",
         "1.2.3-beta.1",
         {{"X-Channel", "beta"}},
         "/t/ubuntu/x86_64/1.2.3-beta.1/deb?v=1.2.3-beta.1&t=ubuntu&a=x86_64&b=deb",
         {"application/json"}},
        {"an Accept header of the caller's own",
         std::nullopt,
         "rpm",
         "0.3.6",
         {{"accept", "text/x-manifest"}},
         "/t/linux/x86_64/0.3.6/rpm?v=0.3.6&t=linux&a=x86_64&b=rpm",
         {"text/x-manifest"}},
    };
    // Braces in the path are percent-encoded when the configuration is
    // read, those in the query are not: both forms must be filled in.
    const std::string endpoint = https().url(
        "/t/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"
        "?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}");
    // Goes through the configuration reader instead of filling the settings by hand, because the
    // reader is what encodes the braces in the path.
    auto updater = read_updater_settings(json{{"endpoints", {endpoint}}, {"pubkey", ""}});
    ASSERT_TRUE(updater) << updater.error().message;
    // Guards the premise of the test: if the reader stopped encoding the braces, the cases below
    // would pass without trying the encoded form.
    ASSERT_NE(updater->endpoints[0].find("%7B%7Btarget%7D%7D"), std::string::npos);

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The route exists under the expected target alone, and its 204 makes a correct query end
        // in success without a release.
        https().set_routes({{test.expected_target, answer(204)}});
        https().clear_log();
        ServiceSettings settings = settings_for({});
        // Replaces the updater part that settings_for({}) made from an empty list, so it has to
        // come after that call.
        settings.updater = *updater;
        settings.target = test.target;
        settings.bundle_type = test.bundle_type;
        settings.current_version = SemVer::parse(test.current_version).value();
        settings.request.headers = test.headers;

        const auto result = check_for_update(settings);
        // Fetched before the result is checked, so that a failure message can show the request
        // that was really sent.
        const auto requests = https().requests();
        ASSERT_TRUE(result) << result.error().message << " "
                            << (requests.empty() ? "" : requests[0].dump());
        EXPECT_FALSE(result->has_value());

        // Has to stop the test on failure, since the checks below index requests[0].
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["target"], test.expected_target);
        EXPECT_EQ(header_values(requests[0], "Accept"), test.expected_accept);
        EXPECT_EQ(
            header_values(requests[0], "User-Agent"),
            std::vector<std::string>{std::string("velto-studio-updater/") + VELTO_PROJECT_VERSION});
        // header_values ignores case, so "accept" finds the header however it was sent. Comparing
        // with a list of one value also rules out duplicates.
        for (const Header& header : test.headers) {
            EXPECT_EQ(header_values(requests[0], header.name),
                      std::vector<std::string>{header.value});
        }
    }
}

// Manifests in both forms, the platform keys and the version order, as the
// service delivers them.
TEST_F(ServiceQuery, ManifestFormsPlatformKeysAndVersions) {
    // The three entries differ in their URL, which is how a case tells which platform key was
    // chosen.
    const json appimage = {{"url", "https://updates.invalid/velto.AppImage"},
                           {"signature", "YXBwaW1hZ2U="}};
    const json generic = {{"url", "https://updates.invalid/velto.tar.gz"},
                          {"signature", "Z2VuZXJpYw=="}};
    const json other = {{"url", "https://updates.invalid/velto.msi"}, {"signature", "b3RoZXI="}};
    // Leaves out a top-level url and signature, so whatever a case finds must come from the
    // platform entry.
    const auto map_manifest = [](const std::string& version, json platforms) {
        return json{{"version", version}, {"platforms", std::move(platforms)}}.dump();
    };
    // The defaults let a row stop early: NoRelease rows end at `expect`, and rows without a `url`
    // skip the check of the download address.
    struct Case {
        const char* name;
        std::string manifest;
        std::string current_version = "0.3.6";
        std::optional<std::string> target = std::nullopt;
        std::string bundle_type = "appimage";
        Expect expect = Expect::Release;
        VersionOrError version_or_error = "";
        std::string url = "";
    };
    // Together the version rows fix the order 0.3.6-rc.1 < 0.3.6 < 0.3.6+1 < 0.3.6+2, so build
    // metadata counts here, although Semantic Versioning ignores it for precedence. The row with
    // only linux-aarch64 offers the running version 0.3.6 and still expects NoPlatform, so a
    // missing platform must be reported even when there is nothing newer.
    const std::vector<Case> cases = {
        {"flat, newer",
         flat_manifest("0.4.0"),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "0.4.0",
         "https://updates.invalid/velto.AppImage"},
        {"leading v characters",
         flat_manifest("vv0.4.0"),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "0.4.0"},
        {"equal", flat_manifest("v0.3.6"), "0.3.6", {}, "appimage", Expect::NoRelease},
        {"older", flat_manifest("0.3.5"), "0.3.6", {}, "appimage", Expect::NoRelease},
        {"pre-release of the running version",
         flat_manifest("0.3.6-rc.1"),
         "0.3.6",
         {},
         "appimage",
         Expect::NoRelease},
        {"running a pre-release",
         flat_manifest("0.3.6"),
         "0.3.6-rc.1",
         {},
         "appimage",
         Expect::Release,
         "0.3.6"},
        {"build metadata orders above none",
         flat_manifest("0.3.6+1"),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "0.3.6+1"},
        {"a later build",
         flat_manifest("0.3.6+2"),
         "0.3.6+1",
         {},
         "appimage",
         Expect::Release,
         "0.3.6+2"},
        {"the same build", flat_manifest("0.3.6+1"), "0.3.6+1", {}, "appimage", Expect::NoRelease},
        {"no build below a build",
         flat_manifest("0.3.6"),
         "0.3.6+1",
         {},
         "appimage",
         Expect::NoRelease},
        {"map: the package type's key first",
         map_manifest("0.4.0", {{"linux-x86_64", generic}, {"linux-x86_64-appimage", appimage}}),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "0.4.0",
         "https://updates.invalid/velto.AppImage"},
        {"map: the architecture's key alone",
         map_manifest("0.4.0", {{"linux-x86_64", generic}}),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "0.4.0",
         "https://updates.invalid/velto.tar.gz"},
        {"map: another architecture only, not newer",
         map_manifest("0.3.6", {{"linux-aarch64", generic}}),
         "0.3.6",
         {},
         "appimage",
         Expect::Error,
         UpdateServiceError::NoPlatform},
        {"map: an unknown package type has no key of its own",
         map_manifest("0.4.0", {{"linux-x86_64-unknown", appimage}}),
         "0.3.6",
         {},
         "unknown",
         Expect::Error,
         UpdateServiceError::NoPlatform},
        {"map: a target is the only key tried",
         map_manifest("0.4.0", {{"linux-x86_64-appimage", appimage}, {"windows-x86_64", other}}),
         "0.3.6", "windows-x86_64", "appimage", Expect::Release, "0.4.0",
         "https://updates.invalid/velto.msi"},
        {"map: a target without an entry",
         map_manifest("0.4.0", {{"linux-x86_64-appimage", appimage}}), "0.3.6", "windows-x86_64",
         "appimage", Expect::Error, UpdateServiceError::NoPlatform},
        {"flat serves any target", flat_manifest("0.4.0"), "0.3.6", "windows-x86_64", "appimage",
         Expect::Release, "0.4.0"},
        {"map form needs no top-level url",
         map_manifest("1.0.0", {{"linux-x86_64", generic}}),
         "0.3.6",
         {},
         "appimage",
         Expect::Release,
         "1.0.0"},
        {"a date that is not RFC 3339",
         R"({"version":"0.4.0","url":"https://u.invalid/p","signature":"c2ln","pub_date":"yesterday"})",
         "0.3.6",
         {},
         "appimage",
         Expect::Error,
         UpdateServiceError::BadManifest},
    };

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The log is not cleared in this loop because no check here looks at the requests.
        https().set_routes({{"/manifest", answer(200, test.manifest)}});
        ServiceSettings settings = settings_for({https().url("/manifest")});
        settings.current_version = SemVer::parse(test.current_version).value();
        settings.target = test.target;
        settings.bundle_type = test.bundle_type;

        const auto result = check_for_update(settings);

        if (test.expect == Expect::Error) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().is(std::get<UpdateServiceError>(test.version_or_error)))
                << result.error().message;
            // A failed result has no value, and everything below reads one.
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        // Covers Release and NoRelease in one comparison; the next line then leaves the NoRelease
        // rows, whose version is blank.
        ASSERT_EQ(result->has_value(), test.expect == Expect::Release);
        if (!result->has_value()) continue;
        const Release& release = **result;
        const auto& version = std::get<std::string>(test.version_or_error);
        EXPECT_EQ(release.version_text, version);
        // The text and the parsed version must agree: for "vv0.4.0" both are expected to give
        // "0.4.0", without the leading letters.
        EXPECT_EQ(release.version.to_string(), version);
        if (!test.url.empty()) {
            EXPECT_EQ(release.download_url.href(), test.url);
        }
    }
}

// The version comes from "name" here, as the manifest has no "version" key, and it loses its
// leading v just the same.
TEST_F(ServiceQuery, ReleaseCarriesNotesDateAndSignatureUnchanged) {
    // The values are chosen to show any rewriting: a line break inside the notes, a leap second
    // with a fraction and an offset in the date, and a newline at the end of the signature.
    const json manifest = {
        {"name", "v1.0.0"},
        {"notes", "Faster start.\nFewer crashes."},
        {"pub_date", "2024-02-29T23:59:60.5+01:00"},
        {"platforms",
         {{"linux-x86_64-appimage",
           {{"url", "https://updates.invalid/1.0.0/velto.AppImage"}, {"signature", "c2ln\n"}}}}},
        {"url", 42},  // not read in map form
    };
    https().set_routes({{"/manifest", answer(200, manifest.dump())}});
    const auto result = check_for_update(settings_for({https().url("/manifest")}));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version_text, "1.0.0");
    EXPECT_EQ((*result)->notes, "Faster start.\nFewer crashes.");
    // Compared as text, so a date that was parsed and printed again, for instance in UTC, would
    // fail.
    EXPECT_EQ((*result)->pub_date, "2024-02-29T23:59:60.5+01:00");
    EXPECT_EQ((*result)->signature, "c2ln\n");
    EXPECT_EQ((*result)->download_url.href(), "https://updates.invalid/1.0.0/velto.AppImage");
}

}  // namespace
}  // namespace velto::updates::service::test
