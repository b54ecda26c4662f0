// The updater, made from the built-in configuration when signed updates are
// built in.
#pragma once

#include <memory>

#include "config/builtin_context.h"
#include "updates/install_counter.h"
#include "updates/package_type.h"
#include "updates/program_path.h"
#include "updates/updater.h"

namespace velto {

// Null with the switch off: then no updater exists, and leaving it out also
// keeps the network, signature and archive libraries out of the program.
// Fails as the updater's set-up does, and with the program path's error when
// it could not be resolved, since an install would have nothing to replace.
// Installs are counted on `installs`, which outlives the updater.
[[nodiscard]] Result<std::shared_ptr<updates::Updater>> make_updater(
    const std::shared_ptr<const config::BuiltinContext>& context,
    const Result<updates::ProgramPath>& program, updates::PackageType package_type,
    updates::InstallCounter& installs);

}  // namespace velto
