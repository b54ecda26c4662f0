// What the dynamic loader says when a module of the shell will not load
// because of a library it needs, turned into a message for the user: which
// library, and which package to install on Debian, Ubuntu and Fedora. The
// loader of the start (start/module_loader.h) uses it at both steps: when
// the launcher module will not load (GTK missing, say) and when the shell
// module will not (WebKitGTK missing).
//
// The executable links the C library alone, so that it can still say this
// whatever else is missing. This code is linked into it, and therefore uses
// nothing that lives in the C++ library's shared object: no Result, no
// std::string, nothing that may throw.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velto {

enum class LibraryFault {
    // The loader found no file of that name.
    NotInstalled,
    // A file of that name is there but cannot be loaded: empty, damaged,
    // unreadable, or built for another machine.
    Unloadable,
    // The library is there but older than the version asked for.
    TooOld,
};

struct MissingLibrary {
    LibraryFault fault = LibraryFault::NotInstalled;
    // The library's file name, as a module's needs name it: libgtk-3.so.0.
    std::string_view soname;
    // Where the loader found the library; empty when it found none.
    std::string_view path;
    // Unloadable: the loader's reason. TooOld: the version asked for.
    std::string_view detail;
};

// What the loader's text about a failed dlopen of `module` says about a
// library the module needs. Nothing when it says something else: that the
// module itself is missing or damaged, for example. The answer's views
// point into `loader_text`.
[[nodiscard]] std::optional<MissingLibrary> missing_library(std::string_view loader_text,
                                                            std::string_view module);

// The text of the last failure of dlopen or dlsym in English, whatever the
// locale, so that missing_library can read it. Null when there was none.
[[nodiscard]] const char* loader_problem() noexcept;

// Room enough for any message of describe_missing_library.
inline constexpr std::size_t k_library_message_size = 1024;

// Writes the message for the user into `out`: the library, what is wrong
// with it and which package to install, in one line. Cut to fit, and always
// terminated when `out` is not empty.
void describe_missing_library(const MissingLibrary& missing, std::span<char> out) noexcept;

}  // namespace velto
