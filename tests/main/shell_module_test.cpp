// The launcher and the shell module as built: the launcher finds the module
// in the resource directory beside its own directory, where the shell finds
// its other resources too; it loads only a module of its own build, and the
// module takes only a hand-over of its own build. The package type marker,
// which the packaging step rewrites in the executable file, is in the
// launcher alone, which hands the type over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/builtin_context.h"
#include "main/errors.h"
#include "main/load_shell_module.h"
#include "main/shell_launch.h"
#include "updates/errors.h"
#include "updates/package_type.h"

namespace velto {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellModule, LivesInTheResourceDirectoryBesideTheExecutablesDirectory) {
    EXPECT_EQ(shell_module_path("/opt/velto/bin/velto-studio-desktop"),
              "/opt/velto/bin/../lib/Velto Studio/velto-studio-shell.so");
    EXPECT_TRUE(
        std::filesystem::equivalent(shell_module_path(VELTO_DESKTOP_BIN), VELTO_SHELL_MODULE));

    // The shell looks for its other resources in the same directory.
    auto context = config::make_builtin_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    EXPECT_TRUE(
        std::filesystem::equivalent(config::resource_dir((*context)->package, VELTO_DESKTOP_BIN),
                                    std::filesystem::path(VELTO_SHELL_MODULE).parent_path()));
}

TEST(ShellModule, OnlyTheExecutableHoldsThePackageTypeMarker) {
    const auto in_launcher = updates::read_package_type_marker(VELTO_DESKTOP_BIN);
    ASSERT_TRUE(in_launcher.has_value()) << in_launcher.error().message;
    EXPECT_EQ(*in_launcher, "appimage");

    const auto in_module = updates::read_package_type_marker(VELTO_SHELL_MODULE);
    ASSERT_FALSE(in_module.has_value());
    EXPECT_TRUE(in_module.error().is(updates::UpdatesError::Marker)) << in_module.error().message;
}

TEST(ShellModule, TheBuiltLauncherAndModuleCarryThisBuildsStamp) {
    const std::string stamp = shell_build_id();
    EXPECT_NE(file_bytes(VELTO_DESKTOP_BIN).find(stamp), std::string::npos) << stamp;
    EXPECT_NE(file_bytes(VELTO_SHELL_MODULE).find(stamp), std::string::npos) << stamp;
}

TEST(ShellModule, LoadsOnlyAModuleOfThisBuild) {
    const auto own = load_shell_module(VELTO_SHELL_MODULE);
    EXPECT_TRUE(own.has_value()) << own.error().message;

    const struct {
        const char* label;
        std::filesystem::path module;
    } refused[] = {
        {"another build's stamp", VELTO_FOREIGN_SHELL_MODULE},
        {"no stamp", VELTO_UNSTAMPED_SHELL_MODULE},
        {"no module", std::filesystem::path(VELTO_SHELL_MODULE).parent_path() / "missing.so"},
    };
    for (const auto& c : refused) {
        const auto loaded = load_shell_module(c.module);
        EXPECT_FALSE(loaded.has_value()) << c.label;
        if (!loaded) {
            EXPECT_TRUE(loaded.error().is(MainError::ShellModule)) << c.label;
        }
    }
}

TEST(ShellModule, TakesOnlyAHandOverOfThisBuild) {
    EXPECT_TRUE(check_shell_launch(ShellLaunch{}).has_value());

    const std::string other_stamp = std::string(shell_build_id()) + "-other";
    const struct {
        const char* label;
        std::size_t size;
        const char* build_id;
    } refused[] = {
        {"larger hand-over", sizeof(ShellLaunch) + 8, shell_build_id()},
        {"smaller hand-over", sizeof(ShellLaunch) - 8, shell_build_id()},
        {"another build's stamp", sizeof(ShellLaunch), other_stamp.c_str()},
        {"no stamp", sizeof(ShellLaunch), nullptr},
    };
    for (const auto& c : refused) {
        ShellLaunch launch;
        launch.size = c.size;
        launch.build_id = c.build_id;
        const auto checked = check_shell_launch(launch);
        EXPECT_FALSE(checked.has_value()) << c.label;
        if (!checked) {
            EXPECT_TRUE(checked.error().is(MainError::ShellModule)) << c.label;
        }
    }
}

}  // namespace
}  // namespace velto
