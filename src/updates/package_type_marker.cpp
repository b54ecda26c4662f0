#include "updates/package_type_marker.h"

// Volatile, so that every read goes to the bytes in the file rather than to
// the value the compiler saw; "used", so that no linker drops it; visible,
// so that the shell module finds it in the executable.
[[gnu::used, gnu::visibility("default")]] volatile const char
    velto_package_type_marker[velto::updates::k_package_type_marker_size] =
        "VELTO_STUDIO_PACKAGE_TYPE_MARKER=appimage";
