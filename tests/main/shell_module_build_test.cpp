// The executable and the launcher module of this build meeting modules of
// another build, started as a user would start them: neither enters such a
// module; the start ends with status 101 and a message that says what is
// wrong and what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "start/build_stamp.h"
#include "support/process.h"
#include "support/shell_tree.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing::Process;

std::map<std::string, std::string> private_home(const std::filesystem::path& dir) {
    return {{"HOME", dir.string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Where the executable of `tree` finds the module `built`: in its resource
// directory, as the system names it.
std::filesystem::path installed_module(const testing::ShellTree& tree, const char* built) {
    return std::filesystem::canonical(tree.resources) / std::filesystem::path(built).filename();
}

// A copy of the built shell as the rule for finding the resource directory
// meets it: beside the executable's directory, or, with nothing there, in
// an AppImage's mounted contents named by APPDIR.
struct Layout {
    testing::ShellTree tree;
    std::map<std::string, std::string> environment;
    // The resource directory as the rule names it.
    std::filesystem::path resources;
};

Layout beside_the_executable(const std::filesystem::path& dir) {
    Layout layout{testing::copy_shell_tree(dir, testing::WithModule::No), private_home(dir), {}};
    layout.resources = std::filesystem::canonical(layout.tree.resources);
    return layout;
}

Layout under_appdir(const std::filesystem::path& dir) {
    const auto appdir = dir / "app";
    Layout layout{
        testing::copy_shell_tree(appdir / "usr", testing::WithModule::No), private_home(dir), {}};
    // The executable moves where no resource directory is beside it.
    const auto moved = dir / "elsewhere" / "bin" / layout.tree.program.filename();
    std::filesystem::create_directories(moved.parent_path());
    std::filesystem::rename(layout.tree.program, moved);
    layout.tree.program = moved;
    layout.environment["APPDIR"] = appdir.string();
    layout.resources = appdir.string() + "/usr/" + VELTO_RESOURCE_SUBDIR;
    return layout;
}

TEST(ShellModuleBuild, NeitherModuleIsEnteredWhenItIsOfAnotherBuild) {
    const struct {
        const char* label;
        Layout (*lay_out)(const std::filesystem::path& dir);
    } layouts[] = {
        {"beside the executable", beside_the_executable},
        {"under APPDIR", under_appdir},
    };
    const struct {
        const char* label;
        const char* built;
        std::string refusal;
    } places[] = {
        {"the shell module", VELTO_SHELL_MODULE, "does not belong to this launcher"},
        {"the launcher module", VELTO_LAUNCHER_MODULE, "does not belong to this executable"},
    };
    const struct {
        const char* label;
        std::filesystem::path module;
        std::string named_as;
    } modules[] = {
        {"another build's stamp", VELTO_FOREIGN_SHELL_MODULE, "(build another build)"},
        {"no stamp", VELTO_UNSTAMPED_SHELL_MODULE, "(no build stamp)"},
    };
    for (const auto& layout_case : layouts) {
        SCOPED_TRACE(layout_case.label);
        for (const auto& place : places) {
            SCOPED_TRACE(place.label);
            for (const auto& c : modules) {
                SCOPED_TRACE(c.label);
                testing::TempDir dir;
                const Layout layout = layout_case.lay_out(dir.path());
                // The module is named by its path in the resource directory.
                const auto installed =
                    layout.resources / std::filesystem::path(place.built).filename();
                std::filesystem::copy_file(c.module, installed,
                                           std::filesystem::copy_options::overwrite_existing);

                Process launcher({layout.tree.program.string()}, layout.environment, dir.path());
                EXPECT_EQ(launcher.wait(), 101);
                const std::string errors = launcher.errors();
                EXPECT_TRUE(contains(errors, place.refusal)) << errors;
                EXPECT_TRUE(contains(errors, installed.string() + " " + c.named_as)) << errors;
                EXPECT_TRUE(contains(errors, std::string("(build ") + shell_build_id() + ")"))
                    << errors;
                EXPECT_TRUE(contains(errors, "reinstall")) << errors;
                EXPECT_EQ(launcher.output(), "");
            }
        }
    }
}

TEST(ShellModuleBuild, WithoutItsLauncherModuleTheExecutableSaysSo) {
    testing::TempDir dir;
    const auto tree = testing::copy_shell_tree(dir.path());
    const auto missing = installed_module(tree, VELTO_LAUNCHER_MODULE);
    ASSERT_TRUE(std::filesystem::remove(missing));

    Process launcher({tree.program.string()}, private_home(dir.path()), dir.path());
    EXPECT_EQ(launcher.wait(), 101);
    const std::string errors = launcher.errors();
    EXPECT_EQ(errors.rfind("could not start Velto Studio: " + missing.string() + ": ", 0), 0u)
        << errors;
    EXPECT_FALSE(contains(errors, "error while loading shared libraries")) << errors;
}

}  // namespace
}  // namespace velto
