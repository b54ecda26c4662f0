// This build's stamp, compiled into the executable and into both modules.
// C++ types cross from the launcher module to the shell module, and the
// executable hands the launcher module what it read; that is sound only
// within one build, so the loader (start/module_loader.h) asks a module for
// its stamp, through an entry with C linkage, before it enters the module.
#pragma once

namespace velto {

// The same in the executable and the modules of one build, different in any
// two builds. Hidden, so that a module always answers its own: no program
// can stand in for it with an exported function of the same name.
[[nodiscard, gnu::visibility("hidden")]] const char* shell_build_id() noexcept;

// The type of each module's stamp entry.
using ModuleStamp = const char* (*)() noexcept;

}  // namespace velto

// Each module's stamp entry, found by these names; each answers
// shell_build_id().
extern "C" const char* velto_studio_launcher_abi() noexcept;
extern "C" const char* velto_studio_shell_abi() noexcept;
