// The launch: what the start knows before the shell is assembled, made once
// by the launcher module and carried whole into the shell module and its
// assembly. C++ types cross into the shell module with it, which is sound
// because the launcher enters only a module of its own build
// (main/module_loader.h).
#pragma once

#include <memory>

#include "main/errors.h"
#include "main/single_instance_claim.h"
#include "platform/result.h"
#include "updates/package_type.h"
#include "updates/program_path.h"

namespace velto {

struct Launch {
    int argc = 0;
    char** argv = nullptr;
    // Resolved by the launcher before anything else: an update may later
    // replace the file this process was started from, and a restart must
    // start the new one. The error says why when it could not be resolved;
    // then no update can install and no restart can start the program.
    Result<updates::ProgramPath> program =
        fail(MainError::NoProgramPath, "the program path was not resolved");
    // Read by the executable from its own file, where the packaging step
    // records it, and passed on as it was read.
    updates::PackageType package_type = updates::PackageType::Unknown;
    // The single-instance name this instance holds; null when unguarded.
    std::unique_ptr<InstanceClaim> claim;
};

// The shell module's entry. It makes the built-in context, assembles the
// shell and runs it; it returns only when the start fails, with the
// process's exit status.
using ShellEntry = int (*)(Launch* launch) noexcept;

}  // namespace velto

extern "C" int velto_studio_shell_main(velto::Launch* launch) noexcept;
