#include "updates/signed_updates.h"

#include <gtest/gtest.h>

namespace velto::updates {
namespace {

TEST(SignedUpdates, SwitchedOffAnswersAtOnceWhateverTheInstallFlag) {
    static_assert(!k_signed_updates, "the delivered build has signed updates off");
    // No updater, no network and no data directory: a run with the switch
    // off touches none of them.
    for (const InstallFlag install : {InstallFlag::Off, InstallFlag::On}) {
        const UpdateRunResult result = run_update(nullptr, install);
        EXPECT_EQ(result.outcome, Outcome::Success);
        EXPECT_EQ(result.sentence, "Unsigned preview: signed updates are not configured yet.");
    }
}

}  // namespace
}  // namespace velto::updates
