// The order of an update run's steps and the sentence each ends in, with
// every step a fake that records its call.
#include "updates/update_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updates/errors.h"

namespace velto::updates {
namespace {

enum class Fails {
    Nothing,
    Query,
    NoRelease,
    Prepare,
    Download,
    DataDir,
    InstalledBefore,
    Room,
    Backup,
    Install,
};

struct RunCase {
    const char* name;
    Fails fails;
    const char* download_url;
    InstallFlag install;
    Outcome outcome;
    std::string sentence;
    std::vector<std::string> steps;  // the steps called, in order
};

service::Release release(const char* download_url) {
    auto version = SemVer::parse("1.2.3-beta.1");
    auto url = url::Url::parse(download_url);
    EXPECT_TRUE(version && url);
    return service::Release{*version,    "1.2.3-beta.1", *url,
                            "signature", std::nullopt,   std::nullopt};
}

const char* const k_https = "https://updates.example/velto.AppImage";

const RunCase k_cases[] = {
    {"up_to_date",
     Fails::NoRelease,
     k_https,
     InstallFlag::On,
     Outcome::Success,
     "Your Studio is up to date.",
     {"query"}},
    {"query_failed",
     Fails::Query,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not check for updates. Your installed version is unchanged.",
     {"query"}},
    {"plain_http_refused_when_reporting",
     Fails::Nothing,
     "http://updates.example/v.AppImage",
     InstallFlag::Off,
     Outcome::Failure,
     "Update package must use HTTPS",
     {"query"}},
    {"plain_http_refused_when_installing",
     Fails::Nothing,
     "HTTP://updates.example/v.AppImage",
     InstallFlag::On,
     Outcome::Failure,
     "Update package must use HTTPS",
     {"query"}},
    {"available_reported",
     Fails::Nothing,
     k_https,
     InstallFlag::Off,
     Outcome::Success,
     "Studio 1.2.3-beta.1 is available. Choose installation at next start.",
     {"query"}},
    {"install_bound_to_fail_found_before_the_download",
     Fails::Prepare,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Installation failed. Your data backup is retained.",
     {"query", "prepare"}},
    {"same_package_as_the_last_install",
     Fails::InstalledBefore,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Download or signature verification failed. Your installed version is unchanged.",
     {"query", "prepare", "download", "data_dir", "installed_before"}},
    {"no_room_for_the_backup",
     Fails::Room,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not back up your data. Update not installed.",
     {"query", "prepare", "download", "data_dir", "installed_before", "room"}},
    {"download_failed",
     Fails::Download,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Download or signature verification failed. Your installed version is unchanged.",
     {"query", "prepare", "download"}},
    {"no_data_directory",
     Fails::DataDir,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not locate your data",
     {"query", "prepare", "download", "data_dir"}},
    {"backup_failed",
     Fails::Backup,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not back up your data. Update not installed.",
     {"query", "prepare", "download", "data_dir", "installed_before", "room", "backup"}},
    {"install_failed",
     Fails::Install,
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Installation failed. Your data backup is retained.",
     {"query", "prepare", "download", "data_dir", "installed_before", "room", "backup", "install"}},
    {"installed_and_restarting",
     Fails::Nothing,
     k_https,
     InstallFlag::On,
     Outcome::Restarting,
     "",
     {"query", "prepare", "download", "data_dir", "installed_before", "room", "backup", "install",
      "remember", "restart"}},
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(UpdateRun, EndsInTheSentenceOfTheFirstStepThatEndsIt) {
    const RunCase& c = GetParam();
    std::vector<std::string> called;
    const auto step = [&](const char* name, Fails when) -> Result<void> {
        called.emplace_back(name);
        if (c.fails == when) return fail(UpdatesError::Io, std::string(name) + " failed");
        return {};
    };
    UpdateSteps steps;
    steps.query = [&]() -> Result<std::optional<service::Release>> {
        if (auto failed = step("query", Fails::Query); !failed) return Unexpected(failed.error());
        if (c.fails == Fails::NoRelease) return std::optional<service::Release>();
        return std::optional(release(c.download_url));
    };
    steps.prepare_install = [&] { return step("prepare", Fails::Prepare); };
    steps.download_verified = [&](const service::Release& offered) -> Result<PackageId> {
        EXPECT_EQ(offered.version_text, "1.2.3-beta.1");
        if (auto failed = step("download", Fails::Download); !failed)
            return Unexpected(failed.error());
        return PackageId{offered.version_text, "d1ge57"};
    };
    steps.data_dir = [&]() -> Result<std::filesystem::path> {
        if (auto failed = step("data_dir", Fails::DataDir); !failed)
            return Unexpected(failed.error());
        return std::filesystem::path("/data");
    };
    steps.backup = [&](const std::filesystem::path& dir) -> Result<std::filesystem::path> {
        EXPECT_EQ(dir, "/data");
        if (auto failed = step("backup", Fails::Backup); !failed) return Unexpected(failed.error());
        return std::filesystem::path("/data/update-backups/1");
    };
    steps.installed_before = [&](const std::filesystem::path& dir, const PackageId& id) {
        EXPECT_EQ(dir, "/data");
        EXPECT_EQ(id.digest, "d1ge57");
        called.emplace_back("installed_before");
        return c.fails == Fails::InstalledBefore;
    };
    steps.backup_room = [&](const std::filesystem::path&) { return step("room", Fails::Room); };
    steps.install = [&] { return step("install", Fails::Install); };
    steps.remember_install = [&](const std::filesystem::path&, const PackageId& id) {
        EXPECT_EQ(id.version, "1.2.3-beta.1");
        called.emplace_back("remember");
    };
    steps.restart = [&] { called.emplace_back("restart"); };

    const UpdateRunResult result = run_update(steps, c.install);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.sentence, c.sentence);
    EXPECT_EQ(called, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateRun, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::updates
