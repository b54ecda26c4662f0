#include "updates/check.h"

#include <gtest/gtest.h>

namespace velto::updates {
namespace {

TEST(Check, SwitchedOffAnswersAtOnceWhateverTheInstallFlag) {
    static_assert(!k_signed_updates, "the delivered build has signed updates off");
    // No built-in context, no network and no data directory: a run with the
    // switch off touches none of them.
    const AppHandle app;
    for (const InstallFlag install : {InstallFlag::Off, InstallFlag::On}) {
        const CheckResult result = check(app, install);
        EXPECT_EQ(result.outcome, Outcome::Success);
        EXPECT_EQ(result.sentence, "Unsigned preview: signed updates are not configured yet.");
    }
}

}  // namespace
}  // namespace velto::updates
