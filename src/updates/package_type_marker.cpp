#include "updates/package_type_marker.h"

#include <string>

// Volatile, so that every read goes to the bytes in the file rather than to
// the value the compiler saw; "used", so that no linker drops it. It lives
// in the same object as its reader, so that a program that reads the type
// always holds the marker.
[[gnu::used]] volatile const char
    velto_package_type_marker[velto::updates::k_package_type_marker_size] =
        "VELTO_STUDIO_PACKAGE_TYPE_MARKER=appimage";

namespace velto::updates {

PackageType current_package_type() {
    std::string text;
    for (std::size_t i = k_package_type_marker_prefix.size(); i < k_package_type_marker_size; ++i) {
        const char c = velto_package_type_marker[i];
        if (c == '\0') break;
        text.push_back(c);
    }
    // A packaging step may pad with spaces instead of NUL bytes.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return PackageType::Unknown;
    const auto last = text.find_last_not_of(" \t\r\n");
    return package_type_from_name(std::string_view(text).substr(first, last - first + 1));
}

}  // namespace velto::updates
