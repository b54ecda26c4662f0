// Test helpers for the update service client: a certificate authority with
// server certificates made by openssl, and the scripted update service
// (service_server.py) running as a child process on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace velto::updates::service::test {

using TempDir = velto::testing::TempDir;

struct KeyPair {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Certificates made at test time: a test authority, and server
// certificates it issued for 127.0.0.1 and for another name, plus a
// self-signed one for 127.0.0.1 that no authority vouches for.
struct TestPki {
    std::filesystem::path authority;
    KeyPair trusted;
    KeyPair wrong_name;
    KeyPair self_signed;
};
[[nodiscard]] TestPki make_test_pki(const std::filesystem::path& dir);

// Runs a program (argument vector, no shell) to its end; throws when it
// fails.
void run_program(const std::vector<std::string>& arguments);

// Whole files and bytes for fixtures: the file's bytes (empty when it
// cannot be read); `text` written as the whole file, its folder made first.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
std::string base64(const std::string& bytes);
// `size` bytes that no compression shrinks, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// One answer of the scripted service; see service_server.py.
[[nodiscard]] nlohmann::json answer(int status, std::string body = {});

class ServiceServer {
public:
    // HTTPS with `certificate`; plain HTTP when it is empty. Its routes
    // and log are kept in `dir`, which is made if missing.
    ServiceServer(const std::filesystem::path& dir, const KeyPair& certificate);
    ~ServiceServer();
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    // "https://127.0.0.1:<port>" (or "http://...") followed by `path`.
    [[nodiscard]] std::string url(const std::string& path) const;

    // Replaces all answers: request target to answer.
    void set_routes(const nlohmann::json& routes) const;
    // The request targets seen so far, in order, and everything logged.
    [[nodiscard]] std::vector<std::string> targets() const;
    [[nodiscard]] std::vector<nlohmann::json> requests() const;
    // The bodies sent with the service's resume options, in order: target,
    // status, the Range asked for and the bytes sent. The server writes a
    // line once a body is over, which may be a moment after the client has
    // it, so a test waits for the lines it expects.
    [[nodiscard]] std::vector<nlohmann::json> sent() const;
    [[nodiscard]] std::vector<nlohmann::json> wait_for_sent(std::size_t count) const;
    void clear_log() const;

private:
    std::filesystem::path m_routes;
    std::filesystem::path m_log;
    std::string m_scheme;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A port on 127.0.0.1 where nothing listens.
[[nodiscard]] int closed_port();
// A port on 127.0.0.1 that was free a moment ago, for a server to take.
[[nodiscard]] int free_port();

// The values of header `name` (any case) in a logged request.
[[nodiscard]] std::vector<std::string> header_values(const nlohmann::json& request,
                                                     const std::string& name);

// Sets or (with nullptr) removes an environment variable for the lifetime of
// the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had_value = false;
    std::string m_old_value;
};

}  // namespace velto::updates::service::test
