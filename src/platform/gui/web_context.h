// The one web context of the shell: where the web views keep their data,
// with persistent cookies, and the internal scheme registered on it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/gui/gobject_ptr.h"
#include "platform/main_loop_poster.h"
#include "platform/result.h"
#include "platform/scheme_response.h"
#include "platform/task_runtime.h"

namespace velto::gui {

class WebContext {
public:
    // Creates `data_dir` when it is missing and registers `scheme`, answered
    // by `answer`.
    [[nodiscard]] static Result<std::unique_ptr<WebContext>> create(
        const std::filesystem::path& data_dir, const std::string& scheme,
        std::shared_ptr<const SchemeAnswer> answer, TaskRuntime& runtime,
        SharedMainLoopPoster main);

    [[nodiscard]] WebKitWebContext* get() const { return m_context.get(); }

private:
    WebContext() = default;

    GObjectPtr<WebKitWebsiteDataManager> m_data_manager;
    GObjectPtr<WebKitWebContext> m_context;
};

}  // namespace velto::gui
