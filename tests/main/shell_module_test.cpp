// The executable and the two modules as built: the launcher module finds the
// shell module in the resource directory beside the executable's directory,
// where the shell finds its other resources too; it loads only a module of
// its own build, and each module takes only a hand-over of its own build.
// The package type marker, which the packaging step rewrites in the
// executable file, is in the executable alone, which hands the type over.
// The executable needs nothing but the C library, so that it starts
// wherever the rest is missing and can say what is.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/builtin_context.h"
#include "main/errors.h"
#include "main/launcher_launch.h"
#include "main/load_shell_module.h"
#include "main/shell_launch.h"
#include "updates/errors.h"
#include "updates/package_type.h"

namespace velto {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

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
    const auto in_executable = updates::read_package_type_marker(VELTO_DESKTOP_BIN);
    ASSERT_TRUE(in_executable.has_value()) << in_executable.error().message;
    EXPECT_EQ(*in_executable, "appimage");

    for (const char* module : {VELTO_LAUNCHER_MODULE, VELTO_SHELL_MODULE}) {
        SCOPED_TRACE(module);
        const auto in_module = updates::read_package_type_marker(module);
        ASSERT_FALSE(in_module.has_value());
        EXPECT_TRUE(in_module.error().is(updates::UpdatesError::Marker))
            << in_module.error().message;
    }
}

TEST(ShellModule, TheBuiltExecutableAndModulesCarryThisBuildsStamp) {
    const std::string stamp = shell_build_id();
    for (const char* file : {VELTO_DESKTOP_BIN, VELTO_LAUNCHER_MODULE, VELTO_SHELL_MODULE}) {
        EXPECT_NE(file_bytes(file).find(stamp), std::string::npos) << file << ": " << stamp;
    }
}

// The libraries an ELF file names as needed, from its dynamic section;
// empty when the file has none or is not a 64-bit ELF file.
std::vector<std::string> needed_libraries(const std::string& elf) {
    const auto at = [&elf](std::size_t offset, auto& value) {
        if (offset > elf.size() || elf.size() - offset < sizeof value) return false;
        std::memcpy(&value, elf.data() + offset, sizeof value);
        return true;
    };
    Elf64_Ehdr header{};
    if (!at(0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return {};
    }
    const auto section = [&](std::size_t index, Elf64_Shdr& found) {
        return at(header.e_shoff + index * sizeof(Elf64_Shdr), found);
    };
    std::vector<std::string> needed;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr dynamic{};
        Elf64_Shdr strings{};
        if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC) continue;
        if (!section(dynamic.sh_link, strings) || strings.sh_offset > elf.size() ||
            elf.size() - strings.sh_offset < strings.sh_size) {
            return {};
        }
        for (std::size_t offset = dynamic.sh_offset;
             offset + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!at(offset, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
            needed.emplace_back(elf.c_str() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

TEST(ShellModule, TheExecutableNeedsTheCLibraryAlone) {
    std::vector<std::string> needed = needed_libraries(file_bytes(VELTO_DESKTOP_BIN));
    // A sanitizer's runtime is the executable's: gcc links it as a library
    // of its own, clang into the executable, with the libraries it needs.
    std::erase_if(needed, [](const std::string& library) {
        if (library.starts_with("libasan.") || library.starts_with("libubsan.") ||
            library.starts_with("libtsan.")) {
            return true;
        }
        return k_sanitized &&
               (library.starts_with("libstdc++.") || library.starts_with("libm.") ||
                library.starts_with("libgcc_s.") || library.starts_with("libpthread.") ||
                library.starts_with("libdl.") || library.starts_with("librt."));
    });
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});

    // The reader finds what the modules need.
    const auto launcher_needs = needed_libraries(file_bytes(VELTO_LAUNCHER_MODULE));
    EXPECT_NE(std::find(launcher_needs.begin(), launcher_needs.end(), "libgtk-3.so.0"),
              launcher_needs.end());
    const auto shell_needs = needed_libraries(file_bytes(VELTO_SHELL_MODULE));
    EXPECT_NE(std::find(shell_needs.begin(), shell_needs.end(), "libwebkit2gtk-4.1.so.0"),
              shell_needs.end());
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

// Each module's entry asks this first: a hand-over of another size or with
// another stamp is another build's.
template <class Launch>
void expect_only_this_builds_hand_over(Result<void> (*check)(const Launch&), MainError kind) {
    EXPECT_TRUE(check(Launch{}).has_value());

    const std::string other_stamp = std::string(shell_build_id()) + "-other";
    const struct {
        const char* label;
        std::size_t size;
        const char* build_id;
    } refused[] = {
        {"larger hand-over", sizeof(Launch) + 8, shell_build_id()},
        {"smaller hand-over", sizeof(Launch) - 8, shell_build_id()},
        {"another build's stamp", sizeof(Launch), other_stamp.c_str()},
        {"no stamp", sizeof(Launch), nullptr},
    };
    for (const auto& c : refused) {
        Launch launch;
        launch.size = c.size;
        launch.build_id = c.build_id;
        const auto checked = check(launch);
        EXPECT_FALSE(checked.has_value()) << c.label;
        if (!checked) {
            EXPECT_TRUE(checked.error().is(kind)) << c.label;
        }
    }
}

TEST(ShellModule, TakesOnlyAHandOverOfThisBuild) {
    {
        SCOPED_TRACE("the shell module");
        expect_only_this_builds_hand_over(&check_shell_launch, MainError::ShellModule);
    }
    {
        SCOPED_TRACE("the launcher module");
        expect_only_this_builds_hand_over(&check_launcher_launch, MainError::LauncherModule);
    }
}

}  // namespace
}  // namespace velto
