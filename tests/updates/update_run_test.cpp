// The order of an update run's steps and the sentence each failure ends in,
// with every step a fake that records its call and fails as the case says.
#include "updates/update_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updates/errors.h"
#include "updates/service/errors.h"

namespace velto::updates {
namespace {

using service::UpdateServiceError;

// One run: which step fails and how, and the outcome, sentence and calls expected of it. An empty
// failing_step matches no step, so all of them succeed. The name becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores.
struct RunCase {
    const char* name;
    // The step that fails, with the error it fails with.
    const char* failing_step;
    // Left empty where failing_step is empty, since step() reads it only for the step that fails.
    Error error;
    const char* download_url;
    InstallFlag install;
    Outcome outcome;
    std::string sentence;
    std::vector<std::string> steps;  // the steps called, in order
};

// The offer that the fake query hands out. The version is fixed, and the expected sentences spell
// it out, so a change here must be made there too; just the download URL varies, for the HTTPS
// rule.
service::Release release(const char* download_url) {
    auto version = SemVer::parse("1.2.3-beta.1");
    auto url = url::Url::parse(download_url);
    EXPECT_TRUE(version && url);
    return service::Release{*version,    "1.2.3-beta.1", *url,
                            "signature", std::nullopt,   std::nullopt};
}

const char* const k_https = "https://updates.example/velto.AppImage";
const char* const k_cannot_install =
    "Studio 1.2.3-beta.1 cannot be installed here. Your installed version is unchanged.";
const char* const k_download_failed =
    "Download or signature verification failed. Your installed version is unchanged.";
const char* const k_backup_failed = "Could not back up your data. Update not installed.";
// Unlike the next sentence, this one does not promise an unchanged version. Just the case of a
// failed package tool expects it.
const char* const k_install_failed = "Installation failed. Your data backup is retained.";
const char* const k_install_failed_unchanged =
    "Installation failed. Your data backup is retained. Your installed version is unchanged.";

// A step is recorded before it fails, so a list ends with the failing step itself. k_cases copies
// these two lists while it is being initialised, so they must stay defined above it.
const std::vector<std::string> k_to_download = {"query", "not_installed_before", "prepare",
                                                "download"};
const std::vector<std::string> k_to_install = {
    "query",  "not_installed_before", "prepare", "download", "data_dir", "room", "backup",
    "install"};

// An error whose kind says nothing about the step it came from. The sentence then has to follow
// from the step: from prepare it gives k_cannot_install, from install k_install_failed_unchanged.
Error io() {
    return make_error(UpdatesError::Io, "a system call failed");
}

// The failing step mostly decides the sentence, and the kind of error matters in two places.
// PackageFormat from the download means that the package cannot be installed here, while other
// download errors read as a failed download. PackageTool from the install drops the promise of an
// unchanged version. A plain HTTP package is refused straight after the query, whether or not the
// run may install, and in either letter case of the scheme.
const RunCase k_cases[] = {
    {"up_to_date",
     "",
     {},
     k_https,
     InstallFlag::On,
     Outcome::Success,
     "Your Studio is up to date.",
     {"query"}},
    {"query_failed",
     "query",
     make_error(UpdateServiceError::Transport, "refused"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not check for updates. Your installed version is unchanged.",
     {"query"}},
    {"plain_http_refused_when_reporting",
     "",
     {},
     "http://updates.example/v.AppImage",
     InstallFlag::Off,
     Outcome::Failure,
     "Update package must use HTTPS",
     {"query"}},
    {"plain_http_refused_when_installing",
     "",
     {},
     "HTTP://updates.example/v.AppImage",
     InstallFlag::On,
     Outcome::Failure,
     "Update package must use HTTPS",
     {"query"}},
    {"available_reported",
     "",
     {},
     k_https,
     InstallFlag::Off,
     Outcome::Success,
     "Studio 1.2.3-beta.1 is available. Choose installation at next start.",
     {"query"}},
    {"same_package_as_the_last_install_found_before_the_download",
     "not_installed_before",
     make_error(UpdatesError::InstalledBefore, "installed before"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     k_cannot_install,
     {"query", "not_installed_before"}},
    {"program_not_replaceable_found_before_the_download",
     "prepare",
     make_error(UpdatesError::NotReplaceable, "read-only folder"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     k_cannot_install,
     {"query", "not_installed_before", "prepare"}},
    {"no_working_directory_before_the_download",
     "prepare",
     io(),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     k_cannot_install,
     {"query", "not_installed_before", "prepare"}},
    {"download_failed", "download", make_error(UpdateServiceError::HttpStatus, "404"), k_https,
     InstallFlag::On, Outcome::Failure, k_download_failed, k_to_download},
    {"no_room_for_the_download", "download", make_error(UpdatesError::NoRoom, "full"), k_https,
     InstallFlag::On, Outcome::Failure, k_download_failed, k_to_download},
    {"signature_refused", "download", make_error(UpdatesError::Signature, "bad"), k_https,
     InstallFlag::On, Outcome::Failure, k_download_failed, k_to_download},
    {"unversioned_signature_refused", "download", make_error(UpdatesError::Signature, "none"),
     k_https, InstallFlag::On, Outcome::Failure, k_download_failed, k_to_download},
    {"verified_package_of_another_kind", "download",
     make_error(UpdatesError::PackageFormat, "an AppImage for a Debian shell"), k_https,
     InstallFlag::On, Outcome::Failure, k_cannot_install, k_to_download},
    {"no_data_directory",
     "data_dir",
     make_error(UpdatesError::Io, "none"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     "Could not locate your data",
     {"query", "not_installed_before", "prepare", "download", "data_dir"}},
    {"no_room_for_the_backup",
     "room",
     make_error(UpdatesError::NoRoom, "full"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     k_backup_failed,
     {"query", "not_installed_before", "prepare", "download", "data_dir", "room"}},
    {"backup_failed",
     "backup",
     make_error(UpdatesError::LinkedData, "a link"),
     k_https,
     InstallFlag::On,
     Outcome::Failure,
     k_backup_failed,
     {"query", "not_installed_before", "prepare", "download", "data_dir", "room", "backup"}},
    // After the backup the backup exists, whatever the kind of the failure;
    // the program is unchanged unless the system's package tool ran.
    {"install_failed_before_replacing", "install", io(), k_https, InstallFlag::On, Outcome::Failure,
     k_install_failed_unchanged, k_to_install},
    {"package_refused_by_the_install_after_the_backup", "install",
     make_error(UpdatesError::PackageFormat, "the sealed copy"), k_https, InstallFlag::On,
     Outcome::Failure, k_install_failed_unchanged, k_to_install},
    {"package_tool_failed", "install", make_error(UpdatesError::PackageTool, "dpkg failed"),
     k_https, InstallFlag::On, Outcome::Failure, k_install_failed, k_to_install},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RunCase. Without it a failure would print the bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateRun : public ::testing::TestWithParam<RunCase> {};

// Runs one case through run_steps with fake steps. They share the list of calls, and each checks
// that it was given what an earlier step returned.
TEST_P(UpdateRun, EndsInTheSentenceThatIsTrueOfItsFirstFailure) {
    const RunCase& c = GetParam();
    std::vector<std::string> called;
    const auto step = [&](const char* name) -> Result<void> {
        called.emplace_back(name);
        // The comparison goes through string_view because two char pointers would be compared by
        // address.
        if (std::string_view(c.failing_step) == name) return Unexpected(c.error);
        return {};
    };
    // Each step hands on what the next is given.
    UpdateSteps<std::string, std::string> steps;
    steps.query = [&]() -> Result<std::optional<service::Release>> {
        // step() returns a Result<void>, so its error has to be passed on into this step's own
        // result type. The other steps that return a value do the same.
        if (auto failed = step("query"); !failed) return pass_on(failed);
        // A completed install would end in Restarting, so success with the install flag on can
        // only mean that no release is offered. With the flag off, success is the report of an
        // available one.
        if (c.outcome == Outcome::Success && c.install == InstallFlag::On) {
            return std::optional<service::Release>();
        }
        return std::optional(release(c.download_url));
    };
    steps.not_installed_before = [&](const service::Release& offered) {
        EXPECT_EQ(offered.version_text, "1.2.3-beta.1");
        return step("not_installed_before");
    };
    steps.prepare_install = [&]() -> Result<std::string> {
        if (auto failed = step("prepare"); !failed) return pass_on(failed);
        return std::string("plan");
    };
    // The plan and the package are both strings here, so a mix-up of the two would compile. Their
    // different texts let the checks in this step and in install catch it.
    steps.download_verified = [&](const service::Release& offered,
                                  const std::string& plan) -> Result<std::string> {
        EXPECT_EQ(offered.version_text, "1.2.3-beta.1");
        EXPECT_EQ(plan, "plan");
        if (auto failed = step("download"); !failed) return pass_on(failed);
        return std::string("package");
    };
    steps.data_dir = [&]() -> Result<std::filesystem::path> {
        if (auto failed = step("data_dir"); !failed) return pass_on(failed);
        return std::filesystem::path("/data");
    };
    // The path is only compared, never opened: no fake step touches the disk.
    steps.backup_room = [&](const std::filesystem::path& dir) {
        EXPECT_EQ(dir, "/data");
        return step("room");
    };
    steps.backup = [&](const std::filesystem::path& dir) -> Result<std::filesystem::path> {
        EXPECT_EQ(dir, "/data");
        if (auto failed = step("backup"); !failed) return pass_on(failed);
        return std::filesystem::path("/data/update-backups/1");
    };
    // Declared before the result, so it outlives a ticket that the result may hold.
    InstallCounter installs;
    steps.install = [&](const std::string& package,
                        const std::string& plan) -> Result<InstallTicket> {
        EXPECT_EQ(package, "package");
        EXPECT_EQ(plan, "plan");
        if (auto failed = step("install"); !failed) return pass_on(failed);
        return std::move(*installs.try_begin());
    };
    // Returns nothing, so it has no way to fail a run. No case gets this far, and a stray call
    // would show up as an extra entry in the list of steps.
    steps.remember_install = [&](const std::filesystem::path& dir,
                                 const service::Release& offered) {
        EXPECT_EQ(dir, "/data");
        EXPECT_EQ(offered.version_text, "1.2.3-beta.1");
        called.emplace_back("remember");
    };

    const UpdateRunResult result = run_steps(steps, c.install);
    EXPECT_EQ(result.outcome, c.outcome);
    // Only a run that installed holds the install counted.
    EXPECT_EQ(installs.under_way(), c.outcome == Outcome::Restarting);
    EXPECT_EQ(result.sentence, c.sentence);
    // Comparing the whole list checks the order and also that nothing runs after the first
    // failure.
    EXPECT_EQ(called, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Steps, UpdateRun, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The one path the table leaves out, an install that succeeds. The parameterised suite is
// registered as Steps/UpdateRun, so this plain test does not share a suite with it.
TEST(UpdateRun, AnInstallEndsInARestartAfterTheRecordHoldingTheInstallsTicket) {
    std::vector<std::string> called;
    const auto step = [&](const char* name) -> Result<void> {
        called.emplace_back(name);
        return {};
    };
    // With int for both types, the run is shown not to depend on what a plan or a package is.
    UpdateSteps<int, int> steps;
    // The query and data_dir do not record themselves, which is why the expected list starts with
    // guard and has no entry between download and room.
    steps.query = [] { return Result(std::optional(release(k_https))); };
    steps.not_installed_before = [&](const service::Release&) { return step("guard"); };
    steps.prepare_install = [&] {
        called.emplace_back("prepare");
        return Result(1);
    };
    steps.download_verified = [&](const service::Release&, int) {
        called.emplace_back("download");
        return Result(2);
    };
    steps.data_dir = [] { return Result(std::filesystem::path("/data")); };
    steps.backup_room = [&](const std::filesystem::path&) { return step("room"); };
    steps.backup = [&](const std::filesystem::path&) {
        called.emplace_back("backup");
        return Result(std::filesystem::path("/data/update-backups/1"));
    };
    InstallCounter installs;
    steps.install = [&](int, int) -> Result<InstallTicket> {
        called.emplace_back("install");
        return std::move(*installs.try_begin());
    };
    steps.remember_install = [&](const std::filesystem::path&, const service::Release&) {
        called.emplace_back("remember");
    };
    // Not const, because the ticket inside is let go below.
    UpdateRunResult result = run_steps(steps, InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Restarting);
    // A restart has nothing to tell the user, so the sentence stays empty.
    EXPECT_EQ(result.sentence, "");
    EXPECT_EQ(called, (std::vector<std::string>{"guard", "prepare", "download", "room", "backup",
                                                "install", "remember"}));
    // The install counts until whoever asks for the restart lets it go.
    EXPECT_TRUE(installs.under_way());
    // Assigning an empty ticket drops the one held, and with it the count.
    result.installed = {};
    EXPECT_FALSE(installs.under_way());
}

}  // namespace
}  // namespace velto::updates
