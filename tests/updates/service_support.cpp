/*
 * Runs the programs the update tests depend on and exchanges data with them through files.
 * Certificates come from a series of openssl calls, each waited for, with the authority made
 * before anything it signs. The scripted service is a child process that reports its port on
 * standard output; after that the tests steer it by replacing its routes file and learn what it
 * saw by parsing its logs, one JSON value per line. The rest are small helpers for ports, headers,
 * environment variables and bytes.
 */
#include "service_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velto::updates::service::test {
namespace {

namespace fs = std::filesystem;

// Long enough for a loaded machine; only a broken build waits this long.
constexpr auto k_start_patience = std::chrono::seconds(30);

}  // namespace

// Waits for the program and keeps its standard error, so that the exception can say why it failed;
// standard output is discarded.
void run_program(const std::vector<std::string>& arguments) {
    // Holds pointers into `arguments`, which must stay unchanged until the spawn call returns.
    // GLib wants char** and a null pointer at the end.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    g_autofree char* errors = nullptr;
    g_autoptr(GError) error = nullptr;
    int status = 0;
    // Two kinds of failure meet here. If the program cannot be started, `error` is set; if it ran
    // and exited with a failure, `error` stays null and the captured output explains it.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_SEARCH_PATH),
                      nullptr, nullptr, nullptr, &errors, &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        throw std::runtime_error(arguments.front() + " failed: " + (error ? error->message : "") +
                                 (errors ? errors : ""));
    }
}

namespace {

// Makes a new key with a signing request, then has the authority sign it. The request, the
// extensions and both results lie in `dir` under `name`, so a name used twice overwrites the
// earlier pair.
KeyPair issue(const fs::path& dir, const std::string& name, const std::string& alt_name,
              const fs::path& authority, const fs::path& authority_key) {
    KeyPair pair{dir / (name + ".pem"), dir / (name + ".key")};
    const fs::path request = dir / (name + ".csr");
    const fs::path extensions = dir / (name + ".ext");
    run_program({VELTO_OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair.key, "-out", request,
                 "-subj", "/CN=" + name});
    // The alternative name is given at signing time because openssl x509 does not copy extensions
    // from a request by default.
    write_text(extensions, "subjectAltName=" + alt_name +
                               "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_program({VELTO_OPENSSL, "x509", "-req", "-in", request, "-CA", authority, "-CAkey",
                 authority_key, "-CAcreateserial", "-days", "2", "-out", pair.certificate,
                 "-extfile", extensions});
    return pair;
}

// Key and certificate come from one call, with no request in between. An empty `alt_name` leaves
// the extension out, as for the authority.
KeyPair self_signed(const fs::path& dir, const std::string& name, const std::string& subject,
                    const std::string& alt_name) {
    KeyPair pair{dir / (name + ".pem"), dir / (name + ".key")};
    std::vector<std::string> arguments{VELTO_OPENSSL,
                                       "req",
                                       "-x509",
                                       "-newkey",
                                       "ec",
                                       "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1",
                                       "-nodes",
                                       "-keyout",
                                       pair.key,
                                       "-out",
                                       pair.certificate,
                                       "-days",
                                       "2",
                                       "-subj",
                                       "/CN=" + subject};
    if (!alt_name.empty()) {
        arguments.push_back("-addext");
        arguments.push_back("subjectAltName=" + alt_name);
    }
    run_program(arguments);
    return pair;
}

// Returns what has arrived once it contains a newline, which may include bytes after it. On
// timeout, end of file or an error it returns the partial or empty text, so the caller has to
// check it.
std::string read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + k_start_patience;
    while (line.find('\n') == std::string::npos) {
        // Worked out again on each pass, so output that trickles in cannot stretch the wait beyond
        // the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero means the other end was closed, for example because the child exited before
        // printing its port.
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    return line;
}

}  // namespace

TestPki make_test_pki(const fs::path& dir) {
    TestPki pki;
    const KeyPair authority = self_signed(dir, "authority", "Velto Test Authority", "");
    pki.authority = authority.certificate;
    pki.trusted = issue(dir, "trusted", "IP:127.0.0.1", authority.certificate, authority.key);
    pki.wrong_name =
        issue(dir, "wrong-name", "DNS:updates.invalid", authority.certificate, authority.key);
    pki.self_signed = self_signed(dir, "self-signed", "127.0.0.1", "IP:127.0.0.1");
    return pki;
}

nlohmann::json answer(int status, std::string body) {
    // The JSON library turns a list of pairs that each begin with a string into an object, so this
    // is {"status": ..., "body": ...} and not an array.
    return {{"status", status}, {"body", std::move(body)}};
}

ServiceServer::ServiceServer(const fs::path& dir, const KeyPair& certificate)
    : m_routes(dir / "routes.json"),
      m_log(dir / "requests.log"),
      m_scheme(certificate.certificate.empty() ? "http" : "https") {
    // The folder, the routes and the empty logs are in place before the child starts, so it finds
    // its files from the beginning.
    fs::create_directories(dir);
    set_routes(nlohmann::json::object());
    clear_log();
    std::vector<std::string> arguments{
        VELTO_PYTHON, VELTO_SERVICE_SERVER, "--routes", m_routes, "--log", m_log};
    // The same test as for m_scheme, so the URLs handed out match what the server speaks.
    if (!certificate.certificate.empty()) {
        arguments.insert(arguments.end(),
                         {"--cert", certificate.certificate, "--key", certificate.key});
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    GPid pid = 0;
    int output = -1;
    g_autoptr(GError) error = nullptr;
    // The child is left for the destructor to reap with waitpid. Unlike run_program, this call
    // does not search PATH, so VELTO_PYTHON has to be a path to the interpreter.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, nullptr, &output, nullptr, &error)) {
        throw std::runtime_error(std::string("cannot start the update service: ") + error->message);
    }
    m_pid = pid;
    const std::string line = read_line(output);
    ::close(output);
    // atoi stops at the newline and gives 0 for text without a leading number, so an empty line
    // after a timeout ends in the exception below.
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) throw std::runtime_error("the update service did not report its port");
}

ServiceServer::~ServiceServer() {
    // The guard matters because kill with a pid of -1 signals every process the user may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // A signal can interrupt the wait, which is then repeated. Returning only once the child
        // is gone leaves no zombie and nobody still writing to the log.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The path is appended as it is and has to bring its own leading slash.
std::string ServiceServer::url(const std::string& path) const {
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
}

void ServiceServer::set_routes(const nlohmann::json& routes) const {
    // Written aside and renamed, so that the server never reads half a file.
    const fs::path staging = m_routes.string() + ".new";
    write_text(staging, routes.dump());
    // Both names lie in the same folder, so the rename replaces the old file in one step.
    fs::rename(staging, m_routes);
}

// Reads the whole log again on each call. A log that cannot be opened gives an empty list, while a
// line that is not valid JSON throws.
std::vector<nlohmann::json> ServiceServer::requests() const {
    std::vector<nlohmann::json> requests;
    std::ifstream log(m_log);
    for (std::string line; std::getline(log, line);)
        requests.push_back(nlohmann::json::parse(line));
    return requests;
}

std::vector<std::string> ServiceServer::targets() const {
    std::vector<std::string> targets;
    for (const nlohmann::json& request : requests()) targets.push_back(request.at("target"));
    return targets;
}

std::vector<nlohmann::json> ServiceServer::sent() const {
    std::vector<nlohmann::json> sent;
    std::ifstream log(m_log.string() + ".sent");
    for (std::string line; std::getline(log, line);) sent.push_back(nlohmann::json::parse(line));
    return sent;
}

// Gives up after ten seconds without throwing and returns what there is, so the caller must still
// check the number of lines.
std::vector<nlohmann::json> ServiceServer::wait_for_sent(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto seen = sent();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = sent();
    }
    return seen;
}

// Empties both logs, so that requests() and sent() start from nothing together.
void ServiceServer::clear_log() const {
    write_text(m_log, "");
    write_text(m_log.string() + ".sent", "");
}

namespace {

// A socket bound to a free port on 127.0.0.1, and the port.
std::pair<int, int> bound_loopback_socket() {
    // Close-on-exec keeps the socket out of programs started later, which could otherwise hold the
    // port after this process ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then writes
    // the chosen port back into `address`.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    return {fd, ntohs(address.sin_port)};
}

}  // namespace

int free_port() {
    const auto [fd, port] = bound_loopback_socket();
    ::close(fd);
    return port;
}

int closed_port() {
    const auto [fd, port] = bound_loopback_socket();
    // Bound but never listening: connections to it are refused for as long
    // as the socket lives, and no other program can take the port.
    static std::vector<int> kept;
    // Never closed while the program runs, so each call costs one descriptor.
    kept.push_back(fd);
    return port;
}

// Headers are logged as [name, value] pairs. A repeated header gives one value for each
// occurrence, in the logged order, and an absent one gives an empty list.
std::vector<std::string> header_values(const nlohmann::json& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& header : request.at("headers")) {
        if (::strcasecmp(header.at(0).get<std::string>().c_str(), name.c_str()) == 0)
            values.push_back(header.at(1));
    }
    return values;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    // Copied before the variable is changed, because the pointer from getenv may not survive
    // setenv. The flag keeps a variable set to an empty value apart from one that was not set.
    if (const char* old = std::getenv(name)) {
        m_had_value = true;
        m_old_value = old;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (m_had_value)
        ::setenv(m_name.c_str(), m_old_value.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the function returns; set_routes relies on that when it renames the file.
    std::ofstream(path, std::ios::binary) << text;
}

std::string base64(const std::string& bytes) {
    g_autofree char* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return encoded;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes with any standard
// library. The low eight bits of each number make one byte.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

}  // namespace velto::updates::service::test
