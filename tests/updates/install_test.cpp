// The AppImage procedure on real files: the installed AppImage is a file in
// a scratch folder, and archives are made by tar at test time.
#include "updates/install_appimage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"
#include "updates/install.h"

namespace velto::updates {
namespace {

using namespace install_test;

// The archive tests build these as aggregates, so the field order matters: name and content come
// first and the rest may be left out. For a symlink the mode is ignored.
struct TarMember {
    std::string name;
    std::string content;  // a regular file, or the target of a link
    bool symlink = false;
    fs::perms mode = fs::perms(0755);
};

// A gzip-compressed tar archive of the members, in the given order, by tar.
std::string make_tar_gz(const fs::path& scratch, const std::vector<TarMember>& members) {
    // The folder is removed again before returning, so a second call in the same scratch directory
    // starts empty and cannot pick up earlier members.
    const fs::path source = scratch / "tar-source";
    // The -C option makes tar resolve the names inside the source folder, so an entry is stored as
    // "notes.txt" and not under the scratch path. The archive itself lies outside that folder.
    std::vector<std::string> argv{"/usr/bin/tar", "czf", (scratch / "package.tar.gz").native(),
                                  "-C", source.native()};
    for (const auto& member : members) {
        const fs::path path = source / member.name;
        fs::create_directories(path.parent_path());
        if (member.symlink) {
            // The target is stored as given, unresolved, so "notes.txt" refers to a sibling of the
            // link.
            fs::create_symlink(member.content, path);
        } else {
            write_file(path, member.content, member.mode);
        }
        // Naming each member on the command line fixes the archive order, which a listing of the
        // folder would not. It also means no separate entry for a folder such as "bundle".
        argv.push_back(member.name);
    }
    // A non-fatal check, because the fatal gtest macros need a function that returns void.
    EXPECT_EQ(run(argv).status, 0);
    const std::string text = read_file(scratch / "package.tar.gz");
    fs::remove_all(source);
    fs::remove(scratch / "package.tar.gz");
    return text;
}

// The start of every AppImage: the install takes only ELF files.
constexpr std::string_view k_elf =
    "\x7F"
    "ELF";

// Four magic bytes followed by plain text: enough to be taken for an ELF file, and different texts
// tell the old program from the new one.
std::string program_text(std::string_view text) {
    return std::string(k_elf) + std::string(text);
}

// An installed AppImage in a folder of its own and a temporary location on
// the same file system.
class AppImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bits 0750 differ from the 0600 of a signed package and from the modes used in the
        // archives, so finding them after an install shows that they came from the old program.
        write_file(program(), old_program(), fs::perms(0750));
        // This must exist even if no install uses it, since tree() throws on a missing folder.
        fs::create_directories(temp());
    }

    [[nodiscard]] static std::string old_program() { return program_text(" old program\n"); }
    [[nodiscard]] fs::path program() const { return m_scratch.path() / "apps" / "Velto.AppImage"; }
    [[nodiscard]] fs::path temp() const { return m_scratch.path() / "tmp"; }
    [[nodiscard]] const fs::path& scratch() const { return m_scratch.path(); }

    // Prepares the install, puts `package` where the download would, and
    // installs it.
    Result<void> install_package(std::string_view package,
                                 std::vector<fs::path> locations = {}) const {
        // A default argument cannot call a non-static member, so an empty list stands for the
        // usual location.
        if (locations.empty()) locations = {temp()};
        // The work object must stay alive until the install returns, because both the package and
        // the install paths lie in its directory. The callers look for leftovers after it has gone
        // out of scope.
        auto work = appimage_work_dir(program(), locations);
        if (!work) return pass_on(work);
        EXPECT_EQ(mode_of(work->path()), 0700u);
        const auto verified = m_packages.make(work->path() / "package", package);
        return install_appimage(verified, {program(), work->path(), 0});
    }

    void expect_old_program_back() const {
        EXPECT_EQ(read_file(program()), old_program());
        EXPECT_EQ(mode_of(program()), 0750u);
    }

    // Nothing of the install may remain: no working directory, no probe and
    // no second program beside the first.
    void expect_no_leftovers() const {
        EXPECT_TRUE(tree(temp()).empty());
        // Comparing the whole listing catches a temporary file under any name beside the program,
        // as well as a program that has vanished.
        EXPECT_EQ(tree(program().parent_path()), std::set<std::string>{"Velto.AppImage"});
    }

private:
    // This has to be declared before the signer, whose initializer already uses its path.
    ScratchDir m_scratch;
    SignedPackages m_packages{m_scratch.path() / "keys"};
};

TEST_F(AppImageTest, PlainPackageReplacesTheFileAndKeepsItsPermissionBits) {
    // The package is 200,004 bytes long: the ELF magic and the filler.
    const std::string new_program = program_text(std::string(200'000, 'N'));
    ASSERT_TRUE(install_package(new_program));
    EXPECT_EQ(read_file(program()), new_program);
    EXPECT_EQ(mode_of(program()), 0750u);
    expect_no_leftovers();
}

// Four near misses come before the right entry and one match comes after it, so taking the first
// name that looks similar, following the link or taking the last match would each install the
// wrong text.
TEST_F(AppImageTest, ArchiveInstallsTheFirstRegularFileNamedAppImageWithTheOldBits) {
    // The entry lacks the execute bit: the installed program must still run.
    const std::vector<TarMember> members{
        {"notes.txt", "release notes\n"},
        {"lower.appimage", "wrong case\n"},
        {"link.AppImage", "notes.txt", true},
        {".AppImage", "no name before the extension\n"},
        {"bundle/Velto_Studio_0.4.0_amd64.AppImage", program_text(" new\n"), false,
         fs::perms(0644)},
        {"later.AppImage", "not the first\n"},
    };
    ASSERT_TRUE(install_package(make_tar_gz(scratch(), members)));

    // The entry sits in a subfolder under another file name, yet its content must end up at the
    // installed program's own path.
    EXPECT_EQ(read_file(program()), program_text(" new\n"));
    EXPECT_EQ(mode_of(program()), 0750u);
    expect_no_leftovers();
}

struct FailingPackage {
    const char* name;
    // A function, because the archives need the fixture's scratch folder, which is known only once
    // the test runs.
    std::function<std::string(const fs::path& scratch)> package;
    std::optional<UpdatesError> kind;  // the error's kind, where only one is right
    // The default asks for no limit, so the cases that fail by their content run without one.
    rlim_t file_size_limit = RLIM_INFINITY;
};

// Lowers this process's file size limit, so that writing a larger file
// fails with EFBIG: a failure that holds for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // The signal has to be ignored before the limit drops: its default action ends the
        // process, whereas an ignored signal lets the write return EFBIG.
        m_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        // Only the soft limit changes. The hard limit stays, so a process without privileges can
        // raise the soft one again afterwards.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The reverse order of the constructor: the limit goes up first, so there is no moment with a
    // low limit and a deadly signal.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_handler);
    }
    // A copy would restore the limit a second time, perhaps while another object still relies on
    // it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_handler{};
};

TEST_F(AppImageTest, FailedInstallLeavesTheOldProgramInPlace) {
    const std::vector<FailingPackage> cases{
        {"archive without an AppImage",
         [](const fs::path& dir) {
             return make_tar_gz(dir, {{"notes.txt", "notes\n"}, {"Velto.appimage", "case\n"}});
         },
         UpdatesError::PackageFormat},
        {"corrupt gzip", [](const fs::path&) { return std::string("\x1F\x8B\x08\x00junk", 8); },
         std::nullopt},
        {"unpack fails",
         [](const fs::path& dir) {
             // The program is 65,540 bytes, far above the limit of 4096, while its run of equal
             // letters compresses to a small archive. Unpacking is therefore what hits the limit.
             return make_tar_gz(dir,
                                {{"Velto.AppImage", program_text(std::string(64 << 10, 'N'))}});
         },
         UpdatesError::Io, 4096},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.name);
        // Building and signing happen before the limit is lowered, because child processes such as
        // tar inherit it.
        const std::string package = failing.package(scratch());
        {
            auto work = appimage_work_dir(program(), {temp()});
            ASSERT_TRUE(work) << work.error().message;
            // The fixture's own signer is private to it. This one makes a new key pair over the
            // same files in each round.
            const auto verified =
                SignedPackages(scratch() / "keys").make(work->path() / "package", package);
            // Declared outside the limit's scope so that the result outlives it and the checks
            // below run with the normal limit.
            Result<void> installed;
            {
                FileSizeLimit limit(failing.file_size_limit);
                installed = install_appimage(verified, {program(), work->path(), 0});
            }
            ASSERT_FALSE(installed);
            if (failing.kind) {
                EXPECT_TRUE(installed.error().is(*failing.kind)) << installed.error().message;
            }
            // Checked while the working directory still exists: the old program must already be in
            // place when the install returns, without help from the cleanup.
            expect_old_program_back();
        }
        // The inner scope has ended, so the working directory must be gone by now.
        expect_no_leftovers();
    }
}

TEST_F(AppImageTest, TheProgramPathNamesAWholeProgramThroughoutTheInstall) {
    // A large archive takes a while to unpack; all that time the path must
    // name the old program, and then the new one, never nothing.
    const std::string new_program = program_text(std::string(48 << 20, 'N'));
    const std::string package = make_tar_gz(scratch(), {{"Velto.AppImage", new_program}});
    std::atomic<bool> done = false;
    std::atomic<int> missing = 0;
    std::atomic<int> looks = 0;
    std::thread watcher([&] {
        while (!done) {
            struct stat seen {};
            // An install that removed the old file before moving the new one in would leave a gap
            // in which stat fails.
            if (::stat(program().c_str(), &seen) != 0) ++missing;
            ++looks;
        }
    });
    const auto installed = install_package(package);
    // The watcher is stopped and joined before any fatal check. Returning from the test with a
    // joinable thread would end the whole process.
    done = true;
    watcher.join();
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(missing, 0) << "of " << looks << " looks";
    EXPECT_EQ(fs::file_size(program()), new_program.size());
    expect_no_leftovers();
}

// The device-dependent cases need a second file system; /dev/shm is one on
// most machines.
std::optional<fs::path> other_file_system(const fs::path& than) {
    struct stat ours {
    }, shm{};
    if (::stat(than.c_str(), &ours) != 0 || ::stat("/dev/shm", &shm) != 0) return std::nullopt;
    // Equal device numbers mean the same file system, and an unwritable folder would fail for a
    // reason the test is not about. Both lead to a skip.
    if (ours.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
    return fs::path("/dev/shm");
}

std::set<std::string> work_dirs_in(const fs::path& location) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(location)) {
        // Other programs use this shared folder too, so only entries with the working directory's
        // prefix are compared.
        if (entry.path().filename().native().starts_with("velto-appimage-update-")) {
            found.insert(entry.path().filename());
        }
    }
    return found;
}

TEST_F(AppImageTest, TemporaryLocationOnAnotherFileSystemIsPassedOver) {
    const auto other = other_file_system(scratch());
    if (!other) GTEST_SKIP() << "no second file system";
    const auto before = work_dirs_in(*other);

    // The foreign location comes first, so success shows that it was passed over and the next one
    // tried.
    ASSERT_TRUE(install_package(program_text(" new"), {*other, temp()}));
    EXPECT_EQ(read_file(program()), program_text(" new"));

    // With no other choice the call has to fail, rather than settle for a directory from which no
    // rename can reach the program.
    const auto refused = appimage_work_dir(program(), {*other});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(UpdatesError::NoWorkDir)) << refused.error().message;
    EXPECT_EQ(work_dirs_in(*other), before);
    expect_no_leftovers();
}

TEST_F(AppImageTest, ALocationWhoseRenamesCrossAMountIsPassedOver) {
    // A bind mount of a folder of the same file system: the device numbers
    // agree, yet a rename out of it fails with EXDEV.
    fs::create_directories(scratch() / "real-tmp");
    fs::create_directories(scratch() / "bound-tmp");
    // The mount belongs to the test body, so it is destroyed before the fixture removes the
    // scratch folder around it.
    const ScopedMount bound({"--bind", (scratch() / "real-tmp").native()}, scratch() / "bound-tmp");
    if (!bound.valid()) GTEST_SKIP() << "needs root to make a bind mount";

    auto work = appimage_work_dir(program(), {scratch() / "bound-tmp", temp()});
    ASSERT_TRUE(work) << work.error().message;
    EXPECT_EQ(work->path().parent_path(), temp());
    // The real folder shows what was created through the mount, since both names lead to the same
    // directory.
    EXPECT_TRUE(tree(scratch() / "real-tmp").empty()) << "the passed-over directory is removed";
}

TEST_F(AppImageTest, AProgramThatCannotBeReplacedIsFoundBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path& program)> make_unreplaceable;
        std::function<void(const fs::path& program)> undo;
    };
    const std::vector<Case> cases{
        {"read-only folder",
         [](const fs::path& program) {
             // Binding the folder onto itself turns it into a mount of its own, so the read-only
             // remount affects this folder and not the file system below it.
             const auto folder = program.parent_path().native();
             return run({"/usr/bin/mount", "--bind", folder, folder}).status == 0 &&
                    run({"/usr/bin/mount", "-o", "remount,ro,bind", folder}).status == 0;
         },
         [](const fs::path& program) {
             (void)run({"/usr/bin/umount", program.parent_path().native()});
         }},
        {"immutable program file",
         [](const fs::path& program) {
             return run({"/usr/bin/chattr", "+i", program.native()}).status == 0;
         },
         [](const fs::path& program) {
             (void)run({"/usr/bin/chattr", "-i", program.native()});
         }},
        {"immutable folder",
         [](const fs::path& program) {
             // An immutable folder refuses new, removed and renamed entries, although the program
             // file itself stays writable.
             return run({"/usr/bin/chattr", "+i", program.parent_path().native()}).status == 0;
         },
         [](const fs::path& program) {
             (void)run({"/usr/bin/chattr", "-i", program.parent_path().native()});
         }},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mounts and chattr";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.make_unreplaceable(program())) {
            // A setup of two commands may have failed at the second, so it is undone here too. A
            // mount left behind would keep the scratch folder from being removed.
            c.undo(program());
            ADD_FAILURE() << "could not set the case up";
            continue;
        }
        const auto work = appimage_work_dir(program(), {temp()});
        // Undone before the checks, so that the old program can be inspected and the fixture can
        // clean up whatever the result is.
        c.undo(program());
        EXPECT_FALSE(work);
        if (!work) {
            EXPECT_TRUE(work.error().is(UpdatesError::NotReplaceable)) << work.error().message;
        }
        expect_old_program_back();
        expect_no_leftovers();
    }
}

TEST_F(AppImageTest, UnknownPackageTypeTakesTheAppImageProcedure) {
    const InstallTarget target{PackageType::Unknown, program(), {temp()}};
    {
        // The plan's scope closes before the leftovers are checked, and the package is signed at
        // the path that the plan chose.
        auto plan = prepare_install(target);
        ASSERT_TRUE(plan) << plan.error().message;
        const auto verified =
            SignedPackages(scratch() / "keys").make(plan->package_path(), program_text(" new"));
        ASSERT_TRUE(install(verified, *plan, target, 0));
    }
    EXPECT_EQ(read_file(program()), program_text(" new"));
    expect_no_leftovers();
}

}  // namespace
}  // namespace velto::updates
