// Reading the dynamic loader's words about a module that will not load, and
// the message the user gets from them. The loader's texts are glibc's, as
// dlerror gives them; the real loader meets the real modules in
// missing_library_start_test.cpp.
#include "start/missing_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto {
namespace {

// This path also stands in the loader texts below. A text that begins with it is about the module
// itself and gives no result, while one that only ends with it, after "required by", is about the
// library at its start.
constexpr std::string_view k_module = "/opt/velto/bin/../lib/Velto Studio/velto-studio-launcher.so";

// Each loader text goes through missing_library together with the module's path. A case whose
// fault is nullopt expects no result at all, and its three remaining fields then go unread.
TEST(MissingLibrary, TellsWhichLibraryAndWhatIsWrongWithIt) {
    const struct {
        const char* label;
        std::string loader_text;
        std::optional<LibraryFault> fault;
        // The name without its directory: "/usr/lib/libgtk-3.so.0" gives "libgtk-3.so.0".
        std::string_view soname;
        // Empty when the loader gave a bare name, as it does for a library it could not open by
        // searching.
        std::string_view path;
        // What follows the object's name and ": " for an unloadable library, only the version
        // between the quotes for one that is too old, and empty for one that is not installed.
        std::string_view detail;
    } cases[] = {
        {"not found", "libgtk-3.so.0: cannot open shared object file: No such file or directory",
         LibraryFault::NotInstalled, "libgtk-3.so.0", "", ""},
        {"an empty file in its place",
         "/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0: file too short", LibraryFault::Unloadable,
         "libwebkit2gtk-4.1.so.0", "/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0",
         "file too short"},
        {"another machine's", "/usr/lib/libgtk-3.so.0: wrong ELF class: ELFCLASS32",
         LibraryFault::Unloadable, "libgtk-3.so.0", "/usr/lib/libgtk-3.so.0",
         "wrong ELF class: ELFCLASS32"},
        {"unreadable", "libgtk-3.so.0: cannot open shared object file: Permission denied",
         LibraryFault::Unloadable, "libgtk-3.so.0", "",
         "cannot open shared object file: Permission denied"},
        {"too old",
         "/lib/x86_64-linux-gnu/libstdc++.so.6: version `GLIBCXX_3.4.32' not found (required by " +
             std::string(k_module) + ")",
         LibraryFault::TooOld, "libstdc++.so.6", "/lib/x86_64-linux-gnu/libstdc++.so.6",
         "GLIBCXX_3.4.32"},
        {"the module itself missing",
         std::string(k_module) + ": cannot open shared object file: No such file or directory",
         std::nullopt, "", "", ""},
        {"the module itself lacking a symbol",
         std::string(k_module) + ": undefined symbol: gtk_init_check", std::nullopt, "", "", ""},
        {"no object named", "out of memory", std::nullopt, "", "", ""},
        {"an empty object name", ": file too short", std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto missing = missing_library(c.loader_text, k_module);
        // Once this holds, the result and the expected fault are both present or both absent, so
        // the one check of missing below also covers reading *c.fault. It has to be an ASSERT for
        // that, and a failure leaves out the cases after it.
        ASSERT_EQ(missing.has_value(), c.fault.has_value());
        if (!missing) continue;
        EXPECT_EQ(missing->fault, *c.fault);
        EXPECT_EQ(missing->soname, c.soname);
        EXPECT_EQ(missing->path, c.path);
        EXPECT_EQ(missing->detail, c.detail);
    }
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The array becomes a span of its full size, and the returned string ends at the first null
// character, so this relies on describe_missing_library ending its text with one.
std::string message_for(const MissingLibrary& missing) {
    char out[k_library_message_size];
    describe_missing_library(missing, out);
    return out;
}

// The parts in said must each occur somewhere in the message; their order and the words between
// them are not checked, so wording can change around them.
TEST(MissingLibrary, TheMessageNamesTheLibraryAndThePackagesToInstall) {
    const struct {
        const char* label;
        MissingLibrary missing;
        std::vector<std::string_view> said;
    } cases[] = {
        {"GTK not installed",
         {LibraryFault::NotInstalled, "libgtk-3.so.0", "", ""},
         {"Velto Studio needs GTK 3 (libgtk-3.so.0), which is not installed", "libgtk-3-0",
          "(Debian, Ubuntu)", "gtk3 (Fedora)"}},
        {"WebKitGTK unloadable",
         {LibraryFault::Unloadable, "libwebkit2gtk-4.1.so.0", "/lib/libwebkit2gtk-4.1.so.0",
          "file too short"},
         {"WebKitGTK 4.1 (libwebkit2gtk-4.1.so.0)", "/lib/libwebkit2gtk-4.1.so.0: file too short",
          "Reinstall", "libwebkit2gtk-4.1-0", "webkit2gtk4.1"}},
        {"the C++ runtime too old",
         {LibraryFault::TooOld, "libstdc++.so.6", "/lib/libstdc++.so.6", "GLIBCXX_3.4.32"},
         {"a newer version of the C++ runtime (libstdc++.so.6)", "GLIBCXX_3.4.32", "Update",
          "libstdc++6", "libstdc++ (Fedora)"}},
        // ICU's Debian package is named after the version of its libraries.
        {"ICU of the build's version",
         {LibraryFault::NotInstalled, "libicuuc.so.72", "", ""},
         {"ICU (libicuuc.so.72)", "libicu72 (Debian, Ubuntu)", "libicu (Fedora)"}},
        {"a library nobody listed",
         {LibraryFault::NotInstalled, "libvelto-nothing.so.9", "", ""},
         {"the library libvelto-nothing.so.9, which is not installed",
          "apt-file search libvelto-nothing.so.9", "dnf provides '*/libvelto-nothing.so.9'"}},
        {"a look-alike of a listed one",
         {LibraryFault::NotInstalled, "libicuuc.so.x72", "", ""},
         {"the library libicuuc.so.x72"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message = message_for(c.missing);
        // EXPECT lets one run report every part that is absent, each with the whole message.
        for (const auto part : c.said) EXPECT_TRUE(contains(message, part)) << message;
        // The message has to stay on one line, whatever the fault and the library.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// Twelve bytes hold eleven characters and the closing null, so "Velto Studio needs..." is cut to
// "Velto Studi".
TEST(MissingLibrary, TheMessageIsCutToItsBuffer) {
    const MissingLibrary missing{LibraryFault::NotInstalled, "libgtk-3.so.0", "", ""};
    char small[12];
    // Filled with 'x' so that no null is there beforehand: the one that ends the string at the
    // check below must come from the call.
    std::fill(std::begin(small), std::end(small), 'x');
    describe_missing_library(missing, small);
    EXPECT_EQ(std::string(small), "Velto Studi");

    // Nothing is written where there is no room at all.
    char untouched = 'x';
    // The pointer is valid but the length is zero, so even a lone closing null would be a write
    // too many and would replace the 'x'.
    describe_missing_library(missing, std::span<char>(&untouched, 0));
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
}  // namespace velto
