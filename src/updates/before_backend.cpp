#include "updates/before_backend.h"

#include "updates/check.h"
#include "updates/preferences.h"

namespace velto::updates {

CheckResult before_backend(const AppHandle& app, const std::filesystem::path& data_dir) {
    // The run happens at every start; the preferences only decide whether
    // it may install.
    const auto install = install_flag(read_preferences(data_dir));
    return check(app, install, RunKind::AtStart);
}

}  // namespace velto::updates
