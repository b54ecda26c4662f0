// Whole update runs with the switch on, in process: a real HTTPS update
// service on 127.0.0.1, packages signed by the real minisign tool, the real
// backup and an AppImage replaced in place.
#include "updates/updater.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "service_support.h"

namespace velto::updates {
namespace {

using service::test::answer;
using service::test::run_program;
using service::test::TempDir;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string base64(const std::string& bytes) {
    g_autofree char* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return encoded;
}

class UpdaterFlow : public service::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        run_program({"minisign", "-G", "-W", "-p", (m_dir.path() / "key.pub").string(), "-s",
                     (m_dir.path() / "key.sec").string()});
        std::filesystem::create_directories(data_dir() / "projects");
        write_text(data_dir() / "projects" / "one.velto", "the user's work");
        write_text(program(), "old program");
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec);
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return m_dir.path() / "data"; }
    [[nodiscard]] std::filesystem::path program() const { return m_dir.path() / "Velto.AppImage"; }

    // Serves a release of `version` whose package holds `served`, signed as
    // if it held `signed_bytes`.
    void serve_release(const std::string& version, const std::string& signed_bytes,
                       const std::string& served) {
        const auto package = m_dir.path() / "package.AppImage";
        write_text(package, signed_bytes);
        run_program({"minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m",
                     package.string(), "-t", "velto test release"});
        const std::string signature = base64(read_text(package.string() + ".minisig"));
        https().set_routes(
            {{"/manifest", answer(200, service::test::flat_manifest(
                                           version, https().url("/package.AppImage"), signature))},
             {"/package.AppImage", {{"status", 200}, {"body_base64", base64(served)}}}});
    }

    [[nodiscard]] std::unique_ptr<Updater> updater(PackageType type = PackageType::AppImage) {
        UpdaterConfig config;
        config.service = settings_for({https().url("/manifest")});
        config.service.updater.pubkey = base64(read_text(m_dir.path() / "key.pub"));
        config.target.type = type;
        config.target.program = program();
        config.target.temp_locations = {m_dir.path()};
        config.data_dir = [this] { return Result<std::filesystem::path>(data_dir()); };
        config.restart = [this] { ++m_restarts; };
        auto made = Updater::create(std::move(config));
        EXPECT_TRUE(made) << made.error().message;
        return made ? std::move(*made) : nullptr;
    }

    [[nodiscard]] std::size_t backup_sets() const {
        std::error_code ignored;
        if (!std::filesystem::is_directory(data_dir() / "update-backups", ignored)) return 0;
        std::size_t sets = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(data_dir() / "update-backups")) {
            if (entry.path().filename().string().rfind(".partial", 0) != 0) ++sets;
        }
        return sets;
    }

    TempDir m_dir;
    int m_restarts = 0;
};

TEST_F(UpdaterFlow, InstallsASignedReleaseAfterABackupAndAsksForTheRestart) {
    serve_release("v9.9.9", "new program", "new program");
    const CheckResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    EXPECT_EQ(read_text(program()), "new program");
    struct stat info {};
    ASSERT_EQ(::stat(program().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750U) << "the old file's permission bits";
    EXPECT_EQ(backup_sets(), 1U);
    EXPECT_EQ(m_restarts, 1);
}

TEST_F(UpdaterFlow, ReportsWithoutTouchingAnythingWhenNotInstalling) {
    serve_release("9.9.9", "new program", "new program");
    const CheckResult result = updater()->run(InstallFlag::Off);
    EXPECT_EQ(result.outcome, Outcome::Success);
    EXPECT_EQ(result.sentence, "Studio 9.9.9 is available. Choose installation at next start.");
    EXPECT_EQ(https().targets(), std::vector<std::string>{"/manifest"}) << "no download";
    EXPECT_EQ(read_text(program()), "old program");
    EXPECT_EQ(backup_sets(), 0U);
}

TEST_F(UpdaterFlow, RefusesAPackageThatDoesNotMatchItsSignature) {
    serve_release("9.9.9", "new program", "new progran");
    const CheckResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(result.sentence,
              "Download or signature verification failed. Your installed version is unchanged.");
    EXPECT_EQ(read_text(program()), "old program");
    EXPECT_EQ(backup_sets(), 0U) << "nothing written before the signature holds";
    EXPECT_EQ(m_restarts, 0);
}

TEST_F(UpdaterFlow, LinkedDataStopsTheInstallBeforeTheProgramIsTouched) {
    serve_release("9.9.9", "new program", "new program");
    std::filesystem::create_symlink("/etc", data_dir() / "projects" / "linked");
    const CheckResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(result.sentence, "Could not back up your data. Update not installed.");
    EXPECT_EQ(read_text(program()), "old program");
    EXPECT_EQ(m_restarts, 0);
}

TEST_F(UpdaterFlow, AnUpToDateServiceAndAFailingOneGiveTheirSentences) {
    https().set_routes({{"/manifest", answer(204)}});
    EXPECT_EQ(updater()->run(InstallFlag::On).sentence, "Your Studio is up to date.");
    https().set_routes({{"/manifest", answer(500)}});
    EXPECT_EQ(updater()->run(InstallFlag::On).sentence,
              "Could not check for updates. Your installed version is unchanged.");
}

TEST_F(UpdaterFlow, TheExitWaitsForAnInstallUnderWay) {
    // An RPM, as far as the format check goes, and a stand-in for pkexec
    // that takes its time.
    std::string rpm(97, '\0');
    rpm.replace(0, 4, "\xED\xAB\xEE\xDB");
    serve_release("9.9.9", rpm, rpm);
    const auto stubs = m_dir.path() / "stubs";
    std::filesystem::create_directories(stubs);
    const auto marks = m_dir.path().string();
    write_text(stubs / "pkexec",
               "#!/bin/sh\n: > '" + marks + "/started'\nsleep 1\n: > '" + marks + "/finished'\n");
    std::filesystem::permissions(stubs / "pkexec", std::filesystem::perms::owner_all);
    const std::string path = stubs.string() + ":/usr/bin:/bin";
    service::test::ScopedEnv stub_path("PATH", path.c_str());

    auto flow = updater(PackageType::Rpm);
    CheckResult result;
    std::thread run([&] { result = flow->run(InstallFlag::On); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(m_dir.path() / "started") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(m_dir.path() / "started"));
    flow->wait_for_installs();
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "finished")) << "the exit did not wait";
    run.join();
    EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    // Once the exit has begun, no install starts any more.
    EXPECT_EQ(flow->run(InstallFlag::On).sentence,
              "Installation failed. Your data backup is retained.");
}

}  // namespace
}  // namespace velto::updates
