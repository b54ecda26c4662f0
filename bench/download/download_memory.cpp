// How much resident memory a streamed package download costs the shell: a
// 256 MiB package comes from a local HTTPS service through download_verified
// while this process's peak resident set is watched. The package is signed
// by the minisign tool twice: pre-hashed (the default), whose check uses the
// hash taken while the bytes arrive and must stay within the goal, and
// legacy, whose check maps the finished file and is only reported.
//
// Usage: velto-download-bench [--size-mib N]
// Exit status 0 when the pre-hashed download stays within the goal, 1 when
// it does not, 2 when the benchmark cannot run or a download fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver.h"
#include "platform/url/url.h"
#include "service_support.h"
#include "updates/package_download.h"
#include "updates/service/client.h"
#include "updates/service/settings.h"

namespace {

namespace fs = std::filesystem;
namespace service = velto::updates::service;
namespace test = velto::updates::service::test;

constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;
constexpr std::uint64_t k_default_size_mib = 256;
constexpr std::uint64_t k_goal_bytes = 64 * k_mib;
constexpr const char* k_route = "/velto-studio_0.4.0_amd64.AppImage";

// A value in kB from /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    throw std::runtime_error("/proc/self/status has no " + std::string(field));
}

// Sets the peak resident set (VmHWM) back to the present one, so that the
// peak read afterwards belongs to what ran in between.
void reset_peak() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    if (!clear_refs)
        throw std::runtime_error("cannot reset the peak through /proc/self/clear_refs");
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// An ELF-looking start followed by pseudo-random bytes, written a piece at a
// time so that making it costs this process no more memory than one piece.
void make_package(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<unsigned char> piece(k_mib);
    std::array<unsigned char, randombytes_SEEDBYTES> seed{};
    for (std::uint64_t written = 0, index = 0; written < size; ++index) {
        std::memcpy(seed.data(), &index, sizeof index);
        randombytes_buf_deterministic(piece.data(), piece.size(), seed.data());
        if (index == 0)
            std::memcpy(piece.data(),
                        "\x7f"
                        "ELF",
                        4);
        const std::uint64_t count = std::min<std::uint64_t>(piece.size(), size - written);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(count));
        written += count;
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write the package " + path.string());
}

std::string base64_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    g_autofree gchar* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    return encoded;
}

struct Measurement {
    std::uint64_t before = 0;
    std::uint64_t peak = 0;
    double seconds = 0;
    double cpu = 0;
};

// One download of the package into the new file `target`, which is removed
// again afterwards.
Measurement measure(const service::Release& release, const service::ServiceSettings& settings,
                    const fs::path& target, std::uint64_t size) {
    Measurement measured;
    measured.before = status_bytes("VmRSS");
    reset_peak();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto package =
        velto::updates::download_verified(release, settings, settings.updater.pubkey, target,
                                          velto::updates::k_default_keep_free_bytes);
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.cpu = cpu_seconds() - cpu_start;
    measured.peak = status_bytes("VmHWM");
    if (!package) throw std::runtime_error("the download failed: " + package.error().message);
    if (package->size() != size) {
        throw std::runtime_error("the download has " + std::to_string(package->size()) +
                                 " bytes, not " + std::to_string(size));
    }
    fs::remove(target);
    return measured;
}

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / static_cast<double>(k_mib);
}

// Prints the figures of one download; gives whether it stayed within the goal.
bool report(const char* form, const Measurement& measured, std::uint64_t size, bool gated) {
    const std::uint64_t growth =
        measured.peak > measured.before ? measured.peak - measured.before : 0;
    const bool within = growth < k_goal_bytes;
    std::printf("%s signature%s\n", form, gated ? "" : " (reported, not gated)");
    std::printf("  resident before   %8.1f MiB\n", mib(measured.before));
    std::printf("  peak during       %8.1f MiB\n", mib(measured.peak));
    std::printf("  growth            %8.1f MiB", mib(growth));
    if (gated) {
        std::printf("  %s (goal: under %.0f MiB)\n", within ? "PASS" : "FAIL", mib(k_goal_bytes));
    } else {
        std::printf("  (%s the %.0f MiB goal)\n", within ? "within" : "above", mib(k_goal_bytes));
    }
    std::printf("  time              %8.3f s, %.1f MiB/s, CPU %.3f s\n", measured.seconds,
                mib(size) / measured.seconds, measured.cpu);
    return within;
}

int run(std::uint64_t size) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    test::TempDir dir("velto-download-bench");
    const fs::path package = dir.path() / "package.AppImage";
    const fs::path public_key = dir.path() / "key.pub";
    const fs::path secret_key = dir.path() / "key.sec";
    make_package(package, size);
    test::run_program({"minisign", "-G", "-W", "-p", public_key, "-s", secret_key});
    const std::array<std::pair<const char*, const char*>, 2> forms{
        {{"pre-hashed", nullptr}, {"legacy", "-l"}}};
    std::array<std::string, 2> signatures;
    for (std::size_t index = 0; index < forms.size(); ++index) {
        const fs::path signature = dir.path() / (std::string(forms[index].first) + ".minisig");
        // The release tool's trusted comment: the shell takes only a
        // signature that names the version it is offered as.
        std::vector<std::string> arguments{"minisign", "-S",           "-s", secret_key,
                                           "-m",       package,        "-x", signature,
                                           "-t",       "version:0.4.0"};
        if (forms[index].second) arguments.emplace_back(forms[index].second);
        test::run_program(arguments);
        signatures[index] = base64_of_file(signature);
    }

    const test::TestPki pki = test::make_test_pki(dir.path());
    const test::ScopedEnv authority("SSL_CERT_FILE", pki.authority.c_str());
    const test::ScopedEnv no_directory("SSL_CERT_DIR", nullptr);
    test::ServiceServer server(dir.path() / "service", pki.trusted);
    server.set_routes({{k_route, {{"status", 200}, {"body_file", package.string()}}}});

    auto url = velto::url::Url::parse(server.url(k_route));
    if (!url) throw std::runtime_error("the package URL: " + url.error().message);
    service::Release release{velto::SemVer(0, 4, 0), "0.4.0", *url, {}, {}, {}};
    service::ServiceSettings settings;
    settings.updater.pubkey = base64_of_file(public_key);
    settings.current_version = velto::SemVer(0, 3, 6);
    settings.request.proxy_mode = service::ProxyMode::None;
    settings.request.max_package_bytes = size + k_mib;
    // A broken service ends the benchmark instead of holding it for the
    // default hour.
    settings.request.timeout = std::chrono::minutes(10);

    std::printf("package: %.0f MiB over HTTPS from 127.0.0.1, into %s\n\n", mib(size),
                dir.path().c_str());
    bool within = true;
    for (std::size_t index = 0; index < forms.size(); ++index) {
        release.signature = signatures[index];
        const bool gated = index == 0;
        const Measurement measured = measure(
            release, settings, dir.path() / (std::string(forms[index].first) + ".download"), size);
        const bool this_within = report(forms[index].first, measured, size, gated);
        if (gated) within = this_within;
    }
    if (server.targets().size() != forms.size())
        throw std::runtime_error("the service did not see one request per download");
    return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = k_default_size_mib;
    if (argc == 3 && std::string_view(argv[1]) == "--size-mib") {
        size_mib = std::strtoull(argv[2], nullptr, 10);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--size-mib N]\n", argv[0]);
        return 2;
    }
    if (size_mib == 0) {
        std::fprintf(stderr, "the package needs at least 1 MiB\n");
        return 2;
    }
    try {
        return run(size_mib * k_mib);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
