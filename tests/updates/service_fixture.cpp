/*
 * Keeps one set of keys and HTTP servers alive for a test suite and resets it around each test.
 * g_world is the shared state: SetUpTestSuite creates it, the accessors read it without a null
 * check, and TearDownTestSuite deletes it, so the accessors work only between those two. SetUp
 * points the environment at the test authority and empties the routes and logs of the servers made
 * so far. The other servers are added by lazily() on first use and then stay until the suite ends.
 */
#include "service_fixture.h"

#include <optional>

namespace velto::updates::service::test {
namespace {

// Member order matters: pki is built from dir, and https from both. Destruction runs in reverse,
// so the servers go before the directory they were given.
struct World {
    TempDir dir;
    TestPki pki = make_test_pki(dir.path());
    ServiceServer https{dir.path() / "https", pki.trusted};
    std::unique_ptr<ServiceServer> plain;
    std::unique_ptr<ServiceServer> wrong_name;
    std::unique_ptr<ServiceServer> self_signed;
};

World* g_world = nullptr;

// Takes the owning pointer by reference so that a new server is stored in g_world and later calls
// find it. The name becomes its directory and must differ between servers.
const ServiceServer& lazily(std::unique_ptr<ServiceServer>& server, const char* name,
                            const KeyPair& certificate) {
    if (!server) server = std::make_unique<ServiceServer>(g_world->dir.path() / name, certificate);
    return *server;
}

}  // namespace

void ServiceTest::SetUpTestSuite() {
    if (!g_world) g_world = new World();
}

void ServiceTest::TearDownTestSuite() {
    delete g_world;
    // Without this reset the next suite's SetUpTestSuite would skip creation and use a deleted
    // object.
    g_world = nullptr;
}

void ServiceTest::SetUp() {
    m_environment.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", pki().authority.c_str()));
    // The proxy names and REQUEST_METHOD can steer proxy discovery, so values from the developer's
    // shell could change a test's outcome.
    for (const char* name :
         {"SSL_CERT_DIR", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
          "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
        m_environment.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    // Each test starts with servers that answer nothing and have seen nothing.
    for (const ServiceServer* server : {&g_world->https, g_world->plain.get(),
                                        g_world->wrong_name.get(), g_world->self_signed.get()}) {
        // Servers that no test has asked for yet are null here.
        if (!server) continue;
        server->set_routes(nlohmann::json::object());
        server->clear_log();
    }
}

void ServiceTest::TearDown() {
    // Destroys the environment guards after each test. Their names are distinct, so the order of
    // destruction does not matter.
    m_environment.clear();
}

const TestPki& ServiceTest::pki() {
    return g_world->pki;
}
const std::filesystem::path& ServiceTest::scratch() {
    return g_world->dir.path();
}
const ServiceServer& ServiceTest::https() {
    return g_world->https;
}
const ServiceServer& ServiceTest::plain() {
    return lazily(g_world->plain, "plain", KeyPair{});
}
const ServiceServer& ServiceTest::wrong_name() {
    return lazily(g_world->wrong_name, "wrong-name", g_world->pki.wrong_name);
}
const ServiceServer& ServiceTest::self_signed() {
    return lazily(g_world->self_signed, "self-signed", g_world->pki.self_signed);
}

ServiceSettings ServiceTest::settings_for(std::vector<std::string> endpoints) {
    ServiceSettings settings;
    settings.updater.endpoints = std::move(endpoints);
    settings.current_version = SemVer(0, 3, 6);
    settings.arch = "x86_64";
    settings.bundle_type = "appimage";
    return settings;
}

std::string flat_manifest(const std::string& version, const std::string& url,
                          const std::string& signature) {
    return nlohmann::json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
}

}  // namespace velto::updates::service::test
