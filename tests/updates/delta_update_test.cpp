// Update runs that fetch an AppImage as a delta against the installed one:
// a real HTTPS service on 127.0.0.1 that answers range requests, control
// files written by zsyncmake and packages signed by the minisign tool.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "service_support.h"
#include "updates/updater.h"

namespace velto::updates {
namespace {

using nlohmann::json;
using service::test::answer;
using service::test::base64;
using service::test::header_values;
using service::test::random_bytes;
using service::test::read_text;
using service::test::run_program;
using service::test::TempDir;
using service::test::write_text;

constexpr const char* k_package_path = "/Velto-9.9.9.AppImage";
constexpr const char* k_control_path = "/Velto-9.9.9.AppImage.zsync";

class DeltaUpdate : public service::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        std::filesystem::create_directories(site());
        run_program({"minisign", "-G", "-W", "-p", (m_dir.path() / "key.pub").string(), "-s",
                     (m_dir.path() / "key.sec").string()});
        // An AppImage-like pair: the same program with a version text and a
        // stretch in the middle changed.
        m_old =
            "\x7F"
            "ELF 0.3.6 " +
            random_bytes(3 << 19, 1);
        m_new = m_old;
        m_new.replace(5, 5, "9.9.9");
        m_new.replace(800000, 6000, random_bytes(6000, 2));
        write_text(program(), m_old);
        write_text(package(), m_new);
        m_signature = sign(package());
        make_control(package(), control(), "Velto-9.9.9.AppImage");
    }

    [[nodiscard]] std::filesystem::path program() const { return m_dir.path() / "Velto.AppImage"; }
    [[nodiscard]] std::filesystem::path site() const { return m_dir.path() / "site"; }
    [[nodiscard]] std::filesystem::path package() const { return site() / "Velto-9.9.9.AppImage"; }
    [[nodiscard]] std::filesystem::path control() const { return site() / "control.zsync"; }

    [[nodiscard]] std::string sign(const std::filesystem::path& file) const {
        run_program({"minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m",
                     file.string(), "-t", "version:9.9.9"});
        return read_text(file.string() + ".minisig");
    }

    static void make_control(const std::filesystem::path& file, const std::filesystem::path& out,
                             const std::string& url) {
        run_program({"zsyncmake", "-b", "2048", "-u", url, "-o", out.string(), file.string()});
    }

    // Serves the release with `signature`, the package (answering ranges
    // unless told otherwise) and the control file.
    void serve(const std::string& signature, const json& package_answer,
               const json& control_answer) const {
        https().set_routes({{"/manifest", answer(200, service::test::flat_manifest(
                                                          "9.9.9", https().url(k_package_path),
                                                          base64(signature)))},
                            {k_package_path, package_answer},
                            {k_control_path, control_answer}});
    }
    [[nodiscard]] json package_answer() const {
        return {{"body_file", package().string()}, {"ranges", true}};
    }
    [[nodiscard]] json control_answer() const { return {{"body_file", control().string()}}; }

    [[nodiscard]] UpdateRunResult run(RunKind kind = RunKind::OnRequest,
                                      const StartRunWatch& watch = {}) {
        UpdaterConfig config;
        config.kept_download_dir = m_dir.path() / "kept";
        config.service = settings_for({https().url("/manifest")});
        config.service.updater.pubkey = base64(read_text(m_dir.path() / "key.pub"));
        config.target.type = PackageType::AppImage;
        config.target.program = program();
        config.target.temp_locations = {m_dir.path()};
        config.data_dir = [this] { return Result<std::filesystem::path>(m_dir.path() / "data"); };
        // A fresh data directory: each run is the first to install 9.9.9.
        std::filesystem::remove_all(m_dir.path() / "data");
        std::filesystem::create_directories(m_dir.path() / "data");
        auto updater = Updater::create(std::move(config), m_installs);
        EXPECT_TRUE(updater) << updater.error().message;
        return (*updater)->run(InstallFlag::On, kind, watch);
    }

    // Bytes of the package the service sent: a range's bytes, or the whole.
    [[nodiscard]] std::uint64_t package_bytes_sent(bool& whole) const {
        std::uint64_t sent = 0;
        whole = false;
        for (const json& request : https().requests()) {
            if (request["target"] != k_package_path) continue;
            const auto range = header_values(request, "Range");
            if (range.empty()) {
                whole = true;
                sent += m_new.size();
                continue;
            }
            std::uint64_t first = 0, last = 0;
            EXPECT_EQ(std::sscanf(range[0].c_str(), "bytes=%lu-%lu", &first, &last), 2);
            sent += last - first + 1;
        }
        return sent;
    }

    [[nodiscard]] bool asked_for_control() const {
        const auto targets = https().targets();
        return std::find(targets.begin(), targets.end(), k_control_path) != targets.end();
    }

    InstallCounter m_installs;
    TempDir m_dir;
    std::string m_old;
    std::string m_new;
    std::string m_signature;
};

TEST_F(DeltaUpdate, FetchesOnlyWhatTheInstalledProgramLacks) {
    serve(m_signature, package_answer(), control_answer());
    const UpdateRunResult result = run();
    EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    EXPECT_TRUE(read_text(program()) == m_new);
    bool whole = false;
    const std::uint64_t sent = package_bytes_sent(whole);
    EXPECT_FALSE(whole);
    // Two changed stretches of at most a few blocks each.
    EXPECT_LE(sent, 8u * 2048u + 6000u) << "of " << m_new.size();
    EXPECT_TRUE(asked_for_control());
}

// At start, the start page follows the pieces as the download, and closing
// the window ends them, with the installed program left as it was.
TEST_F(DeltaUpdate, AStartRunReportsThePiecesAndEndsOnceStopped) {
    serve(m_signature, package_answer(), control_answer());
    std::mutex lock;
    std::vector<DownloadProgress> reports;
    StartRunWatch watch;
    watch.progress = [&](const DownloadProgress& progress) {
        const std::lock_guard held(lock);
        reports.push_back(progress);
    };
    ASSERT_EQ(run(RunKind::AtStart, watch).outcome, Outcome::Restarting);
    bool whole = false;
    const std::uint64_t sent = package_bytes_sent(whole);
    ASSERT_FALSE(whole);
    ASSERT_GE(reports.size(), 2U);
    EXPECT_EQ(reports.front().received, 0U);
    EXPECT_EQ(reports.back().received, sent);
    for (const DownloadProgress& report : reports) {
        EXPECT_EQ(report.version, "9.9.9");
        EXPECT_EQ(report.total, sent);
    }

    // The pieces now arrive slowly; the stop comes with the first report
    // of bytes received.
    write_text(program(), m_old);
    json slow = package_answer();
    slow["rate"] = 4096;
    serve(m_signature, slow, control_answer());
    https().clear_log();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    watch.stop = stop;
    watch.progress = [&](const DownloadProgress& progress) {
        if (progress.received > 0) stop->store(true);
    };
    // Unstopped, the slow pieces would arrive and install.
    EXPECT_NE(run(RunKind::AtStart, watch).outcome, Outcome::Restarting);
    EXPECT_TRUE(read_text(program()) == m_old);
    (void)package_bytes_sent(whole);
    EXPECT_FALSE(whole) << "no whole download after the stop";
}

// Whatever the service gets wrong or lies about, the run ends with the
// signed package installed: the delta gives way to the full download.
TEST_F(DeltaUpdate, FallsBackToTheFullDownloadWhenTheDeltaDoesNotHold) {
    const std::string valid_control = read_text(control());
    const auto edited = [&](const std::string& name, const std::string& value) {
        std::string text = valid_control;
        const std::size_t at = text.find("\n" + name + ": ") + 1;
        const std::size_t end = text.find('\n', at);
        return text.replace(at, end - at, name + ": " + value);
    };
    // The table of the installed program's own blocks, with its SHA-1: the
    // delta assembles the old file, which passes the SHA-1 but not the
    // signature.
    const auto other = m_dir.path() / "other.zsync";
    make_control(program(), other, "Velto-9.9.9.AppImage");
    std::string swapped_sums = valid_control;
    for (std::size_t i = swapped_sums.find("\n\n") + 2; i < swapped_sums.size(); i += 7) {
        swapped_sums[i] = static_cast<char>(swapped_sums[i] ^ 0x5A);
    }
    json ignores_ranges = package_answer();
    ignores_ranges["ranges"] = false;
    json other_bytes = package_answer();
    other_bytes["range_shift"] = 1;

    const struct {
        const char* what;
        std::string control_text;
        json package;
    } cases[] = {
        {"the block sums of another file", read_text(other), package_answer()},
        {"a wrong SHA-1", edited("SHA-1", std::string(40, 'a')), package_answer()},
        {"a length a byte short", edited("Length", std::to_string(m_new.size() - 1)),
         package_answer()},
        {"a length a block long", edited("Length", std::to_string(m_new.size() + 2048)),
         package_answer()},
        {"damaged block sums", swapped_sums, package_answer()},
        {"pieces served from an address without https",
         edited("URL", "http://127.0.0.1:" + std::to_string(https().port()) + k_package_path),
         package_answer()},
        {"ranges answered with the whole file", valid_control, ignores_ranges},
        {"ranges answered with other bytes", valid_control, other_bytes},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        write_text(program(), m_old);
        const auto served_control = m_dir.path() / "served.zsync";
        write_text(served_control, item.control_text);
        serve(m_signature, item.package, {{"body_file", served_control.string()}});
        https().clear_log();
        const UpdateRunResult result = run();
        EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
        EXPECT_TRUE(read_text(program()) == m_new);
        EXPECT_TRUE(asked_for_control());
    }
}

// A package that the key did not sign is never installed, however well
// its control file describes it.
TEST_F(DeltaUpdate, LeavesTheProgramAloneWhenTheAssembledFileIsNotSigned) {
    std::string unsigned_package = m_new;
    unsigned_package.replace(100000, 4, "evil");
    const auto served = site() / "unsigned.AppImage";
    write_text(served, unsigned_package);
    make_control(served, control(), "Velto-9.9.9.AppImage");
    serve(m_signature, {{"body_file", served.string()}, {"ranges", true}}, control_answer());
    const UpdateRunResult result = run();
    EXPECT_NE(result.outcome, Outcome::Restarting) << result.sentence;
    EXPECT_TRUE(read_text(program()) == m_old);
    EXPECT_TRUE(asked_for_control());
}

}  // namespace
}  // namespace velto::updates
