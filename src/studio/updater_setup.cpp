/*
 * Turns the built-in configuration, the program path and the package type into an updater, or a
 * null one when signed updates are compiled out. The inputs are gathered into one config for the
 * updater; the first failure ends the set-up.
 */
#include "studio/updater_setup.h"

#include <string>

#include "studio/errors.h"
#include "updates/install.h"
#include "updates/signed_updates.h"

namespace velto {

Result<std::shared_ptr<updates::Updater>> make_updater(
    const std::shared_ptr<const config::BuiltinContext>& context,
    const Result<updates::ProgramPath>& program, updates::PackageType package_type,
    updates::InstallCounter& installs) {
    // The delivered configuration names no endpoint: without the switch no
    // updater is made, and every run answers at once.
    if constexpr (!updates::k_signed_updates) {
        (void)context;
        (void)program;
        (void)package_type;
        (void)installs;
        // A success that holds null, so callers must test the pointer as well as the result.
        return std::shared_ptr<updates::Updater>();
    } else {
        // Checked before anything else, since the install target below dereferences it.
        if (!program) return fail(program.error(), "program path");
        const auto found = context->config.plugins.find("updater");
        if (found == context->config.plugins.end()) {
            return fail(StudioError::SetUp, "no updater settings");
        }
        auto settings = updates::service::read_updater_settings(*found);
        if (!settings) return pass_on(settings);

        updates::UpdaterConfig config;
        config.service.updater = std::move(*settings);
        config.service.current_version = context->package.version;
        config.service.bundle_type = std::string(updates::package_type_name(package_type));
        config.target = updates::install_target(package_type, *program);
        // Captures the shared context by value, so the configuration stays alive for as long as
        // this callback does.
        config.data_dir = [context] { return config::application_data_dir(context->config); };
        auto updater = updates::Updater::create(std::move(config), installs);
        if (!updater) return pass_on(updater);
        return std::shared_ptr<updates::Updater>(std::move(*updater));
    }
}

}  // namespace velto
