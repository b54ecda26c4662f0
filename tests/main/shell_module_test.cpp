// The executable and the two modules as built: both modules are in the
// executable's resource directory, where the shell finds its other
// resources too, and the loader enters only a module of its own build.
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
#include "start/build_stamp.h"
#include "start/module_loader.h"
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

TEST(ShellModule, BothModulesAreInTheExecutablesResourceDirectory) {
    auto context = config::make_builtin_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    const auto resources = config::resource_dir((*context)->package, VELTO_DESKTOP_BIN);
    ASSERT_TRUE(resources.has_value()) << resources.error().message;
    const struct {
        const ModulePart& part;
        std::filesystem::path built;
    } modules[] = {
        {k_launcher_module, VELTO_LAUNCHER_MODULE},
        {k_shell_module, VELTO_SHELL_MODULE},
    };
    for (const auto& module : modules) {
        SCOPED_TRACE(module.part.name);
        EXPECT_TRUE(std::filesystem::equivalent(*resources / module.part.file, module.built));
    }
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

TEST(ShellModule, TheLoaderEntersOnlyAModuleOfThisBuild) {
    const std::filesystem::path built_dir = std::filesystem::path(VELTO_SHELL_MODULE).parent_path();
    // Each part's own module first, so that nothing loaded before can stand
    // in for it.
    const struct {
        const char* label;
        const ModulePart& part;
        std::filesystem::path module;
        ModuleFault fault;
    } cases[] = {
        {"the launcher module", k_launcher_module, VELTO_LAUNCHER_MODULE, ModuleFault::None},
        {"the shell module", k_shell_module, VELTO_SHELL_MODULE, ModuleFault::None},
        {"the other part's module", k_shell_module, VELTO_LAUNCHER_MODULE,
         ModuleFault::ForeignBuild},
        {"another build's stamp", k_launcher_module, VELTO_FOREIGN_SHELL_MODULE,
         ModuleFault::ForeignBuild},
        {"another build's stamp", k_shell_module, VELTO_FOREIGN_SHELL_MODULE,
         ModuleFault::ForeignBuild},
        {"no stamp", k_launcher_module, VELTO_UNSTAMPED_SHELL_MODULE, ModuleFault::ForeignBuild},
        {"no stamp", k_shell_module, VELTO_UNSTAMPED_SHELL_MODULE, ModuleFault::ForeignBuild},
        {"this build's stamp, no entry", k_launcher_module, VELTO_ENTRYLESS_MODULE,
         ModuleFault::NoEntry},
        {"this build's stamp, no entry", k_shell_module, VELTO_ENTRYLESS_MODULE,
         ModuleFault::NoEntry},
        {"no module", k_shell_module, built_dir / "missing.so", ModuleFault::Unloadable},
        {"an executable", k_launcher_module, VELTO_DESKTOP_BIN, ModuleFault::Unloadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", as " + c.part.name);
        const LoadedModule loaded = load_module_at(c.module.c_str(), c.part);
        EXPECT_EQ(loaded.fault, c.fault) << loaded.message;
        EXPECT_EQ(static_cast<bool>(loaded), c.fault == ModuleFault::None);
        EXPECT_EQ(loaded.entry != nullptr, c.fault == ModuleFault::None);
        if (c.fault == ModuleFault::None) continue;
        // One line for the user that names the module's file.
        const std::string message = loaded.message;
        EXPECT_EQ(message.rfind("could not start Velto Studio: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.module.string()), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace velto
