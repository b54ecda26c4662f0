// How many bytes an AppImage update costs as a delta: the shell's delta
// path (download_delta against a local HTTPS service that answers ranges)
// and Debian's zsync client (against nginx over plain HTTP, since it speaks
// no HTTPS), each next to the new AppImage's size. Two updates are measured
// from the two delivered AppImages given: (a) as they are (two builds of
// the same tree that differ only in their version), (b, c) each with a
// 64 MiB payload of compressible and incompressible files added to its
// AppDir, of which one 1 MiB file changed (a compressible one, then an
// incompressible one), packed again with make_appimage.py.
//
// Usage: velto-delta-bench OLD.AppImage NEW.AppImage
// Exit status 0 when both delta paths give the signed new file, 2 when the
// benchmark cannot run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

#include "service_support.h"
#include "updates/delta/delta_download.h"

namespace {

namespace fs = std::filesystem;
using namespace velto::updates;
using service::test::free_port;
using service::test::random_bytes;
using service::test::read_text;
using service::test::run_program;
using service::test::write_text;

// Text that compresses well but not to nothing.
std::string log_text(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size) {
        text += "line " + std::to_string(generator() % 100000) + ": the Studio saved project " +
                std::to_string(generator() % 1000) + "\n";
    }
    text.resize(size);
    return text;
}

enum class Changed { None, Compressible, Incompressible };

// Adds to an AppDir 32 incompressible and 32 compressible files of 1 MiB
// each; the first of one kind is another file when `changed` says so.
void add_payload(const fs::path& dir, Changed changed) {
    for (unsigned i = 0; i < 32; ++i) {
        const bool blob_changed = i == 0 && changed == Changed::Incompressible;
        const bool log_changed = i == 0 && changed == Changed::Compressible;
        write_text(dir / "usr/share/velto-payload/data" / ("blob" + std::to_string(i)),
                   random_bytes(1 << 20, blob_changed ? 999 : 100 + i));
        write_text(dir / "usr/share/velto-payload/logs" / ("log" + std::to_string(i)),
                   log_text(1 << 20, log_changed ? 998 : 200 + i));
    }
}

// The AppImage `from` packed again at `to` with the payload in its AppDir.
void with_payload(const fs::path& from, const fs::path& to, const fs::path& scratch,
                  Changed changed) {
    fs::create_directories(scratch);
    run_program({"sh", "-c", "cd \"$1\" && exec \"$2\" --appimage-extract >/dev/null", "sh",
                 scratch.string(), fs::absolute(from).string()});
    const fs::path appdir = scratch / "squashfs-root";
    add_payload(appdir, changed);
    run_program({VELTO_PYTHON, VELTO_MAKE_APPIMAGE, "--runtime", VELTO_APPIMAGE_RUNTIME, "--appdir",
                 appdir.string(), "--output", to.string(), "--mtime", "0"});
}

std::uint64_t ranged_bytes(const service::test::ServiceServer& server, const std::string& path,
                           std::uint64_t whole) {
    std::uint64_t sent = 0;
    for (const auto& request : server.requests()) {
        if (request["target"] != path) continue;
        const auto range = service::test::header_values(request, "Range");
        std::uint64_t first = 0, last = 0;
        if (range.empty() || std::sscanf(range[0].c_str(), "bytes=%lu-%lu", &first, &last) != 2) {
            sent += whole;
        } else {
            sent += last - first + 1;
        }
    }
    return sent;
}

// nginx on 127.0.0.1 serving `root`, for as long as the object lives.
class Nginx {
public:
    Nginx(const fs::path& dir, const fs::path& root) : m_port(free_port()) {
        fs::create_directories(dir / "logs");
        write_text(dir / "nginx.conf",
                   "daemon off; user root; pid " + (dir / "nginx.pid").string() + "; error_log " +
                       (dir / "logs/error.log").string() +
                       ";\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " +
                       dir.string() + "/t1;\n proxy_temp_path " + dir.string() +
                       "/t2;\n fastcgi_temp_path " + dir.string() + "/t3;\n uwsgi_temp_path " +
                       dir.string() + "/t4;\n scgi_temp_path " + dir.string() +
                       "/t5;\n server { listen 127.0.0.1:" + std::to_string(m_port) + "; root " +
                       root.string() + "; }\n}\n");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // nginx is ready once curl gets an answer; give it a few seconds.
        for (int tries = 0; tries < 100; ++tries) {
            if (std::system(
                    ("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(m_port) + "/")
                        .c_str()) == 0) {
                return;
            }
            ::usleep(50000);
        }
        throw std::runtime_error("nginx did not start");
    }
    ~Nginx() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

// Runs zsync with the old file as seed; gives the bytes it says it fetched.
std::uint64_t zsync_fetched(const fs::path& old_file, const fs::path& out, const std::string& url) {
    const std::string command =
        "zsync -i '" + old_file.string() + "' -o '" + out.string() + "' '" + url + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    std::smatch found;
    if (!std::regex_search(output, found, std::regex("fetched ([0-9]+)"))) {
        throw std::runtime_error("zsync said: " + output);
    }
    return std::stoull(found[1]);
}

// `prepare` puts the old AppImage at its first path and the new one at
// its second.
template <typename Prepare>
bool run_pair(const fs::path& dir, const char* name, const fs::path& key, Prepare prepare) {
    const fs::path site = dir / name / "site";
    fs::create_directories(site);
    const fs::path old_file = dir / name / "Velto_Studio-0.3.6-x86_64.AppImage";
    const fs::path new_file = site / "Velto_Studio-0.3.7-x86_64.AppImage";
    prepare(old_file, new_file);
    run_program({"zsyncmake", "-u", new_file.filename().string(), "-o",
                 new_file.string() + ".zsync", new_file.string()});
    run_program(
        {"minisign", "-S", "-s", key.string(), "-m", new_file.string(), "-t", "version:0.3.7"});
    const std::uint64_t size = fs::file_size(new_file);
    const std::string path = "/" + new_file.filename().string();

    fs::create_directories(dir / name / "pki");
    const auto pki = service::test::make_test_pki(dir / name / "pki");
    const service::test::ScopedEnv authority("SSL_CERT_FILE", pki.authority.c_str());
    const service::test::ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
    const service::test::ServiceServer https(dir / name / "service", pki.trusted);
    https.set_routes({{path, {{"body_file", new_file.string()}, {"ranges", true}}},
                      {path + ".zsync", {{"body_file", new_file.string() + ".zsync"}}}});
    service::Release release;
    release.version = velto::SemVer(0, 3, 7);
    release.version_text = "0.3.7";
    release.download_url = velto::url::Url::parse(https.url(path)).value();
    const std::string signature = read_text(new_file.string() + ".minisig");
    g_autofree gchar* signature_text =
        g_base64_encode(reinterpret_cast<const guchar*>(signature.data()), signature.size());
    release.signature = signature_text;
    service::ServiceSettings settings;
    settings.current_version = velto::SemVer(0, 3, 6);
    const std::string public_key_file = read_text(key.string() + ".pub");
    g_autofree gchar* public_key = g_base64_encode(
        reinterpret_cast<const guchar*>(public_key_file.data()), public_key_file.size());
    const fs::path shell_out = dir / name / "shell.AppImage";
    auto package = delta::download_delta(release, settings, public_key, old_file, shell_out, 0);
    const std::uint64_t shell_bytes = ranged_bytes(https, path, size);

    const Nginx nginx(dir / name / "nginx", site);
    const fs::path zsync_out = dir / name / "zsync.AppImage";
    const std::uint64_t zsync_bytes =
        zsync_fetched(old_file, zsync_out, nginx.url(path + ".zsync"));

    const bool same = package && read_text(shell_out) == read_text(new_file) &&
                      read_text(zsync_out) == read_text(new_file);
    std::printf(
        "%-38s new %10llu bytes   shell delta %10llu (%5.1f%%)   zsync %10llu (%5.1f%%)%s\n", name,
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(shell_bytes),
        100.0 * shell_bytes / size, static_cast<unsigned long long>(zsync_bytes),
        100.0 * zsync_bytes / size, same ? "" : "   RESULT DIFFERS");
    if (!package) std::printf("  the shell's delta failed: %s\n", package.error().message.c_str());
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: velto-delta-bench OLD.AppImage NEW.AppImage\n"
                     "  two AppImages of the same tree built as two versions, as the test\n"
                     "  command's end-to-end stage leaves them\n");
        return 2;
    }
    const fs::path old_appimage = fs::absolute(argv[1]);
    const fs::path new_appimage = fs::absolute(argv[2]);
    try {
        service::test::TempDir dir;
        const fs::path key = dir.path() / "key";
        run_program({"minisign", "-G", "-W", "-p", key.string() + ".pub", "-s", key.string()});
        const bool a = run_pair(dir.path(), "a-version-only", key,
                                [&](const fs::path& old_file, const fs::path& new_file) {
                                    fs::copy_file(old_appimage, old_file);
                                    fs::copy_file(new_appimage, new_file);
                                });
        // With the payload, the changed file is either a compressible one
        // or one that no compression shrinks: the latter's 1 MiB is fetched
        // whole by any delta.
        bool payloads = true;
        for (const auto& [name, changed] :
             {std::pair{"b-64mib-payload-1mib-text-changed", Changed::Compressible},
              std::pair{"c-64mib-payload-1mib-random-changed", Changed::Incompressible}}) {
            payloads = run_pair(dir.path(), name, key,
                                [&](const fs::path& old_file, const fs::path& new_file) {
                                    with_payload(old_appimage, old_file, dir.path() / name / "old",
                                                 Changed::None);
                                    with_payload(new_appimage, new_file, dir.path() / name / "new",
                                                 changed);
                                }) &&
                       payloads;
        }
        return a && payloads ? 0 : 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velto-delta-bench: %s\n", error.what());
        return 2;
    }
}
