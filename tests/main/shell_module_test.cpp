// The launcher and the shell module as built: the launcher finds the module
// in the resource directory beside its own directory, and the package type
// marker, which the packaging step rewrites in the executable file, is in
// the launcher alone, so that the module reads the rewritten one.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/load_shell_module.h"
#include "updates/errors.h"
#include "updates/package_type.h"

namespace velto {
namespace {

TEST(ShellModule, LivesInTheResourceDirectoryBesideTheExecutablesDirectory) {
    EXPECT_EQ(shell_module_path("/opt/velto/bin/velto-studio-desktop"),
              "/opt/velto/bin/../lib/Velto Studio/velto-studio-shell.so");
    EXPECT_TRUE(
        std::filesystem::equivalent(shell_module_path(VELTO_DESKTOP_BIN), VELTO_SHELL_MODULE));
}

TEST(ShellModule, OnlyTheExecutableHoldsThePackageTypeMarker) {
    const auto in_launcher = updates::read_package_type_marker(VELTO_DESKTOP_BIN);
    ASSERT_TRUE(in_launcher.has_value()) << in_launcher.error().message;
    EXPECT_EQ(*in_launcher, "appimage");

    const auto in_module = updates::read_package_type_marker(VELTO_SHELL_MODULE);
    ASSERT_FALSE(in_module.has_value());
    EXPECT_TRUE(in_module.error().is(updates::UpdatesError::Marker)) << in_module.error().message;
}

}  // namespace
}  // namespace velto
