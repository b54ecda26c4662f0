/*
 * Fills the settings from the built-in context and leaves in them a closure that answers internal
 * requests from the context's assets.
 */
#include "studio/gui_settings.h"

#include <string>
#include <utility>

#include "config/internal_scheme.h"

namespace velto {

gui::GuiSettings gui_settings(std::shared_ptr<const config::BuiltinContext> context,
                              TaskRuntime& runtime) {
    gui::GuiSettings settings;
    settings.runtime = &runtime;
    settings.internal_scheme = std::string(config::k_internal_scheme);
    settings.web_data_dir = config::webview_data_dir(context->config);
    const auto& icon = context->window_icon;
    settings.default_icon = {icon.width, icon.height, icon.rgba};
    // `context` is moved from last because the lines above still read through it; from here the
    // closure holds this share.
    settings.internal_answer = [context = std::move(context)](std::string_view url,
                                                              std::string_view window_origin) {
        return config::answer_internal_request(url, window_origin, *context->assets);
    };
    return settings;
}

}  // namespace velto
