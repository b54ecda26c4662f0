// The build stamp and each module's entry that answers it. This is the only
// file the stamp is compiled into, so that a new stamp rebuilds nothing
// else; and it uses the C library alone, so that the executable links it as
// the modules do.
#include "start/build_stamp.h"

// The build makes the stamp's header; a test part of another build names
// its stamp on the command line instead.
#ifndef VELTO_BUILD_ID
#include "velto_build_id.h"
#endif
#ifndef VELTO_BUILD_ID
#error "VELTO_BUILD_ID must be defined by the build"
#endif

namespace velto {

const char* shell_build_id() noexcept {
    return VELTO_BUILD_ID;
}

}  // namespace velto

// Both entries are in every program that links this file; each module's
// symbol map exports its own.
[[gnu::visibility("default")]] const char* velto_studio_launcher_abi() noexcept {
    return velto::shell_build_id();
}

[[gnu::visibility("default")]] const char* velto_studio_shell_abi() noexcept {
    return velto::shell_build_id();
}
