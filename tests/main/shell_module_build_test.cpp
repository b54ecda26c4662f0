// The launcher and the shell module of this build meeting those of another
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

TEST(ShellModuleBuild, TheLauncherEntersNoModuleOfAnotherBuild) {
    const struct {
        const char* label;
        std::filesystem::path module;
        std::string named_as;
    } cases[] = {
        {"another build's stamp", VELTO_FOREIGN_SHELL_MODULE, "(build another build)"},
        {"no stamp", VELTO_UNSTAMPED_SHELL_MODULE, "(no build stamp)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        const auto tree = testing::copy_shell_tree(dir.path(), testing::WithModule::No);
        // The launcher names the module by its own path as the system has it.
        const auto installed = shell_module_path(std::filesystem::canonical(tree.program));
        std::filesystem::copy_file(c.module, installed);

        Process launcher({tree.program.string()}, private_home(dir.path()), dir.path());
        EXPECT_EQ(launcher.wait(), 101);
        const std::string errors = launcher.errors();
        EXPECT_TRUE(contains(errors, "does not belong to this launcher")) << errors;
        EXPECT_TRUE(contains(errors, installed.string() + " " + c.named_as)) << errors;
        EXPECT_TRUE(contains(errors, std::string("(build ") + shell_build_id() + ")")) << errors;
        EXPECT_TRUE(contains(errors, "reinstall")) << errors;
        EXPECT_EQ(launcher.output(), "");
    }
}

TEST(ShellModuleBuild, TheModuleRefusesTheHandOverOfALauncherOfAnotherBuild) {
    testing::TempDir dir;
    Process launcher({VELTO_FOREIGN_LAUNCHER, VELTO_SHELL_MODULE}, private_home(dir.path()),
                     dir.path());
    EXPECT_EQ(launcher.wait(), 101);
    const std::string errors = launcher.errors();
    EXPECT_TRUE(contains(errors, std::string("the shell module (build ") + shell_build_id() +
                                     ") was started by a launcher of another build (another "
                                     "build)"))
        << errors;
    EXPECT_TRUE(contains(errors, "reinstall")) << errors;
}

}  // namespace
}  // namespace velto
