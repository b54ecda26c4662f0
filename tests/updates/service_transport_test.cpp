// Transport rules of the update service client against real servers on
// 127.0.0.1: plain HTTP, redirects, certificate checks and where the
// authorities come from, and proxies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_fixture.h"
#include "updates/service/http_get.h"

namespace velto::updates::service::test {
namespace {

using nlohmann::json;

// Adds nothing to ServiceTest. It gives these tests a suite of their own, while the servers,
// settings_for, pki() and scratch() come from the base.
class ServiceTransport : public ServiceTest {};

TEST_F(ServiceTransport, PlainHttpEndpointsNeedTheDangerousSetting) {
    plain().set_routes({{"/manifest", answer(200, flat_manifest("0.4.0"))}});
    plain().clear_log();
    // The acceptable HTTPS endpoint comes first and the plain one second, so the refusal has to
    // come from a look at the whole list and not from reaching the second entry.
    ServiceSettings settings = settings_for({https().url("/none"), plain().url("/manifest")});

    const auto refused = check_for_update(settings);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(UpdateServiceError::InsecureEndpoint))
        << refused.error().message;
    // Not even the HTTPS endpoint was asked: one plain HTTP endpoint refuses the query before any
    // request goes out.
    EXPECT_TRUE(https().targets().empty());
    EXPECT_TRUE(plain().targets().empty());

    // The same list again. This test gives the HTTPS server no route for /none, so the query has
    // to move on to the plain endpoint to find a release.
    settings.updater.dangerous_insecure_transport_protocol = true;
    const auto allowed = check_for_update(settings);
    ASSERT_TRUE(allowed) << allowed.error().message;
    ASSERT_TRUE(allowed->has_value());
    EXPECT_EQ(plain().targets(), std::vector<std::string>{"/manifest"});
}

TEST_F(ServiceTransport, RedirectsAreFollowedButNeverToPlainHttp) {
    plain().set_routes({{"/manifest", answer(200, flat_manifest("0.4.0"))}});
    // The relative Location resolves against the server that sent it, so this redirect stays on
    // HTTPS. The one below names the plain server in full and so changes the scheme.
    json to_https = answer(302);
    to_https["headers"] = {{"Location", "/manifest"}};
    json to_http = answer(302);
    to_http["headers"] = {{"Location", plain().url("/manifest")}};
    // The two manifests differ in version, so the version tells which server answered: 0.5.0 is
    // served over HTTPS, 0.4.0 over plain HTTP.
    https().set_routes({{"/moved", to_https},
                        {"/manifest", answer(200, flat_manifest("0.5.0"))},
                        {"/downgrade", to_http}});

    const auto followed = check_for_update(settings_for({https().url("/moved")}));
    ASSERT_TRUE(followed) << followed.error().message;
    ASSERT_TRUE(followed->has_value());
    EXPECT_EQ((*followed)->version_text, "0.5.0");

    plain().clear_log();
    const auto downgraded = check_for_update(settings_for({https().url("/downgrade")}));
    EXPECT_FALSE(downgraded);
    // The failure alone could also come from an answer fetched over plain HTTP and then rejected.
    // The empty log shows that the redirect was not followed at all.
    EXPECT_TRUE(plain().targets().empty());
}

// The dangerous settings each lift one check, for the query as for the
// download.
TEST_F(ServiceTransport, CertificateChecksAndTheirDangerousSettings) {
    // One server with one pair of settings. The server is held by reference and belongs to the
    // fixture; succeeds is the expectation for the query, and where that is true the download must
    // succeed as well.
    struct Case {
        const char* name;
        const ServiceServer& server;
        bool accept_invalid_certs;
        bool accept_invalid_hostnames;
        bool succeeds;
    };
    // The settings do not stand in for each other. Accepting invalid host names lets wrong_name()
    // pass but leaves self_signed() refused, because an unknown authority is another fault than a
    // wrong name.
    const std::vector<Case> cases = {
        {"unknown authority", self_signed(), false, false, false},
        {"unknown authority, invalid certificates accepted", self_signed(), true, false, true},
        {"unknown authority, invalid host names accepted", self_signed(), false, true, false},
        {"wrong host name", wrong_name(), false, false, false},
        {"wrong host name, invalid host names accepted", wrong_name(), false, true, true},
        {"trusted", https(), false, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The manifest points its package at the same server, so the download meets the same
        // certificate as the query did.
        test.server.set_routes(
            {{"/manifest", answer(200, flat_manifest("0.4.0", test.server.url("/package")))},
             {"/package", answer(200, "package bytes")}});
        ServiceSettings settings = settings_for({test.server.url("/manifest")});
        settings.updater.dangerous_accept_invalid_certs = test.accept_invalid_certs;
        settings.updater.dangerous_accept_invalid_hostnames = test.accept_invalid_hostnames;

        const auto result = check_for_update(settings);
        ASSERT_EQ(static_cast<bool>(result), test.succeeds)
            << (result ? "" : result.error().message);
        // A refused case must fail as a TLS error and not as some other transport failure. It has
        // no release to download, so the loop goes on to the next case.
        if (!result) {
            EXPECT_TRUE(result.error().is(UpdateServiceError::Tls)) << result.error().message;
            continue;
        }
        ASSERT_TRUE(result->has_value());
        TextSink package(1 << 20);
        // The download gets the settings the query had, so a lifted check has to be lifted here
        // too.
        const auto downloaded = download(**result, settings, package);
        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(package.text(), "package bytes");
    }
}

// Certificate locations come from SSL_CERT_FILE and SSL_CERT_DIR, which
// the query reads and never writes.
TEST_F(ServiceTransport, CertificateLocationsAreReadFromTheEnvironmentNotWritten) {
    https().set_routes({{"/manifest", answer(200, flat_manifest("0.4.0"))}});
    const ServiceSettings settings = settings_for({https().url("/manifest")});
    const std::filesystem::path hashed = scratch() / "hashed-authorities";
    std::filesystem::create_directories(hashed);
    std::filesystem::copy_file(pki().authority, hashed / "authority.pem",
                               std::filesystem::copy_options::overwrite_existing);
    // OpenSSL finds an authority in a directory by a file name made from the hash of its subject.
    // The copied authority.pem would not be found under its own name; rehash adds the hashed one.
    run_program({VELTO_OPENSSL, "rehash", hashed});

    // A null file or directory means that the variable is unset for the case, and the checks after
    // the query expect it to be unset still.
    struct Case {
        const char* name;
        const char* file;
        const char* directory;
        bool succeeds;
    };
    // The cases keep bare pointers into this string and into hashed, so both must outlive them.
    const std::string authority = pki().authority.string();
    // The middle case has to fail. It shows that the system does not know the test authority, and,
    // coming after a success, that the locations of an earlier query are not kept for the next
    // one.
    const std::vector<Case> cases = {
        {"the file names the test authority", authority.c_str(), nullptr, true},
        {"neither is set: the system's authorities", nullptr, nullptr, false},
        {"the directory holds the test authority", nullptr, hashed.c_str(), true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Both guards need names: an unnamed one would end with its own statement, before the
        // query reads the environment.
        const ScopedEnv file("SSL_CERT_FILE", test.file);
        const ScopedEnv directory("SSL_CERT_DIR", test.directory);

        const auto result = check_for_update(settings);
        EXPECT_EQ(static_cast<bool>(result), test.succeeds)
            << (result ? "" : result.error().message);

        const char* file_after = std::getenv("SSL_CERT_FILE");
        const char* directory_after = std::getenv("SSL_CERT_DIR");
        // As optional strings the values are compared by content and not by pointer, and an unset
        // variable stays distinct from an empty one.
        EXPECT_EQ(file_after ? std::optional<std::string>(file_after) : std::nullopt,
                  test.file ? std::optional<std::string>(test.file) : std::nullopt);
        EXPECT_EQ(directory_after ? std::optional<std::string>(directory_after) : std::nullopt,
                  test.directory ? std::optional<std::string>(test.directory) : std::nullopt);
    }
}

// Systems that keep their authorities elsewhere (Fedora's bundle is not
// where Debian's is) must not be handed a file that does not exist: libcurl
// then keeps its own built-in default.
TEST_F(ServiceTransport, MissingDefaultCertificateLocationsAreNotPassedOn) {
    const std::filesystem::path file = scratch() / "bundle.crt";
    const std::filesystem::path directory = scratch() / "certs";
    std::filesystem::create_directories(directory);
    { std::ofstream(file) << "x"; }
    const std::string missing = (scratch() / "no-such-bundle.crt").string();
    // The last two fields are the expected choice, where an empty string means that no location is
    // handed on. A null file_variable leaves SSL_CERT_FILE unset.
    struct Case {
        const char* name;
        const char* file_variable;
        const char* default_file;
        const char* default_dir;
        std::string file;
        std::string directory;
    };
    // A default has to exist and be of the right kind: the third case swaps file and directory,
    // and both are dropped. A path from the variable is taken as it stands, so the last case
    // yields the missing file together with the default directory.
    const std::vector<Case> cases = {
        {"defaults exist", nullptr, file.c_str(), directory.c_str(), file, directory},
        {"defaults missing", nullptr, missing.c_str(), missing.c_str(), "", ""},
        {"default file is a directory", nullptr, directory.c_str(), file.c_str(), "", ""},
        {"the variable wins, even unchecked", missing.c_str(), file.c_str(), directory.c_str(),
         missing, directory},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const ScopedEnv variable("SSL_CERT_FILE", test.file_variable);
        const auto chosen = certificate_locations(test.default_file, test.default_dir);
        EXPECT_EQ(chosen.file, test.file);
        EXPECT_EQ(chosen.directory, test.directory);
    }
}

// The proxy choices, with the plain server standing in as the proxy. The
// service's host name is never resolved: the proxy gets the whole URL.
TEST_F(ServiceTransport, ProxiesFromSettingsAndEnvironment) {
    // The top-level domain invalid is reserved and never resolves, so an answer for this URL can
    // only have come through the proxy.
    const std::string via_proxy = "http://updates.invalid/manifest";
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    // A client sends a proxy the whole URL and a server just the path. The logged target therefore
    // tells the two ways apart, and each way has a route.
    plain().set_routes({{via_proxy, answer(200, flat_manifest("0.4.0"))},
                        {"/manifest", answer(200, flat_manifest("0.4.1"))}});
    const std::string proxy = plain().url("");
    const std::string direct = plain().url("/manifest");

    struct Case {
        const char* name;
        ProxyMode mode;
        std::string endpoint;
        std::vector<std::pair<const char*, std::string>> environment;
        std::string expected_target;  // empty: the query fails
    };
    // The case with a dead proxy asks for an endpoint that could be reached directly, so its
    // failure shows that there is no fallback to a direct connection. The last two cases reach
    // that same endpoint past the same dead proxy.
    const std::vector<Case> cases = {
        {"a fixed proxy", ProxyMode::Fixed, via_proxy, {}, via_proxy},
        {"upper-case HTTP_PROXY",
         ProxyMode::Environment,
         via_proxy,
         {{"HTTP_PROXY", proxy}},
         via_proxy},
        {"lower-case before upper-case",
         ProxyMode::Environment,
         via_proxy,
         {{"http_proxy", proxy}, {"HTTP_PROXY", dead_proxy}},
         via_proxy},
        {"all_proxy as the fallback",
         ProxyMode::Environment,
         via_proxy,
         {{"all_proxy", proxy}},
         via_proxy},
        {"a dead proxy from the environment",
         ProxyMode::Environment,
         direct,
         {{"HTTP_PROXY", dead_proxy}},
         ""},
        {"no_proxy exempts the host",
         ProxyMode::Environment,
         direct,
         {{"HTTP_PROXY", dead_proxy}, {"NO_PROXY", "127.0.0.1"}},
         "/manifest"},
        {"no proxy ignores the environment",
         ProxyMode::None,
         direct,
         {{"http_proxy", dead_proxy}},
         "/manifest"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The guards are held by pointer, so a growing vector moves pointers and not guards. They
        // keep the variables set until the iteration ends.
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const auto& [name, value] : test.environment) {
            environment.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        }
        plain().clear_log();
        // The endpoints here are plain HTTP and would be refused before any proxy mattered, hence
        // the dangerous setting below.
        ServiceSettings settings = settings_for({test.endpoint});
        settings.updater.dangerous_insecure_transport_protocol = true;
        settings.request.proxy_mode = test.mode;
        // Set for each mode, not just for Fixed. If the other modes used it, the live proxy would
        // log a full URL and those cases would fail.
        settings.request.proxy_url = proxy;

        const auto result = check_for_update(settings);

        if (test.expected_target.empty()) {
            EXPECT_FALSE(result);
            EXPECT_TRUE(plain().targets().empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->has_value());
        EXPECT_EQ(plain().targets(), std::vector<std::string>{test.expected_target});
    }
}

}  // namespace
}  // namespace velto::updates::service::test
