// The update run as the rest of the shell starts it: on request or at
// start, with the updater the assembly made, or with none. Runs on a worker
// of the task runtime.
#pragma once

#include <filesystem>

#include "updates/download_watch.h"
#include "updates/signed_updates_switch.h"
#include "updates/update_run.h"

namespace velto::updates {

class Updater;

// Whether this build may check for, download and install signed updates.
// Fixed when the shell is built; the delivered build names no update
// endpoint and no public key, so it is off. The same value is reported to
// the backend as "configured" in every status message.
inline constexpr bool k_signed_updates = VELTO_SIGNED_UPDATES != 0;

// One update run with `updater`. With the switch off it answers at once and
// touches nothing; without an updater (it could not be set up) the query
// counts as failed. A run that installs returns `Outcome::Restarting` with
// the install's ticket: the caller asks for the restart before letting it go.
[[nodiscard]] UpdateRunResult run_update(Updater* updater, InstallFlag install,
                                         RunKind kind = RunKind::OnRequest,
                                         const StartRunWatch& watch = {});

// The update run at start, before the backend is launched: the install flag
// comes from the user's preferences in `data_dir`. Its sentence is the
// start-time status, whether the run succeeded or failed; after an install
// the outcome is `Outcome::Restarting`, and no backend of this start may be
// launched. `watch` follows the package download (DownloadProgress and
// StartRunWatch are in download_watch.h).
[[nodiscard]] UpdateRunResult run_update_at_start(Updater* updater,
                                                  const std::filesystem::path& data_dir,
                                                  StartRunWatch watch = {});

}  // namespace velto::updates
