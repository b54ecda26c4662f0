// Whole update runs with the switch on, in process: a real HTTPS update
// service on 127.0.0.1, packages signed by the real minisign tool, the real
// backup and an AppImage replaced in place.
#include "updates/updater.h"

#include <sys/stat.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "service_fixture.h"
#include "service_support.h"
#include "support/scoped_mount.h"
#include "updates/install_files.h"
#include "updates/last_install.h"

namespace velto::updates {
namespace {

using service::test::answer;
using service::test::base64;
using service::test::read_text;
using service::test::run_program;
using service::test::TempDir;
using service::test::write_text;
using velto::testing::ScopedMount;

// The length is passed on because decoded bytes may hold zeros, where a plain C string would end.
// The returned string is a copy, made before g_autofree releases the buffer.
std::string unbase64(const std::string& text) {
    gsize length = 0;
    g_autofree guchar* decoded = g_base64_decode(text.c_str(), &length);
    return {reinterpret_cast<const char*>(decoded), length};
}

// Programs start as ELF files; the updater installs nothing else.
std::string program_text(const std::string& text) {
    // The literal is split because a hex escape takes in all the hex digits that follow it.
    // Written in one piece, the E of ELF would become part of the number.
    return std::string(
               "\x7F"
               "ELF ") +
           text;
}

// The space open to ordinary users, in bytes. The cast comes before the multiplication, so the
// product is computed in 64 bits even where the block count is a narrower type.
std::uint64_t free_bytes(const std::filesystem::path& path) {
    struct statvfs seen {};
    EXPECT_EQ(::statvfs(path.c_str(), &seen), 0);
    return static_cast<std::uint64_t>(seen.f_bavail) * seen.f_frsize;
}

// Gives each test a key pair, a data directory with one file and an installed program. A test
// first serves a release, then builds an updater and runs it, and at last looks at the sentence,
// the program file, the backups and the server's log.
class UpdaterFlow : public service::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // The option -W makes a key without a password, so that neither this call nor the signing
        // later stops to ask for one.
        run_program({"minisign", "-G", "-W", "-p", (m_dir.path() / "key.pub").string(), "-s",
                     (m_dir.path() / "key.sec").string()});
        std::filesystem::create_directories(data_dir() / "projects");
        write_text(data_dir() / "projects" / "one.velto", "the user's work");
        write_text(program(), program_text("old program"));
        // These bits add up to 0750: 0700 for the owner, 0040 and 0010 for the group. The install
        // test expects to find them on the new file.
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec);
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return m_dir.path() / "data"; }
    // Follows m_program_dir, so the path changes once move_program_to has run. An updater takes
    // the path when it is made and must therefore be made after the move.
    [[nodiscard]] std::filesystem::path program() const { return m_program_dir / "Velto.AppImage"; }

    // The minisign signature file of `bytes`, with `trusted_comment`.
    [[nodiscard]] std::string sign(const std::string& bytes,
                                   const std::string& trusted_comment = "version:9.9.9") const {
        // Each call overwrites the same file. Only its signature is used afterwards, as the served
        // bytes come from the caller.
        const auto package = m_dir.path() / "package.AppImage";
        write_text(package, bytes);
        run_program({"minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m",
                     package.string(), "-t", trusted_comment});
        // Minisign writes the signature beside the signed file, under the same name with .minisig
        // added.
        return read_text(package.string() + ".minisig");
    }

    // Serves a release of `version` whose package is `served` and whose
    // signature file is `signature_file`.
    void serve_signed(const std::string& version, const std::string& signature_file,
                      const nlohmann::json& package_answer) {
        // The manifest carries the whole signature file in base64, comment lines included, and not
        // just the signature in it.
        https().set_routes({{"/manifest", answer(200, service::test::flat_manifest(
                                                          version, https().url("/package.AppImage"),
                                                          base64(signature_file)))},
                            {"/package.AppImage", package_answer}});
    }

    // Serves a release of `version` whose package holds `served`, signed as
    // if it held `signed_bytes`.
    void serve_release(const std::string& version, const std::string& signed_bytes,
                       const std::string& served,
                       const std::string& trusted_comment = "version:9.9.9") {
        // Honest releases pass the same bytes twice; different ones make a package that does not
        // match its signature. The body travels as base64 because a package need not be valid
        // text, which JSON strings require.
        serve_signed(version, sign(signed_bytes, trusted_comment),
                     {{"status", 200}, {"body_base64", base64(served)}});
    }

    // Moves the installed program into `folder` (a mount point, say).
    void move_program_to(const std::filesystem::path& folder) {
        // The old path has to be taken first, because program() gives the new one as soon as
        // m_program_dir changes.
        const auto old = program();
        m_program_dir = folder;
        // A copy and a removal instead of a rename, which cannot cross from one file system to
        // another.
        std::filesystem::copy_file(old, program());
        std::filesystem::permissions(program(), std::filesystem::perms(0750));
        std::filesystem::remove(old);
    }

    [[nodiscard]] std::unique_ptr<Updater> updater(PackageType type = PackageType::AppImage) {
        return updater_with([type](UpdaterConfig& config) { config.target.type = type; });
    }

    // Builds an updater for the fixture's program, data and key, after `adjust` has had its say. A
    // failed creation is recorded as a test failure and gives a null pointer.
    [[nodiscard]] std::unique_ptr<Updater> updater_with(
        const std::function<void(UpdaterConfig&)>& adjust) {
        UpdaterConfig config;
        config.service = settings_for({https().url("/manifest")});
        config.service.updater.pubkey = base64(read_text(m_dir.path() / "key.pub"));
        config.target.program = program();
        // The package is downloaded beside the program. The test of the full disk relies on this
        // to make the download run out of room.
        config.target.temp_locations = {m_program_dir};
        // The callback holds the fixture's pointer, so the updater must not outlive the test.
        config.data_dir = [this] { return Result<std::filesystem::path>(data_dir()); };
        config.kept_download_dir = m_dir.path() / "kept";
        // Runs last, so a test can override any of the defaults above.
        adjust(config);
        // All updaters of a test count their installs in the same counter, so a ticket from one
        // run is seen by the checks that follow.
        auto made = Updater::create(std::move(config), m_installs);
        EXPECT_TRUE(made) << made.error().message;
        return made ? std::move(*made) : nullptr;
    }

    // Counts the finished backups. A missing folder counts as none, which is the state before the
    // first install.
    [[nodiscard]] std::size_t backup_sets() const {
        std::error_code ignored;
        if (!std::filesystem::is_directory(data_dir() / "update-backups", ignored)) return 0;
        std::size_t sets = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(data_dir() / "update-backups")) {
            // Searching backwards from position 0 can only match at the start of the name. So
            // .partial-1 is left out, while a name such as 1.partial would be counted.
            if (entry.path().filename().string().rfind(".partial", 0) != 0) ++sets;
        }
        return sets;
    }

    // The counterpart of backup_sets: counts the sets that were begun and not finished.
    [[nodiscard]] std::size_t partial_sets() const {
        std::error_code ignored;
        if (!std::filesystem::is_directory(data_dir() / "update-backups", ignored)) return 0;
        std::size_t sets = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator(data_dir() / "update-backups")) {
            if (entry.path().filename().string().rfind(".partial", 0) == 0) ++sets;
        }
        return sets;
    }

    TempDir m_dir;
    // Initialised from m_dir, which must therefore stay declared before it.
    std::filesystem::path m_program_dir = m_dir.path();
    InstallCounter m_installs;
};

const char* const k_download_failed =
    "Download or signature verification failed. Your installed version is unchanged.";
const char* const k_cannot_install =
    "Studio 9.9.9 cannot be installed here. Your installed version is unchanged.";

TEST_F(UpdaterFlow, InstallsASignedReleaseAfterABackupAndAsksForTheRestart) {
    // The service offers v9.9.9 while the signature names 9.9.9. The leading v must make no
    // difference.
    serve_release("v9.9.9", program_text("new program"), program_text("new program"));
    // The updater is a temporary and is gone after this statement, while the result still holds
    // the install's ticket.
    const UpdateRunResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    EXPECT_EQ(read_text(program()), program_text("new program"));
    struct stat info {};
    ASSERT_EQ(::stat(program().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750U) << "the old file's permission bits";
    EXPECT_EQ(backup_sets(), 1U);
    EXPECT_TRUE(result.installed.counted()) << "the install's ticket, for the restart request";
}

TEST_F(UpdaterFlow, ReportsWithoutTouchingAnythingWhenNotInstalling) {
    serve_release("9.9.9", program_text("new program"), program_text("new program"));
    // With the flag off the run ends after the query, although the release on offer could be
    // installed.
    const UpdateRunResult result = updater()->run(InstallFlag::Off);
    EXPECT_EQ(result.outcome, Outcome::Success);
    EXPECT_EQ(result.sentence, "Studio 9.9.9 is available. Choose installation at next start.");
    EXPECT_EQ(https().targets(), std::vector<std::string>{"/manifest"}) << "no download";
    EXPECT_EQ(read_text(program()), program_text("old program"));
    EXPECT_EQ(backup_sets(), 0U);
}

TEST_F(UpdaterFlow, RefusesAPackageThatDoesNotMatchItsSignature) {
    // The served bytes differ from the signed ones in the last letter only and have the same
    // length, so a check of the size would not notice.
    serve_release("9.9.9", program_text("new program"), program_text("new progran"));
    const UpdateRunResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(result.sentence,
              "Download or signature verification failed. Your installed version is unchanged.");
    EXPECT_EQ(read_text(program()), program_text("old program"));
    EXPECT_EQ(backup_sets(), 0U) << "no backup before the signature holds";
    EXPECT_FALSE(m_installs.under_way()) << "no install stays counted";
}

TEST_F(UpdaterFlow, LinkedDataStopsTheInstallBeforeTheProgramIsTouched) {
    serve_release("9.9.9", program_text("new program"), program_text("new program"));
    // The backup refuses data with links in it. As it comes before the install, the program must
    // still be the old one.
    std::filesystem::create_symlink("/etc", data_dir() / "projects" / "linked");
    const UpdateRunResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.outcome, Outcome::Failure);
    EXPECT_EQ(result.sentence, "Could not back up your data. Update not installed.");
    EXPECT_EQ(read_text(program()), program_text("old program"));
    EXPECT_FALSE(m_installs.under_way()) << "no install stays counted";
}

TEST_F(UpdaterFlow, AnUpToDateServiceAndAFailingOneGiveTheirSentences) {
    // The service answers 204 when it has nothing newer. That is a success, unlike the 500 below,
    // which must not read as being up to date.
    https().set_routes({{"/manifest", answer(204)}});
    EXPECT_EQ(updater()->run(InstallFlag::On).sentence, "Your Studio is up to date.");
    https().set_routes({{"/manifest", answer(500)}});
    EXPECT_EQ(updater()->run(InstallFlag::On).sentence,
              "Could not check for updates. Your installed version is unchanged.");
}

TEST_F(UpdaterFlow, TheExitSeesAnInstallUnderWayUntilItsTicketGoesAndNoneStartsAfterIt) {
    // An RPM, as far as the format check goes, and a stand-in for pkexec
    // that takes its time.
    std::string rpm(97, '\0');
    rpm.replace(0, 4, "\xED\xAB\xEE\xDB");
    serve_release("9.9.9", rpm, rpm);
    const auto stubs = m_dir.path() / "stubs";
    std::filesystem::create_directories(stubs);
    const auto marks = m_dir.path().string();
    // The two marks bracket a pause of one second. In that time the install is known to be under
    // way, and the test can begin the exit.
    write_text(stubs / "pkexec",
               "#!/bin/sh\n: > '" + marks + "/started'\nsleep 1\n: > '" + marks + "/finished'\n");
    std::filesystem::permissions(stubs / "pkexec", std::filesystem::perms::owner_all);
    // The stub's folder comes first, so it is found before a real pkexec. The system folders stay
    // in the path for the commands that the script and the updater call.
    const std::string path = stubs.string() + ":/usr/bin:/bin";
    service::test::ScopedEnv stub_path("PATH", path.c_str());

    auto flow = updater(PackageType::Rpm);
    // Written by the thread below and read only after the join, so the two threads never use it at
    // the same time.
    UpdateRunResult result;
    std::thread run([&] { result = flow->run(InstallFlag::On); });
    // Bounds the wait, so that an install which never starts fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(m_dir.path() / "started") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(m_dir.path() / "started"));
    EXPECT_TRUE(m_installs.begin_exit()) << "the install under way was not seen";
    run.join();
    // The run waited for the tool to end, even though the exit had begun in the meantime.
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "finished"));
    EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    // Counted until whoever asks for the restart lets the ticket go.
    EXPECT_TRUE(m_installs.under_way());
    result.installed = {};
    EXPECT_FALSE(m_installs.under_way());
    // Once the exit has begun, no install starts any more.
    rpm.push_back('\x01');
    // The added byte makes this another package. The one just installed would be refused as
    // installed before, with another sentence, and the run would not get as far as the install.
    serve_release("9.9.9", rpm, rpm);
    // The sentence of the install step: download and backup went through, and only the start of
    // the install was turned down.
    EXPECT_EQ(flow->run(InstallFlag::On).sentence,
              "Installation failed. Your data backup is retained. Your installed version is "
              "unchanged.");
}

TEST_F(UpdaterFlow, ARelabelledSignatureCannotInstallTheHashAsTheProgram) {
    // A genuine pre-hashed signature relabelled as a legacy one covers the
    // package's hash as if it were the message: the service serves the hash.
    const std::string real = program_text("new program");
    const std::string signature_file = sign(real);
    std::vector<std::string> lines;
    // Splits the file into lines without their line ends. If the last line has no line end, find
    // gives npos, substr takes the rest, and the position is set to the size, which ends the loop.
    for (std::size_t at = 0; at < signature_file.size();) {
        const auto end = signature_file.find('\n', at);
        lines.push_back(signature_file.substr(at, end - at));
        at = end == std::string::npos ? signature_file.size() : end + 1;
    }
    // A minisign file has four lines: the untrusted comment, the signature, the trusted comment
    // and the signature over both of those last two.
    ASSERT_GE(lines.size(), 4U);
    std::string raw = unbase64(lines[1]);
    // The first two bytes name the algorithm: ED for a signature over the hash, Ed for a legacy
    // one over the message itself. Changing the second byte therefore relabels it and leaves the
    // signature as it was.
    ASSERT_EQ(raw.substr(0, 2), "ED");
    raw[1] = 'd';
    lines[1] = base64(raw);
    std::string relabelled;
    for (const auto& line : lines) relabelled += line + "\n";
    // Minisign hashes with BLAKE2b at its full length of 64 bytes, which is this constant. The
    // null key below makes it the plain, unkeyed hash.
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(real.data()), real.size(), nullptr,
                       0);
    // The signature has been altered by hand, so it is served as it is; serve_release would make a
    // new one.
    serve_signed("9.9.9", relabelled, {{"status", 200}, {"body_base64", base64(hash)}});

    // The relabelled signature does hold for the served bytes, which are no
    // program.
    const UpdateRunResult result = updater()->run(InstallFlag::On);
    // Not k_download_failed: the refusal comes from the check of the package's kind, since a bare
    // hash does not start as an ELF file.
    EXPECT_EQ(result.sentence, k_cannot_install);
    EXPECT_EQ(read_text(program()), program_text("old program"));
    EXPECT_EQ(backup_sets(), 0U);
    EXPECT_FALSE(m_installs.under_way()) << "no install stays counted";
}

TEST_F(UpdaterFlow, TheVersionASignatureNamesMustBeTheOfferedOne) {
    // One trusted comment, whether the updater accepts signatures that name no version, and
    // whether the release may be installed.
    struct Case {
        const char* trusted_comment;
        bool accept_unversioned;
        bool installs;
    };
    // The version is one of the fields between tabs, with or without a leading v. A signature
    // without such a field is accepted only under the setting. A field that names another version,
    // or an empty one, is refused even then, as the second and third cases show.
    for (const Case& c : {
             Case{"timestamp:1\tfile:Velto.AppImage\tversion:0.3.6", false, false},
             Case{"version:9.9.8", true, false},
             Case{"version:", true, false},
             Case{"a release without a version", false, false},
             Case{"timestamp:1\tfile:Velto.AppImage", false, false},
             Case{"timestamp:1\tversion:9.9.9", false, true},
             Case{"version:v9.9.9", false, true},
             // A service whose signer cannot name the version.
             Case{"a release without a version", true, true},
         }) {
        SCOPED_TRACE(std::string(c.trusted_comment) +
                     (c.accept_unversioned ? ", unversioned accepted" : ""));
        // An earlier case may have installed its package, so each one starts again from the old
        // program.
        write_text(program(), program_text("old program"));
        // The bytes differ from case to case, because a package installed just before would be
        // refused for that reason alone. The plus sign sets apart the two cases that share a
        // trusted comment.
        const std::string package =
            program_text(std::string(c.trusted_comment) + (c.accept_unversioned ? "+" : ""));
        serve_release("9.9.9", package, package, c.trusted_comment);
        const UpdateRunResult result =
            updater_with([&](UpdaterConfig& config) {
                config.service.updater.dangerous_accept_unversioned_signatures =
                    c.accept_unversioned;
            })->run(InstallFlag::On);
        if (c.installs) {
            EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
            EXPECT_EQ(read_text(program()), package);
        } else {
            EXPECT_EQ(result.sentence, k_download_failed);
            EXPECT_EQ(read_text(program()), program_text("old program"));
        }
    }
    EXPECT_EQ(backup_sets(), 3U) << "a backup for each install, none for a refusal";
}

TEST_F(UpdaterFlow, TheSamePackageIsNeverInstalledTwiceInARow) {
    // An older signed program offered as a newer version: once installed, the
    // running version is still older and the offer comes again.
    serve_release("9.9.9", program_text("the same old program"),
                  program_text("the same old program"), "version:9.9.9");
    EXPECT_EQ(updater()->run(InstallFlag::On).outcome, Outcome::Restarting);
    EXPECT_FALSE(m_installs.under_way()) << "the ticket went with the result";
    // The record lies in the data directory, not in the updater, so the fresh updaters below find
    // it as well.
    const auto recorded = read_last_install(data_dir());
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->from_version, "0.3.6");
    EXPECT_EQ(recorded->version, "9.9.9");

    // Offered again, also signed again with another trusted comment, it is
    // refused before anything is downloaded.
    for (const char* trusted_comment : {"version:9.9.9", "version:9.9.9\tsigned again"}) {
        SCOPED_TRACE(trusted_comment);
        // Another trusted comment gives another signature file for the same package. The refusal
        // must not depend on that file being the same as before.
        serve_release("9.9.9", program_text("the same old program"),
                      program_text("the same old program"), trusted_comment);
        // The log still holds the download of the first install, which would hide whether this run
        // downloads anything.
        https().clear_log();
        const UpdateRunResult again = updater()->run(InstallFlag::On);
        EXPECT_EQ(again.outcome, Outcome::Failure);
        EXPECT_EQ(again.sentence,
                  "Studio 9.9.9 cannot be installed here. Your installed version is unchanged.");
        EXPECT_EQ(https().targets(), std::vector<std::string>{"/manifest"}) << "nothing downloaded";
    }
    EXPECT_EQ(backup_sets(), 1U);

    // Another package is another offer.
    serve_release("9.9.9", program_text("a fixed program"), program_text("a fixed program"),
                  "version:9.9.9");
    EXPECT_EQ(updater()->run(InstallFlag::On).outcome, Outcome::Restarting);
    EXPECT_EQ(backup_sets(), 2U);
}

TEST_F(UpdaterFlow, AnInstallBoundToFailTakesNoBackup) {
    // A Debian-packaged shell offered an AppImage under the generic key.
    serve_release("9.9.9", program_text("new program"), program_text("new program"));
    // The kind of the package shows only once it has been downloaded, so this refusal comes after
    // the download but still before the backup.
    EXPECT_EQ(updater(PackageType::Deb)->run(InstallFlag::On).sentence, k_cannot_install);
    EXPECT_EQ(backup_sets(), 0U);

    // The first half needs no rights and has been checked by now; only the mounts below do.
    if (::geteuid() != 0) GTEST_SKIP() << "the read-only folder needs root";
    const auto folder = m_dir.path() / "apps";
    std::filesystem::create_directories(folder);
    move_program_to(folder);
    // A remount needs a mount point, so the folder is first bound onto itself. The second mount
    // then makes just this folder read-only. Permission bits would not do, because root may write
    // in spite of them.
    const ScopedMount bound({"--bind", folder.native()}, folder);
    ASSERT_TRUE(bound.valid());
    const ScopedMount read_only({"-o", "remount,ro,bind"}, folder);
    ASSERT_TRUE(read_only.valid());
    https().clear_log();
    const UpdateRunResult result = updater()->run(InstallFlag::On);
    EXPECT_EQ(result.sentence, k_cannot_install);
    // The folder is looked at before the download, so an install that cannot succeed costs only
    // the query.
    EXPECT_EQ(https().targets(), std::vector<std::string>{"/manifest"}) << "nothing downloaded";
    EXPECT_EQ(backup_sets(), 0U);
    EXPECT_EQ(partial_sets(), 0U);
}

// Sets up folders that a run has to clear away and a list of look-alikes that it must keep, then
// makes one run and checks both.
TEST_F(UpdaterFlow, WorkingDirectoriesThatEarlierRunsLeftGoAtTheNextRun) {
    using detail::FreshDir;
    const auto tmp = m_dir.path() / "tmp";
    const auto cache = m_dir.path() / "cache";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(cache);
    // Made as an install makes them, then left as a process that ended
    // during a download leaves them.
    const auto left_behind = [](const std::filesystem::path& location, std::string_view prefix) {
        auto dir = FreshDir::create(location, prefix);
        EXPECT_TRUE(dir) << dir.error().message;
        const auto path = dir->path();
        write_text(path / "package", "the first bytes of a package");
        // Lets the folder stay when the FreshDir ends at the return. The one in use further down
        // differs in that its FreshDir is still alive during the run.
        dir->keep();
        return path;
    };
    // One folder for each prefix, each in another of the three locations. A single updater has to
    // clear them all.
    const auto ours =
        std::vector<std::filesystem::path>{left_behind(tmp, detail::k_appimage_work_prefix),
                                           left_behind(cache, detail::k_deb_work_prefix),
                                           left_behind(m_program_dir, detail::k_rpm_work_prefix)};
    // A folder inside the folder, so that the removal has to go down into it.
    std::filesystem::create_directories(ours[0] / "inner");
    write_text(ours[0] / "inner" / "incoming.AppImage", "unpacked");

    // Held until the test ends, so during the run it looks like the folder of an install still at
    // work.
    auto in_use = FreshDir::create(tmp, detail::k_appimage_work_prefix);
    ASSERT_TRUE(in_use) << in_use.error().message;
    write_text(in_use->path() / "package", "a download under way");
    std::vector<std::filesystem::path> kept = {in_use->path() / "package"};
    // Only root can give a folder away. The name fits, but a folder that belongs to another user
    // has to stay.
    if (::geteuid() == 0) {
        const auto others = left_behind(tmp, detail::k_appimage_work_prefix);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        kept.push_back(others / "package");
    }
    // The link has a fitting name. Were it followed, the removal would empty a folder that the
    // updater never made.
    const auto linked = m_dir.path() / "linked";
    std::filesystem::create_directories(linked);
    write_text(linked / "precious", "not the updater's");
    kept.push_back(linked / "precious");
    const auto link = tmp / (std::string(detail::k_appimage_work_prefix) + "L1nked");
    std::filesystem::create_directory_symlink(linked, link);
    // Near misses of the name: a suffix of seven characters where the real ones here have six, a
    // name that only resembles the others, and a suffix with a dot in it.
    for (const std::string& name :
         {std::string(detail::k_appimage_work_prefix) + "notours",
          std::string("velto-update-abcdef"), std::string(detail::k_deb_work_prefix) + "ab.def"}) {
        std::filesystem::create_directories(tmp / name);
        write_text(tmp / name / "file", "unrelated");
        kept.push_back(tmp / name / "file");
    }
    // The name fits, but this is a plain file, and only folders are cleared away.
    write_text(tmp / (std::string(detail::k_rpm_work_prefix) + "F1le00"), "a file, not a folder");
    kept.push_back(tmp / (std::string(detail::k_rpm_work_prefix) + "F1le00"));

    // Made before the pause and before the fresh folder below, because the age of a folder is
    // judged against the making of the updater.
    auto flow = updater_with([&](UpdaterConfig& config) {
        config.target.temp_locations = {tmp, cache, m_program_dir};
    });
    // Made after this process began: a run of this process that has not
    // taken its lock yet. The wait lets the file system's coarse clock pass
    // the updater's making.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto fresh = tmp / (std::string(detail::k_appimage_work_prefix) + "Fre5h0");
    std::filesystem::create_directories(fresh);
    kept.push_back(fresh);

    // Neither an offer nor the install flag is needed: the clearing happens on a run that only
    // asks.
    https().set_routes({{"/manifest", answer(204)}});
    EXPECT_EQ(flow->run(InstallFlag::Off).sentence, "Your Studio is up to date.");
    for (const auto& path : ours) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    // The loop above looked at the file behind the link. The link itself has to be there still as
    // well.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(UpdaterFlow, AFullDiskStopsTheUpdateBeforeItFillsTheDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "the small file system needs root";
    // 2 shifted by 20 bits is 2097152 bytes, or 2 MiB, that each run must leave free.
    constexpr std::uint64_t k_keep_free = std::uint64_t{2} << 20;
    const auto small = m_dir.path() / "small";
    std::filesystem::create_directories(small);
    // A file system of 8 MiB, small enough to run full without touching the real disk.
    const ScopedMount tmpfs({"-t", "tmpfs", "-o", "size=8m", "tmpfs"}, small);
    ASSERT_TRUE(tmpfs.valid());
    const auto adjust = [&](UpdaterConfig& config) { config.keep_free_bytes = k_keep_free; };

    // The package does not fit beside the program.
    std::filesystem::create_directories(small / "apps");
    move_program_to(small / "apps");
    // 12 MiB, more than the whole file system holds, so the download cannot fit whatever else is
    // on it.
    const std::string large = program_text(std::string(12 << 20, 'L'));
    serve_release("9.9.9", large, large);
    EXPECT_EQ(updater_with(adjust)->run(InstallFlag::On).sentence, k_download_failed);
    EXPECT_GE(free_bytes(small), k_keep_free);
    // One entry is left, the program, so the part already downloaded has been removed again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small / "apps"),
                            std::filesystem::directory_iterator()),
              1)
        << "only the program is left";

    // The package fits, but a backup of the data would not.
    move_program_to(m_dir.path());
    const auto data = small / "data";
    std::filesystem::create_directories(data);
    // 5 MiB of data leave at most 3 MiB of the 8 free. A copy would need another 5 MiB, and 2 MiB
    // have to stay free besides.
    write_text(data / "big.velto", std::string(5 << 20, 'D'));
    // Calls the first adjustment as well, so the limit on free space still holds, and points the
    // updater at the data on the small file system.
    const auto adjust_data = [&](UpdaterConfig& config) {
        adjust(config);
        config.data_dir = [data] { return Result<std::filesystem::path>(data); };
    };
    serve_release("9.9.9", program_text("new program"), program_text("new program"));
    EXPECT_EQ(updater_with(adjust_data)->run(InstallFlag::On).sentence,
              "Could not back up your data. Update not installed.");
    // The room is checked before the backup begins, so not even its folder has been made.
    EXPECT_FALSE(std::filesystem::exists(data / "update-backups"));
    EXPECT_EQ(read_text(program()), program_text("old program"));
}

TEST_F(UpdaterFlow, AtStartATricklingServiceIsGivenUpSoon) {
    // A run at start gives up once less than 1024 bytes a second have come in for 2 seconds. The
    // budget of 30 seconds is far longer, which leaves the stall rule to end this run.
    const auto bounded = [](UpdaterConfig& config) {
        config.start_bounds.budget = std::chrono::seconds(30);
        config.start_bounds.stall_bytes_per_second = 1024;
        config.start_bounds.stall_time = std::chrono::seconds(2);
    };
    const std::string package = program_text(std::string(64 << 10, 'T'));
    serve_signed("9.9.9", sign(package),
                 {{"status", 200}, {"body_base64", base64(package)}, {"trickle", 2}});
    // The start bounds belong to runs of this kind, so the run has to say that it is one.
    EXPECT_EQ(updater_with(bounded)->run(InstallFlag::On, RunKind::AtStart).sentence,
              k_download_failed);
    EXPECT_EQ(read_text(program()), program_text("old program"));

    // A run that the Studio asked for may take its time; one at start must
    // also end within its budget whatever moves, here a manifest.
    const auto budget = [](UpdaterConfig& config) {
        config.start_bounds.budget = std::chrono::seconds(3);
        // Both stall times are far beyond the budget of 3 seconds, so a stall cannot end this run
        // first; only the budget can.
        config.service.request.stall_time = std::chrono::seconds(60);
        config.start_bounds.stall_time = std::chrono::seconds(60);
        config.start_bounds.stall_bytes_per_second = 1;
    };
    https().set_routes(
        {{"/manifest", {{"status", 200}, {"body", std::string(4096, ' ')}, {"trickle", 64}}}});
    // The budget runs out while the manifest is still arriving, so the sentence is that of a
    // failed query and not of a failed download.
    EXPECT_EQ(updater_with(budget)->run(InstallFlag::On, RunKind::AtStart).sentence,
              "Could not check for updates. Your installed version is unchanged.");
}

}  // namespace
}  // namespace velto::updates
