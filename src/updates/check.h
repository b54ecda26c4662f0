// One update run: the whole answer the user gets about updates, as an
// outcome and a fixed sentence. Runs on a worker of the task runtime.
#pragma once

#include <string>

#include "platform/app_handle.h"

namespace velto::updates {

// Whether this build may check for, download and install signed updates.
// Fixed when the shell is built; the delivered build names no update
// endpoint and no public key, so it is off. The same value is reported to
// the backend as "configured" in every status message.
inline constexpr bool k_signed_updates = false;

inline constexpr const char* k_not_configured_sentence =
    "Unsigned preview: signed updates are not configured yet.";

// Off: report an available release only. On: download, verify, back up,
// install and restart.
enum class InstallFlag { Off, On };

enum class Outcome { Success, Failure };

struct CheckResult {
    Outcome outcome = Outcome::Success;
    std::string sentence;
};

// Performs one update run. Runs are not serialized against each other.
// Once installing is possible, a run that installs restarts the shell and
// does not return.
[[nodiscard]] CheckResult check(const AppHandle& app, InstallFlag install);

}  // namespace velto::updates
