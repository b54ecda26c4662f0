// The executable and the modules of this build meeting those of another
// build, started as a user would start them: each refuses the other with
// status 101 and a message that says what is wrong and what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "main/load_shell_module.h"
#include "main/shell_launch.h"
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

// Where the executable finds the launcher module for the executable
// `program`: beside the shell module, as the program names it.
std::filesystem::path launcher_module_path(const std::filesystem::path& program) {
    return shell_module_path(std::filesystem::canonical(program)).parent_path() /
           std::filesystem::path(VELTO_LAUNCHER_MODULE).filename();
}

TEST(ShellModuleBuild, NeitherModuleIsEnteredWhenItIsOfAnotherBuild) {
    const struct {
        const char* label;
        std::filesystem::path (*place)(const std::filesystem::path& program);
        std::string refusal;
    } places[] = {
        {"the shell module",
         [](const std::filesystem::path& program) {
             return shell_module_path(std::filesystem::canonical(program));
         },
         "does not belong to this launcher"},
        {"the launcher module", launcher_module_path, "does not belong to this executable"},
    };
    const struct {
        const char* label;
        std::filesystem::path module;
        std::string named_as;
    } modules[] = {
        {"another build's stamp", VELTO_FOREIGN_SHELL_MODULE, "(build another build)"},
        {"no stamp", VELTO_UNSTAMPED_SHELL_MODULE, "(no build stamp)"},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.label);
        for (const auto& c : modules) {
            SCOPED_TRACE(c.label);
            testing::TempDir dir;
            const auto tree = testing::copy_shell_tree(dir.path(), testing::WithModule::No);
            // The module is named by its path as the system has it.
            const auto installed = place.place(tree.program);
            std::filesystem::copy_file(c.module, installed,
                                       std::filesystem::copy_options::overwrite_existing);

            Process launcher({tree.program.string()}, private_home(dir.path()), dir.path());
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

TEST(ShellModuleBuild, EachModuleRefusesTheHandOverOfAnotherBuild) {
    const struct {
        const char* label;
        const char* module;
        std::string said;
    } cases[] = {
        {"the shell module", VELTO_SHELL_MODULE,
         std::string("the shell module (build ") + shell_build_id() +
             ") was started by a launcher of another build (another build)"},
        {"the launcher module", VELTO_LAUNCHER_MODULE,
         std::string("the launcher module (build ") + shell_build_id() +
             ") was started by an executable of another build (another build)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        Process launcher({VELTO_FOREIGN_LAUNCHER, c.module}, private_home(dir.path()), dir.path());
        EXPECT_EQ(launcher.wait(), 101);
        const std::string errors = launcher.errors();
        EXPECT_TRUE(contains(errors, c.said)) << errors;
        EXPECT_TRUE(contains(errors, "reinstall")) << errors;
    }
}

TEST(ShellModuleBuild, WithoutItsLauncherModuleTheExecutableSaysSo) {
    testing::TempDir dir;
    const auto tree = testing::copy_shell_tree(dir.path());
    const auto missing = launcher_module_path(tree.program);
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
