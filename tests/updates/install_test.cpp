// The AppImage procedure on real files: the installed AppImage is a file in
// a scratch folder, and archives are made by tar at test time.
#include "updates/install_appimage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"
#include "updates/install.h"

namespace velto::updates {
namespace {

using namespace install_test;

bool any_moved_aside(const fs::path& root) {
    for (const auto& name : tree(root)) {
        if (fs::path(name).filename() == k_moved_aside_name) return true;
    }
    return false;
}

struct TarMember {
    std::string name;
    std::string content;  // a regular file, or the target of a link
    bool symlink = false;
    fs::perms mode = fs::perms(0755);
};

// A gzip-compressed tar archive of the members, in the given order, by tar.
Bytes make_tar_gz(const fs::path& scratch, const std::vector<TarMember>& members) {
    const fs::path source = scratch / "tar-source";
    std::vector<std::string> argv{"/usr/bin/tar", "czf", (scratch / "package.tar.gz").native(),
                                  "-C", source.native()};
    for (const auto& member : members) {
        const fs::path path = source / member.name;
        fs::create_directories(path.parent_path());
        if (member.symlink) {
            fs::create_symlink(member.content, path);
        } else {
            write_file(path, member.content, member.mode);
        }
        argv.push_back(member.name);
    }
    EXPECT_EQ(run(argv).status, 0);
    const std::string text = read_file(scratch / "package.tar.gz");
    fs::remove_all(source);
    fs::remove(scratch / "package.tar.gz");
    return bytes_of(text);
}

// An installed AppImage in a folder of its own and a temporary location on
// the same file system.
class AppImageTest : public ::testing::Test {
protected:
    static constexpr std::string_view k_old_program = "#!/bin/sh\necho old program\n";

    void SetUp() override {
        write_file(program(), k_old_program, fs::perms(0750));
        fs::create_directories(temp());
    }

    [[nodiscard]] fs::path program() const { return m_scratch.path() / "apps" / "Velto.AppImage"; }
    [[nodiscard]] fs::path temp() const { return m_scratch.path() / "tmp"; }
    [[nodiscard]] const fs::path& scratch() const { return m_scratch.path(); }

    [[nodiscard]] AppImageInstall target() const { return {program(), {temp()}, {}}; }

    void expect_old_program_back() const {
        EXPECT_EQ(read_file(program()), k_old_program);
        EXPECT_EQ(mode_of(program()), 0750u);
    }

    // Nothing of the install may remain: no working directory, and no
    // moved-aside program anywhere.
    void expect_no_leftovers() const {
        EXPECT_TRUE(tree(temp()).empty());
        EXPECT_FALSE(any_moved_aside(scratch()));
        EXPECT_EQ(tree(program().parent_path()), std::set<std::string>{"Velto.AppImage"});
    }

private:
    ScratchDir m_scratch;
};

TEST_F(AppImageTest, PlainPackageReplacesTheFileAndKeepsItsPermissionBits) {
    const std::string new_program(200'000, 'N');
    fs::path seen_aside;
    mode_t work_dir_mode = 0;
    std::string aside_content;
    auto install = target();
    install.on_moved_aside = [&](const fs::path& aside) {
        seen_aside = aside;
        work_dir_mode = mode_of(aside.parent_path());
        aside_content = read_file(aside);
    };

    ASSERT_TRUE(install_appimage(bytes_of(new_program), install));

    EXPECT_EQ(read_file(program()), new_program);
    EXPECT_EQ(mode_of(program()), 0750u);
    EXPECT_EQ(seen_aside.parent_path().parent_path(), temp());
    EXPECT_EQ(seen_aside.filename(), k_moved_aside_name);
    EXPECT_EQ(work_dir_mode, 0700u);
    EXPECT_EQ(aside_content, k_old_program);
    expect_no_leftovers();
}

TEST_F(AppImageTest, ArchiveInstallsTheFirstRegularFileNamedAppImage) {
    const std::vector<TarMember> members{
        {"notes.txt", "release notes\n"},
        {"lower.appimage", "wrong case\n"},
        {"link.AppImage", "notes.txt", true},
        {".AppImage", "no name before the extension\n"},
        {"bundle/Velto_Studio_0.4.0_amd64.AppImage", "new program\n", false, fs::perms(0755)},
        {"later.AppImage", "not the first\n"},
    };
    ASSERT_TRUE(install_appimage(make_tar_gz(scratch(), members), target()));

    EXPECT_EQ(read_file(program()), "new program\n");
    EXPECT_EQ(mode_of(program()), 0755u);
    expect_no_leftovers();
}

struct FailingPackage {
    const char* name;
    std::function<Bytes(const fs::path& scratch)> package;
    std::optional<std::string> error;  // the exact error, where there is one
    rlim_t file_size_limit = RLIM_INFINITY;
};

// Lowers this process's file size limit, so that writing a larger file
// fails with EFBIG: a failure that holds for root too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_handler{};
};

TEST_F(AppImageTest, FailedInstallPutsTheOldProgramBack) {
    const std::vector<FailingPackage> cases{
        {"archive without an AppImage",
         [](const fs::path& dir) {
             return make_tar_gz(dir, {{"notes.txt", "notes\n"}, {"Velto.appimage", "case\n"}});
         },
         k_no_appimage_in_archive_error},
        {"corrupt gzip",
         [](const fs::path&) { return Bytes{0x1F, 0x8B, 0x08, 0x00, 'j', 'u', 'n', 'k'}; },
         std::nullopt},
        {"plain write fails", [](const fs::path&) { return Bytes(64 << 10, 'N'); }, std::nullopt,
         4096},
        {"unpack fails",
         [](const fs::path& dir) {
             return make_tar_gz(dir, {{"Velto.AppImage", std::string(64 << 10, 'N')}});
         },
         std::nullopt, 4096},
    };
    for (const auto& failing : cases) {
        SCOPED_TRACE(failing.name);
        const Bytes package = failing.package(scratch());
        Result<void> installed;
        {
            FileSizeLimit limit(failing.file_size_limit);
            installed = install_appimage(package, target());
        }
        ASSERT_FALSE(installed);
        if (failing.error) {
            EXPECT_EQ(installed.error().message, *failing.error);
        }
        expect_old_program_back();
        expect_no_leftovers();
    }
}

TEST_F(AppImageTest, OldProgramThatCannotGoBackIsKeptAndReported) {
    auto install = target();
    // Something takes the program's place while it is moved aside, so that
    // neither the new nor the old program can be renamed there.
    install.on_moved_aside = [&](const fs::path&) { write_file(program() / "occupied", "x"); };

    const auto installed = install_appimage(bytes_of("new program"), install);

    ASSERT_FALSE(installed);
    const auto kept_dirs = tree(temp());
    ASSERT_EQ(kept_dirs.size(), 2u) << ::testing::PrintToString(kept_dirs);
    const fs::path kept = temp() / *kept_dirs.begin() / k_moved_aside_name;
    EXPECT_EQ(read_file(kept), k_old_program);
    EXPECT_EQ(mode_of(kept), 0750u);
    EXPECT_NE(installed.error().message.find("kept at " + kept.native()), std::string::npos)
        << installed.error().message;
}

// The device-dependent cases need a second file system; /dev/shm is one on
// most machines.
std::optional<fs::path> other_file_system(const fs::path& than) {
    struct stat ours {
    }, shm{};
    if (::stat(than.c_str(), &ours) != 0 || ::stat("/dev/shm", &shm) != 0) return std::nullopt;
    if (ours.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
    return fs::path("/dev/shm");
}

std::set<std::string> work_dirs_in(const fs::path& location) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(location)) {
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

    auto install = target();
    install.temp_locations = {*other, temp()};
    fs::path seen_aside;
    install.on_moved_aside = [&](const fs::path& aside) { seen_aside = aside; };
    ASSERT_TRUE(install_appimage(bytes_of("new program"), install));
    EXPECT_EQ(seen_aside.parent_path().parent_path(), temp());
    EXPECT_EQ(read_file(program()), "new program");

    install.temp_locations = {*other};
    const auto refused = install_appimage(bytes_of("newer program"), install);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, k_no_same_device_temp_error);
    EXPECT_EQ(read_file(program()), "new program");
    EXPECT_EQ(work_dirs_in(*other), before);
    expect_no_leftovers();
}

TEST_F(AppImageTest, UnknownPackageTypeTakesTheAppImageProcedure) {
    ASSERT_TRUE(install(bytes_of("new program"), {PackageType::Unknown, program(), {temp()}}));
    EXPECT_EQ(read_file(program()), "new program");
    expect_no_leftovers();
}

}  // namespace
}  // namespace velto::updates
