// The one web context of the shell: where the web views keep their data,
// with persistent cookies, and the internal scheme registered on it.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/shell/gobject_ptr.h"
#include "platform/shell/main_thread.h"

namespace velto::shell {

class WebContext {
public:
    // Creates the web view data directory when it is missing.
    [[nodiscard]] static Result<std::unique_ptr<WebContext>> create(const AppHandle& app,
                                                                    SharedMainThread main);

    [[nodiscard]] WebKitWebContext* get() const { return m_context.get(); }

private:
    WebContext() = default;

    GObjectPtr<WebKitWebsiteDataManager> m_data_manager;
    GObjectPtr<WebKitWebContext> m_context;
};

}  // namespace velto::shell
