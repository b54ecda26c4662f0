/*
 * Builds the web context in a fixed order: the directory, a data manager pointed at it, the
 * context on top of that manager, then the cookie file and the scheme. Failing to create the
 * directory is the one error it returns, before any WebKit object exists.
 */
#include "platform/gui/web_context.h"
#include "platform/errors.h"

#include <filesystem>
#include <system_error>

#include "platform/gui/scheme_handler.h"

namespace velto::gui {

Result<std::unique_ptr<WebContext>> WebContext::create(const std::filesystem::path& data_dir,
                                                       const std::string& scheme,
                                                       std::shared_ptr<const SchemeAnswer> answer,
                                                       TaskRuntime& runtime,
                                                       SharedMainLoopPoster main) {
    std::error_code error;
    // This overload reports through the error code instead of throwing; a directory that already
    // exists is no error.
    std::filesystem::create_directories(data_dir, error);
    if (error)
        return fail(PlatformError::Io,
                    "cannot create " + data_dir.string() + ": " + error.message());

    const std::string path = data_dir.string();
    std::unique_ptr<WebContext> context(new WebContext());
    context->m_data_manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", path.c_str(),
                     "base-cache-directory", path.c_str(), nullptr)));
    context->m_context.reset(
        webkit_web_context_new_with_website_data_manager(context->m_data_manager.get()));

    const std::string cookies = (data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(context->m_data_manager.get()),
        cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);

    // Registered before the context is handed out, so no view can load from the scheme before it
    // has a handler.
    register_internal_scheme(context->m_context.get(), scheme, std::move(answer), runtime,
                             std::move(main));
    return context;
}

}  // namespace velto::gui
