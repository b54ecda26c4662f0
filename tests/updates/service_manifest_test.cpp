// The update service client's pure logic: manifests, dates, version order,
// endpoint templates, settings, proxies and status texts.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "updates/service/endpoint.h"
#include "updates/service/http_status.h"
#include "updates/service/manifest.h"
#include "updates/service/proxy.h"
#include "updates/service/rfc3339.h"
#include "updates/service/settings.h"
#include "updates/service/version_order.h"

namespace velto::updates::service {
namespace {

using nlohmann::json;

// The manifest reader's answers: a version, or the kind of its refusal. A
// version or URL that does not parse is refused with the parser's own kind,
// which is none of the client's.
TEST(ServiceManifest, ReadsBothFormsAndNamesWhatIsWrong) {
    using Kind = std::optional<UpdateServiceError>;
    // Stands for an error that carries some other kind than UpdateServiceError; asking it for that
    // type yields nullopt, which the comparison below expects.
    constexpr Kind k_parser = std::nullopt;
    struct Case {
        const char* text;
        std::string version;  // empty: refused with `kind`
        Kind kind = std::nullopt;
    };
    // The accepted rows show that name may replace version, that leading lower-case v letters are
    // dropped (vvv1.2.3-rc.1+7 becomes 1.2.3-rc.1+7), that unknown keys are ignored, and that null
    // notes or dates count as absent. Giving both version and name is refused even when they
    // agree. A capital V is not stripped and so fails in the version parser. 2023-02-29 is refused
    // because 2023 is no leap year.
    const std::vector<Case> cases = {
        {R"({"version":"1.2.3","url":"https://u.invalid/p","signature":"s"})", "1.2.3"},
        {R"({"name":"vvv1.2.3-rc.1+7","url":"https://u.invalid/p","signature":"s","extra":[1]})",
         "1.2.3-rc.1+7"},
        {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://u.invalid/p","signature":"s"}}})",
         "1.2.3"},
        {R"({"version":"1.2.3","notes":null,"pub_date":null,"url":"https://u.invalid/p","signature":"s"})",
         "1.2.3"},
        {R"({"version":"1.2.3","signature":"s"})", "", UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","url":"https://u.invalid/p"})", "", UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","url":"https://u.invalid/p","signature":"s","pub_date":"2023-02-29T00:00:00Z"})",
         "", UpdateServiceError::BadManifest},
        {R"({"url":"https://u.invalid/p","signature":"s"})", "", UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","name":"1.2.3","url":"https://u.invalid/p","signature":"s"})", "",
         UpdateServiceError::BadManifest},
        {R"({"version":"1.2","url":"https://u.invalid/p","signature":"s"})", "", k_parser},
        {R"({"version":"V1.2.3","url":"https://u.invalid/p","signature":"s"})", "", k_parser},
        {R"({"version":1,"url":"https://u.invalid/p","signature":"s"})", "",
         UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","url":"not a url","signature":"s"})", "", k_parser},
        {R"({"version":"1.2.3","url":"https://u.invalid/p","signature":"s","notes":5})", "",
         UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","platforms":[]})", "", UpdateServiceError::BadManifest},
        {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://u.invalid/p"}}})", "",
         UpdateServiceError::BadManifest},
        {R"(["1.2.3"])", "", UpdateServiceError::BadManifest},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        auto document = parse_json_body(test.text);
        // Every row is well-formed JSON, so a failure here would mean a broken row, and each
        // expected refusal has to come from read_manifest().
        ASSERT_TRUE(document);
        const auto manifest = read_manifest(*document);
        // The expected outcome is derived from the row: a non-empty version means success.
        ASSERT_EQ(static_cast<bool>(manifest), !test.version.empty());
        if (manifest) {
            EXPECT_EQ(manifest->version.to_string(), test.version);
        } else {
            // Compares optionals, so a row marked k_parser also fails if the client's own kind is
            // reported.
            EXPECT_EQ(manifest.error().kind<UpdateServiceError>(), test.kind)
                << manifest.error().message;
        }
    }
}

TEST(ServiceManifest, BodiesThatAreNotJsonOrTooDeep) {
    // One level over the limit, with every bracket closed, so depth is the only reason to refuse
    // it.
    const std::string deep =
        std::string(k_max_json_depth + 1, '[') + std::string(k_max_json_depth + 1, ']');
    // Exactly at the limit, which must still be accepted. Together the two texts pin the boundary
    // to one level.
    const std::string shallow =
        std::string(k_max_json_depth, '[') + std::string(k_max_json_depth, ']');
    // Brackets inside strings do not count.
    const std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
    // Besides truncated and foreign text, a lone 0xFF byte is refused because it is not valid
    // UTF-8, while a leading UTF-8 byte order mark is skipped. The quoted text ends its string
    // with an escaped quote, so a depth scan that took it for the closing quote would lose track
    // of where the string ends.
    for (const auto& [text, ok] :
         std::vector<std::pair<std::string, bool>>{{"", false},
                                                   {"<html>", false},
                                                   {"{\"a\":1", false},
                                                   {"{\"a\":\"\xff\"}", false},
                                                   {deep, false},
                                                   {shallow, true},
                                                   {quoted, true},
                                                   {"\xEF\xBB\xBF{}", true}}) {
        // Shortened because the deep texts would flood the failure message with brackets.
        SCOPED_TRACE(text.substr(0, 20));
        const auto parsed = parse_json_body(text);
        EXPECT_EQ(static_cast<bool>(parsed), ok);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().is(UpdateServiceError::NotJson));
        }
    }
}

TEST(ServiceManifest, DatesFollowRfc3339) {
    // The T and Z may be lower case, and a fraction may have nine digits. The second 60 of a leap
    // second is accepted at 23:59. 2000 is a leap year because it divides by 400, unlike 1900 in
    // the refused list.
    for (const char* valid :
         {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-05-01T12:30:00.123456789+02:00",
          "2024-02-29T23:59:60-23:59", "2000-02-29T00:00:00Z", "0000-01-01T00:00:00Z"}) {
        EXPECT_TRUE(is_rfc3339_date_time(valid)) << valid;
    }
    // Each text breaks one rule: a missing part, a field out of range, a day the month lacks, or a
    // wrong number of digits. Second 60 is refused at 12:30, a decimal point needs at least one
    // digit after it, an offset needs two-digit hours below 24, and even a trailing space spoils
    // the match.
    for (const char* invalid :
         {"", "2024-05-01", "2024-05-01 12:30:00Z", "2024-05-01T12:30Z", "2024-05-01T12:30:00",
          "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z", "1900-02-29T00:00:00Z",
          "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:30:60Z",
          "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+2:00", "2024-05-01T12:30:00+24:00",
          "2024-05-01T12:30:00Z ", "24-05-01T12:30:00Z", "2024-5-01T12:30:00Z"}) {
        EXPECT_FALSE(is_rfc3339_date_time(invalid)) << invalid;
    }
}

TEST(ServiceManifest, PlatformChoiceTakesTheFirstKeyPresent) {
    // The result is dereferenced unchecked, which is fine only because the text is a fixed,
    // well-formed literal.
    auto manifest = read_manifest(*parse_json_body(
        R"({"version":"1.0.0","platforms":{"b":{"url":"https://u.invalid/b","signature":"B"},
                                             "c":{"url":"https://u.invalid/c","signature":"C"}}})"));
    ASSERT_TRUE(manifest);
    // The caller's list sets the preference, not the manifest's order: a is absent, and c is asked
    // for before b, so C wins although b is written first.
    EXPECT_EQ(choose_platform(*manifest, {"a", "c", "b"})->signature, "C");
    const auto none = choose_platform(*manifest, {"a"});
    // With no requested key present there is no fallback to some other platform's package.
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(UpdateServiceError::NoPlatform));
}

// Each row orders strictly below the next.
TEST(ServiceVersionOrder, BuildMetadataOrdersAfterPrecedence) {
    // Build metadata breaks ties only after normal precedence, so 0.3.6-beta+1 still sorts below
    // 0.3.6. Numeric parts compare by value (2 before 10) and come before parts with letters, and
    // a longer list follows its own prefix (1 before 1.0). 01 has the value of 1 but ranks above
    // it, and hence above 1.0 too, yet below 2. The twenty-digit number exceeds 64 bits, so an
    // implementation that converted it to an integer would misplace it.
    const std::vector<std::string> ascending = {"0.3.5",
                                                "0.3.6-alpha",
                                                "0.3.6-alpha.1",
                                                "0.3.6-beta",
                                                "0.3.6-beta+1",
                                                "0.3.6",
                                                "0.3.6+0",
                                                "0.3.6+1",
                                                "0.3.6+1.0",
                                                "0.3.6+01",
                                                "0.3.6+2",
                                                "0.3.6+10",
                                                "0.3.6+99999999999999999999",
                                                "0.3.6+a",
                                                "0.3.6+a.1",
                                                "0.3.6+b",
                                                "0.3.7",
                                                "1.0.0"};
    // Checks all 153 pairs of the 18 versions in both directions, not just neighbours, so an order
    // that is not transitive is caught as well.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        const SemVer left = SemVer::parse(ascending[i]).value();
        // A version must not be newer than itself, or the installed version would be offered as an
        // update.
        EXPECT_FALSE(is_newer(left, left)) << ascending[i];
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            const SemVer right = SemVer::parse(ascending[j]).value();
            EXPECT_TRUE(is_newer(right, left)) << ascending[j] << " after " << ascending[i];
            EXPECT_FALSE(is_newer(left, right)) << ascending[i] << " after " << ascending[j];
        }
    }
}

TEST(ServiceEndpoint, PlaceholdersInBothFormsAndTheEncodedVersion) {
    // A plus sign in a query is commonly read as a space, which would lose the start of the build
    // metadata, so it becomes %2B.
    EXPECT_EQ(encode_version("0.3.6+1"), "0.3.6%2B1");
    EXPECT_EQ(encode_version("1.0.0-rc.1"), "1.0.0-rc.1");
    // Control bytes, 0x7F and each byte of a non-ASCII character are escaped one by one, so the
    // two-byte é turns into %C3%A9. Space, percent, slash and question mark pass through
    // unchanged, so this is no general URL encoder.
    EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa9 %/?b")), "a%01%7F%C3%A9 %/?b");

    // The version is passed in already encoded, and expansion inserts it as it is: the result
    // holds %2B, not %252B.
    const TemplateValues values{"0.3.6%2B1", "linux", "x86_64", "appimage"};
    // A placeholder is recognised with plain braces or with upper-case %7B and %7D, and every
    // occurrence is replaced. Lower-case escapes and blanks inside the braces do not match and
    // stay in the address as written, as does an endpoint without placeholders.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://u.invalid/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
         "%7B%7Bcurrent_version%7D%7D?b={{bundle_type}}",
         "https://u.invalid/linux/x86_64/0.3.6%2B1?b=appimage"},
        {"https://u.invalid/{{target}}-{{target}}/%7B%7Btarget%7D%7D",
         "https://u.invalid/linux-linux/linux"},
        {"https://u.invalid/%7b%7btarget%7d%7d/{{ target }}",
         "https://u.invalid/%7b%7btarget%7d%7d/{{ target }}"},
        {"https://u.invalid/static.json", "https://u.invalid/static.json"},
    };
    for (const auto& [endpoint, expected] : cases)
        EXPECT_EQ(expand_endpoint(endpoint, values), expected);
    // A value holding a placeholder is not expanded again by the same one.
    EXPECT_EQ(expand_endpoint("{{target}}", {"", "{{target}}", "", ""}), "{{target}}");
}

TEST(ServiceSettings, ReadsTheUpdaterEntry) {
    struct Case {
        const char* text;
        bool accepted;
        // The refusal's kind; none: an endpoint that the URL parser refuses.
        std::optional<UpdateServiceError> kind = std::nullopt;
    };
    // A missing endpoint list and an empty one give the same refusal, and one unsuitable scheme
    // rejects the whole list. Each flag has a camel-case and a hyphenated spelling; either works
    // alone, but both for the same setting are refused even though the rest of the entry is valid.
    // The pubkey must be present as a string, though it may be empty. Unknown keys such as windows
    // are ignored.
    const std::vector<Case> cases = {
        {R"({"endpoints":[],"pubkey":""})", false, UpdateServiceError::NoEndpoints},
        {R"({"pubkey":""})", false, UpdateServiceError::NoEndpoints},
        {R"({"endpoints":["http://u.invalid/m"],"pubkey":""})", false,
         UpdateServiceError::InsecureEndpoint},
        {R"({"endpoints":["https://u.invalid/m","ftp://u.invalid/m"],"pubkey":""})", false,
         UpdateServiceError::InsecureEndpoint},
        {R"({"endpoints":["http://u.invalid/m"],"pubkey":"","dangerousInsecureTransportProtocol":true})",
         true},
        {R"({"endpoints":["http://u.invalid/m"],"pubkey":"","dangerous-insecure-transport-protocol":true})",
         true},
        {R"({"endpoints":["https://u.invalid/m"],"pubkey":"","dangerousAcceptInvalidCerts":true,
             "dangerousInsecureTransportProtocol":false,"dangerous-insecure-transport-protocol":true})",
         false, UpdateServiceError::BadSettings},
        {R"({"endpoints":["https://u.invalid/m"],"pubkey":"","dangerousAcceptInvalidCerts":"yes"})",
         false, UpdateServiceError::BadSettings},
        {R"({"endpoints":["https://u.invalid/m"]})", false, UpdateServiceError::BadSettings},
        {R"({"endpoints":["https://u.invalid/m"],"pubkey":null})", false,
         UpdateServiceError::BadSettings},
        {R"({"endpoints":"https://u.invalid/m","pubkey":""})", false,
         UpdateServiceError::BadSettings},
        {R"({"endpoints":["https://"],"pubkey":""})", false, std::nullopt},
        {R"({"endpoints":["https://u.invalid/m"],"pubkey":"a2V5","windows":{"installMode":"passive"},"other":1})",
         true},
        {R"([])", false, UpdateServiceError::BadSettings},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        const auto settings = read_updater_settings(json::parse(test.text));
        if (test.accepted) {
            EXPECT_TRUE(settings) << settings.error().message;
        } else {
            // Must stop the test here, because the next check reads an error that exists only
            // after a refusal.
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error().kind<UpdateServiceError>(), test.kind)
                << settings.error().message;
        }
    }

    // Mixes the two spellings across different settings in one object, which is allowed because no
    // setting is given twice.
    const auto all = read_updater_settings(json::parse(
        R"({"endpoints":["https://u.invalid/{{target}}?v={{current_version}}"],"pubkey":"a2V5",
            "dangerous-accept-invalid-certs":true,"dangerousAcceptInvalidHostnames":true,
            "dangerous-accept-unversioned-signatures":true})"));
    ASSERT_TRUE(all) << all.error().message;
    // Parsing the endpoint percent-encodes braces in the path but leaves those in the query alone.
    // One address can therefore hold both forms, which is why expand_endpoint() has to recognise
    // both.
    EXPECT_EQ(all->endpoints, std::vector<std::string>{
                                  "https://u.invalid/%7B%7Btarget%7D%7D?v={{current_version}}"});
    EXPECT_EQ(all->pubkey, "a2V5");
    EXPECT_TRUE(all->dangerous_accept_invalid_certs);
    EXPECT_TRUE(all->dangerous_accept_invalid_hostnames);
    EXPECT_TRUE(all->dangerous_accept_unversioned_signatures);
    // The one flag the entry leaves out must stay off, so setting the others does not spill over
    // into it.
    EXPECT_FALSE(all->dangerous_insecure_transport_protocol);

    // Signatures must name their version unless the build says otherwise.
    const auto plain =
        read_updater_settings(json::parse(R"({"endpoints":["https://u.invalid/"],"pubkey":""})"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->dangerous_accept_unversioned_signatures);
}

TEST(ServiceSettings, HeadersThatWouldBreakTheRequestAreRefused) {
    // A carriage return and line feed in a value would end the header and start another one, and a
    // NUL could cut it short. Names are stricter than values: an empty value is fine, but an empty
    // name, a blank or a colon inside the name is not. The NUL value is built with an explicit
    // length of 3, since the string would otherwise stop after the a.
    for (const auto& [header, ok] :
         std::vector<std::pair<Header, bool>>{{{"X-Channel", "beta"}, true},
                                              {{"X-Empty", ""}, true},
                                              {{"X-Split", "a\r\nHost: evil.invalid"}, false},
                                              {{"X-Nul", std::string("a\0b", 3)}, false},
                                              {{"Bad Name", "x"}, false},
                                              {{"", "x"}, false},
                                              {{"X-Colon:", "x"}, false}}) {
        RequestSettings settings;
        // One header per run, so that a refusal can be blamed on exactly that header.
        settings.headers = {header};
        const auto valid = validate(settings);
        EXPECT_EQ(static_cast<bool>(valid), ok) << header.name;
        if (!valid) {
            EXPECT_TRUE(valid.error().is(UpdateServiceError::BadSettings));
        }
    }
}

TEST(ServiceProxy, DiscoveryFromTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string scheme;
        std::string proxy;
        std::string no_proxy;
    };
    // The lower-case name is looked up first, an empty value falls through to the next name, and
    // all_proxy serves only when the scheme's own variables give nothing. CGI hands request
    // headers to programs as HTTP_ variables, so a Proxy header would show up as HTTP_PROXY; with
    // REQUEST_METHOD set, that name is therefore skipped. The lower-case http_proxy cannot arise
    // that way and remains in use.
    const std::vector<Case> cases = {
        {"nothing set", {}, "https", "", ""},
        {"lower case first",
         {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
         "https",
         "http://a:1",
         ""},
        {"upper case", {{"HTTPS_PROXY", "http://b:1"}}, "https", "http://b:1", ""},
        {"empty counts as unset",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:1"}},
         "https",
         "http://b:1",
         ""},
        {"the other scheme's proxy is not used", {{"http_proxy", "http://a:1"}}, "https", "", ""},
        {"all_proxy as fallback",
         {{"ALL_PROXY", "socks5://c:1"}, {"no_proxy", "example.org"}},
         "https",
         "socks5://c:1",
         "example.org"},
        {"upper-case HTTP_PROXY",
         {{"HTTP_PROXY", "http://b:1"}, {"NO_PROXY", "*"}},
         "http",
         "http://b:1",
         "*"},
        {"HTTP_PROXY is not trusted under CGI",
         {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
         "http",
         "",
         ""},
        {"http_proxy still is under CGI",
         {{"http_proxy", "http://a:1"}, {"REQUEST_METHOD", "GET"}},
         "http",
         "http://a:1",
         ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Behaves like getenv: null for an unset name, and an empty string for one set to nothing,
        // a difference the third group of cases relies on. The returned pointers stay valid
        // because the map outlives the call and is not changed.
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = test.environment.find(name);
            return found == test.environment.end() ? nullptr : found->second.c_str();
        };
        // The lookup is passed in, so the real process environment, including the proxies of the
        // machine running the tests, has no influence here.
        const ProxyChoice choice = proxy_from_environment(test.scheme, lookup);
        EXPECT_EQ(choice.proxy, test.proxy);
        EXPECT_EQ(choice.no_proxy, test.no_proxy);
    }
}

// Covers the lowest and a high standard code. 299 has no standard phrase, so its text is the bare
// number without a trailing space.
TEST(ServiceHttpStatus, CodesWithTheirStandardPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(100), "100 Continue");
    EXPECT_EQ(status_text(511), "511 Network Authentication Required");
    EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace velto::updates::service
