#include "updates/check.h"

namespace velto::updates {

CheckResult check(const AppHandle& app, InstallFlag install) {
    // With the switch off nothing else may happen: no network, no file
    // access, and the install flag is not looked at.
    static_assert(!k_signed_updates, "the update service client is not part of this build");
    (void)app;
    (void)install;
    return {Outcome::Success, k_not_configured_sentence};
}

}  // namespace velto::updates
