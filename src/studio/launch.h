// The launch: what the start knows before the shell is assembled, made once
// by the launcher module and carried whole into the shell module and its
// assembly. C++ types cross into the shell module with it, which is sound
// because the launcher enters only a module of its own build
// (start/module_loader.h).
#pragma once

#include <memory>

#include "platform/result.h"
#include "single_instance/single_instance_claim.h"
#include "studio/errors.h"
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
        fail(StudioError::SetUp, "the program path was not resolved");
    // Read by the executable from its own file, where the packaging step
    // records it, and passed on as it was read.
    updates::PackageType package_type = updates::PackageType::Unknown;
    // The single-instance name this instance holds; null when unguarded.
    std::unique_ptr<InstanceClaim> claim;
};

}  // namespace velto
