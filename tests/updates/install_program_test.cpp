// The package type marker, rewritten in a built executable and read back by
// running it; the program path that a restart starts; the temporary
// locations of an install.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"
#include "updates/install.h"
#include "updates/package_type.h"
#include "updates/program_path.h"

namespace velto::updates {
namespace {

using namespace install_test;

// The built probe is only ever a source here: tests write marked copies into a fresh scratch
// directory and run those, so one test's marker can't reach another.
class PackageProbe : public ::testing::Test {
protected:
    static fs::path probe() { return VELTO_PACKAGE_PROBE; }
    [[nodiscard]] const fs::path& scratch() const { return m_scratch.path(); }

    // The probe's environment, without an AppImage's variables.
    static std::vector<std::string> plain_environment() {
        // A test run started from inside an AppImage would inherit these two variables, and they
        // steer which program path is chosen. The "=" in each prefix keeps longer names that
        // merely begin the same way.
        std::vector<std::string> environment;
        // The environment array has no length; a null pointer ends it.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            if (text.starts_with("APPIMAGE=") || text.starts_with("APPDIR=")) continue;
            environment.emplace_back(text);
        }
        return environment;
    }

private:
    ScratchDir m_scratch;
};

TEST_F(PackageProbe, RewrittenMarkerIsReadBackByTheRunningProgram) {
    // The unmodified probe already carries "appimage", so the rows below also show that a rewrite
    // changes what is read.
    EXPECT_EQ(run({probe().native(), "type"}).output, "appimage\n");
    // The first six values come back as written. The last two are accepted by the writer, since
    // their characters and length are allowed, but the reader doesn't know them and answers
    // "unknown".
    const struct {
        const char* value;
        const char* read_back;
    } cases[] = {
        {"deb", "deb\n"},           {"rpm", "rpm\n"},
        {"appimage", "appimage\n"}, {"msi", "msi\n"},
        {"nsis", "nsis\n"},         {"unknown", "unknown\n"},
        {"snap", "unknown\n"},      {"appimage-x86_64-long-text-____", "unknown\n"},
    };
    for (const auto& rewrite : cases) {
        SCOPED_TRACE(rewrite.value);
        const fs::path copy = scratch() / (std::string("probe-") + rewrite.value);
        // The copy must exist before it can be run, so a failed write ends the test here.
        ASSERT_TRUE(write_package_type_marker(probe(), copy, rewrite.value));
        EXPECT_EQ(run({copy.native(), "type"}).output, rewrite.read_back);
        // A rewritten marker is found again by the next packaging step.
        const fs::path again = copy.native() + "-rpm";
        // The last row puts "rpm" over a 30-character value, so leftovers of the longer text would
        // show up in the output.
        ASSERT_TRUE(write_package_type_marker(copy, again, "rpm"));
        EXPECT_EQ(run({again.native(), "type"}).output, "rpm\n");
    }
}

TEST_F(PackageProbe, MarkerRewriteRefusesBadValuesAndFilesWithoutAMarker) {
    write_file(scratch() / "plain.txt", "no marker in here");
    // Every row but the last shares this destination, and no row may create it. A file left by one
    // refusal would therefore fail the rows after it as well.
    const fs::path copy = scratch() / "copy";
    // The length row is one character over the limit, the shortest value that is too long. In the
    // last row plain.txt has no marker either, yet the error is InvalidArgument and not Marker:
    // the two paths are compared before the marker is looked for.
    const struct {
        const char* name;
        fs::path source;
        fs::path destination;
        std::string value;
        UpdatesError kind;
    } cases[] = {
        {"empty value", probe(), copy, "", UpdatesError::InvalidArgument},
        {"upper case", probe(), copy, "Deb", UpdatesError::InvalidArgument},
        {"space", probe(), copy, "app image", UpdatesError::InvalidArgument},
        {"too long", probe(), copy, std::string(k_max_package_type_length + 1, 'a'),
         UpdatesError::InvalidArgument},
        {"no marker", scratch() / "plain.txt", copy, "deb", UpdatesError::Marker},
        {"missing source", scratch() / "missing", copy, "deb", UpdatesError::Io},
        {"same file", scratch() / "plain.txt", scratch() / "plain.txt", "deb",
         UpdatesError::InvalidArgument},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        const auto written =
            write_package_type_marker(refused.source, refused.destination, refused.value);
        EXPECT_FALSE(written);
        // The expectation above doesn't stop the test, so the error is read only when there is
        // one.
        if (!written) {
            EXPECT_TRUE(written.error().is(refused.kind)) << written.error().message;
        }
        // A refusal leaves no partial file behind, whether it comes from the value or from the
        // source.
        EXPECT_FALSE(fs::exists(copy));
    }
    // In the last row source and destination are one file; opening it for writing before the check
    // would have emptied it.
    EXPECT_EQ(read_file(scratch() / "plain.txt"), "no marker in here");
}

TEST_F(PackageProbe, RestartAfterThePackageManagerReplacedTheProgramStartsTheNewOne) {
    // The two files differ in their marker, so the output tells which one answered: "appimage" is
    // the old program, "deb" the new one.
    const fs::path installed = scratch() / "bin" / "velto-studio";
    fs::create_directories(installed.parent_path());
    ASSERT_TRUE(write_package_type_marker(probe(), installed, "appimage"));
    const fs::path upgrade = scratch() / "velto-studio.dpkg-new";
    ASSERT_TRUE(write_package_type_marker(probe(), upgrade, "deb"));

    // The probe reports its path with links resolved, so the expected text is resolved too, in
    // case the scratch directory is reached through a link.
    EXPECT_EQ(run({installed.native(), "path"}, plain_environment()).output,
              "executable " + fs::canonical(installed).native() + "\n");
    // The old program renames the new file over itself and restarts: the
    // new one must answer.
    const auto restarted =
        run({installed.native(), "restart", upgrade.native()}, plain_environment());
    EXPECT_EQ(restarted.status, 0);
    EXPECT_EQ(restarted.output, "deb\n");
}

TEST(ProgramPath, AppImageIsTakenOnlyWhenTheShellRunsFromIt) {
    const ScratchDir scratch;
    // Links are resolved up front because the chosen image is compared with a path built from this
    // root.
    const fs::path root = fs::canonical(scratch.path());
    const fs::path mount = root / ".mount_Velto";
    const fs::path executable = mount / "usr" / "bin" / "velto-studio";
    const fs::path image = root / "Velto.AppImage";
    write_file(executable, "x");
    write_file(image, "x");
    // Both directories exist, so the rows that use them are refused for where they lie and not
    // because they are missing.
    fs::create_directories(root / "elsewhere");
    fs::create_directories(root / ".mount_Vel");
    fs::create_symlink(image, root / "link.AppImage");
    const std::string mount_text = mount.native();
    const std::string image_text = image.native();

    // ".mount_Vel" is a prefix of ".mount_Velto" as text but not a parent directory, so paths must
    // be compared by whole components. "/" contains every executable and would prove nothing, so
    // it is refused. The link row yields the image itself, not the link.
    const struct {
        const char* name;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        std::optional<fs::path> chosen;  // the AppImage path, when it is taken
    } cases[] = {
        {"no AppImage", std::nullopt, mount_text, std::nullopt},
        {"empty APPIMAGE", "", mount_text, std::nullopt},
        {"relative APPIMAGE", "Velto.AppImage", mount_text, std::nullopt},
        {"missing file", (root / "Missing.AppImage").native(), mount_text, std::nullopt},
        {"a directory", (root / "elsewhere").native(), mount_text, std::nullopt},
        {"no APPDIR", image_text, std::nullopt, std::nullopt},
        {"relative APPDIR", image_text, ".mount_Velto", std::nullopt},
        {"APPDIR elsewhere", image_text, (root / "elsewhere").native(), std::nullopt},
        {"APPDIR a prefix of the name", image_text, (root / ".mount_Vel").native(), std::nullopt},
        {"APPDIR is the root", image_text, "/", std::nullopt},
        {"from the AppImage", image_text, mount_text, image},
        {"APPDIR with a trailing slash", image_text, mount_text + "/", image},
        {"through a link", (root / "link.AppImage").native(), mount_text, image},
    };
    for (const auto& choice : cases) {
        SCOPED_TRACE(choice.name);
        // An absent value is passed as a null pointer, as getenv gives for an unset variable,
        // which keeps it apart from the empty text in the second row.
        const auto chosen =
            choose_program_path(choice.appimage ? choice.appimage->c_str() : nullptr,
                                choice.appdir ? choice.appdir->c_str() : nullptr, executable);
        if (choice.chosen) {
            EXPECT_EQ(chosen.kind, ProgramKind::AppImage);
            EXPECT_EQ(chosen.path, *choice.chosen);
        } else {
            // Whatever rules the AppImage out, the answer falls back to the running executable.
            EXPECT_EQ(chosen.kind, ProgramKind::Executable);
            EXPECT_EQ(chosen.path, executable);
        }
    }
}

TEST(TemporaryLocations, FollowTheEnvironmentInOrder) {
    const char* names[] = {"TMPDIR", "XDG_CACHE_HOME", "HOME"};
    // The values are copied because the setenv calls below may invalidate the pointers from
    // getenv.
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("TMPDIR", "/var/tmp/velto", 1);
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    ::setenv("HOME", "/home/velto", 1);
    // The relative XDG_CACHE_HOME is ignored, so the cache directory comes from HOME as
    // /home/velto/.cache. The program's own directory comes last.
    const auto with_home = default_temp_locations("/opt/velto/Velto.AppImage");
    ::unsetenv("TMPDIR");
    ::setenv("XDG_CACHE_HOME", "/cache/velto", 1);
    // With TMPDIR unset the first entry is /tmp, and an absolute XDG_CACHE_HOME now wins over
    // HOME.
    const auto with_cache = default_temp_locations("/opt/velto/Velto.AppImage");
    // The environment belongs to the whole process, so it is put back for later tests. A variable
    // that was unset is removed again, not set to empty text.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (saved[i]) {
            ::setenv(names[i], saved[i]->c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
    EXPECT_EQ(with_home,
              (std::vector<fs::path>{"/var/tmp/velto", "/home/velto/.cache", "/opt/velto"}));
    EXPECT_EQ(with_cache, (std::vector<fs::path>{"/tmp", "/cache/velto", "/opt/velto"}));
}

}  // namespace
}  // namespace velto::updates
