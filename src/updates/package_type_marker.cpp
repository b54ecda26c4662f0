#include "updates/package_type_marker.h"

#include <string_view>

// Volatile, so that every read goes to the bytes in the file rather than to
// the value the compiler saw; "used", so that no linker drops it. It lives
// in the same object as its reader, so that a program that reads the type
// always holds the marker.
[[gnu::used]] volatile const char
    velto_package_type_marker[velto::updates::k_package_type_marker_size] =
        "VELTO_STUDIO_PACKAGE_TYPE_MARKER=appimage";

namespace velto::updates {

// The shell's executable links the C library alone, so this uses nothing
// that lives in the C++ library's shared object: a buffer, not a string.
PackageType current_package_type() {
    char field[k_package_type_marker_size - k_package_type_marker_prefix.size()] = {};
    std::size_t length = 0;
    for (std::size_t i = k_package_type_marker_prefix.size(); i < k_package_type_marker_size; ++i) {
        const char c = velto_package_type_marker[i];
        if (c == '\0') break;
        field[length++] = c;
    }
    std::string_view text(field, length);
    // A packaging step may pad with spaces instead of NUL bytes.
    constexpr std::string_view k_blanks = " \t\r\n";
    const auto first = text.find_first_not_of(k_blanks);
    if (first == std::string_view::npos) return PackageType::Unknown;
    text.remove_suffix(text.size() - 1 - text.find_last_not_of(k_blanks));
    text.remove_prefix(first);
    return package_type_from_name(text);
}

}  // namespace velto::updates
