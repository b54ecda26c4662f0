#include "updates/signed_updates.h"

#include "platform/log.h"
#include "updates/preferences.h"
#include "updates/updater.h"

namespace velto::updates {

UpdateRunResult run_update(Updater* updater, InstallFlag install, RunKind kind,
                           const StartRunWatch& watch) {
    // With the switch off nothing else may happen: no network, no file
    // access, and the install flag is not looked at.
    if constexpr (!k_signed_updates) {
        (void)updater;
        (void)install;
        (void)kind;
        (void)watch;
        return {Outcome::Success, k_not_configured_sentence};
    } else {
        if (updater == nullptr) {
            // The updater could not be set up, for example for want of
            // endpoints: no query can be made.
            log::info(log::k_updates, "the updater is not set up");
            return {Outcome::Failure, k_query_failed_sentence};
        }
        return updater->run(install, kind, watch);
    }
}

UpdateRunResult run_update_at_start(Updater* updater, const std::filesystem::path& data_dir,
                                    StartRunWatch watch) {
    // The run happens at every start; the preferences only decide whether
    // it may install.
    const auto install = install_flag(read_preferences(data_dir));
    return run_update(updater, install, RunKind::AtStart, watch);
}

}  // namespace velto::updates
