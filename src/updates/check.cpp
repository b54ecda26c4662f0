#include "updates/check.h"

#include "platform/log.h"
#include "updates/updater.h"

namespace velto::updates {

CheckResult check(const AppHandle& app, InstallFlag install, RunKind kind) {
    // With the switch off nothing else may happen: no network, no file
    // access, and the install flag is not looked at.
    if constexpr (!k_signed_updates) {
        (void)app;
        (void)install;
        (void)kind;
        return {Outcome::Success, k_not_configured_sentence};
    } else {
        const auto updater = app.state().try_get<Updater>();
        if (!updater) {
            // The component could not be set up, for example for want of
            // endpoints: no query can be made.
            log::info(log::k_updates, "the updater is not set up");
            return {Outcome::Failure, k_query_failed_sentence};
        }
        return updater->run(install, kind);
    }
}

}  // namespace velto::updates
