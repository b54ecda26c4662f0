// One update run: the whole answer the user gets about updates, as an
// outcome and a fixed sentence. Runs on a worker of the task runtime.
#pragma once

#include "platform/app_handle.h"
#include "updates/update_run.h"

#ifndef VELTO_SIGNED_UPDATES
#define VELTO_SIGNED_UPDATES 0
#endif

namespace velto::updates {

// Whether this build may check for, download and install signed updates.
// Fixed when the shell is built; the delivered build names no update
// endpoint and no public key, so it is off. The same value is reported to
// the backend as "configured" in every status message.
inline constexpr bool k_signed_updates = VELTO_SIGNED_UPDATES != 0;

// Performs one update run with the updater registered in `app`. With the
// switch off it answers at once and touches nothing. A run that installs
// asks the shell to restart and returns `Outcome::Restarting`.
[[nodiscard]] CheckResult check(const AppHandle& app, InstallFlag install,
                                RunKind kind = RunKind::OnRequest);

}  // namespace velto::updates
