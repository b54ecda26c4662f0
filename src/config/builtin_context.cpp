/*
 * Gathers the values fixed at build time into one object that the rest of the program can share.
 * The configuration is filled in first, and the package data is then derived from it, so name and
 * version cannot differ between the two. Only a version that does not parse yields an error
 * Result.
 */
#include "config/builtin_context.h"

#include <utility>

#include "config/generated.h"
#include "updater_settings.h"

#ifndef VELTO_APP_ID
#error "VELTO_APP_ID must be defined by the build"
#endif
#ifndef VELTO_VERSION
#error "VELTO_VERSION must be defined by the build"
#endif
#ifndef VELTO_RESOURCE_SUBDIR
#error "VELTO_RESOURCE_SUBDIR must be defined by the build"
#endif

namespace velto::config {

Configuration builtin_configuration() {
    Configuration config;
    config.product_name = "Velto Studio";
    config.version = VELTO_VERSION;
    config.identifier = VELTO_APP_ID;
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
    // Made by the build: {"endpoints":[],"pubkey":""} unless signed updates
    // are built in.
    config.plugins = {{"updater", nlohmann::json::parse(generated::k_updater_settings)}};
    return config;
}

Result<std::shared_ptr<const BuiltinContext>> make_builtin_context() {
    auto context = std::make_shared<BuiltinContext>();
    context->config = builtin_configuration();

    // The text form stays in the configuration; the package gets the parsed one.
    auto version = SemVer::parse(context->config.version);
    if (!version) return fail(std::move(version).error(), "the built-in version does not parse");
    context->package.name = context->config.product_name;
    context->package.version = std::move(version).value();
    context->package.package_name = "velto-studio-desktop";
    context->package.resource_subdir = VELTO_RESOURCE_SUBDIR;

    context->window_icon = generated::window_icon();
    // Borrowed, not owned: the built-in table is never destroyed, so this pointer outlasts any
    // context.
    context->assets = &AssetTable::builtin();
    // Writable only up to here; callers get a const view, which is what makes reading without a
    // lock possible.
    return std::shared_ptr<const BuiltinContext>(std::move(context));
}

}  // namespace velto::config
