#include "platform/gui/scheme_handler.h"

#include <libsoup/soup.h>

#include <exception>

#include "platform/gui/gobject_ptr.h"
#include "platform/log.h"
#include "platform/task_runtime.h"

namespace velto::gui {

namespace {

constexpr const char* k_origin_key = "velto-window-origin";

struct Route {
    std::shared_ptr<const SchemeAnswer> answer;
    TaskRuntime& runtime;
    SharedMainLoopPoster main;
};

// One request in flight. It travels from the main thread to a worker and
// back; only the main thread finishes it and drops the request.
struct Pending {
    GObjectPtr<WebKitURISchemeRequest> request;
    std::string url;
    std::string origin;
    SchemeResponse response;

    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        // Only when the loop has ended before the answer came back: a WebKit
        // object must not be finalized off the main thread, so it is left
        // behind for the process exit.
        (void)request.release();
    }
};

void finish(Pending& pending) {
    auto& answer = pending.response;
    g_autoptr(GBytes) body = g_bytes_new(answer.body.data(), answer.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(pending.request.get(), response);
    pending.request.reset();
}

// A request that is never finished leaves its page loading for ever, so a
// failing answer function still gets an answer out.
void answer(Pending& pending, const SchemeAnswer& answer_request) noexcept {
    std::string problem;
    try {
        pending.response = answer_request(pending.url, pending.origin);
        return;
    } catch (const std::exception& error) {
        problem = error.what();
    } catch (...) {
        problem = "unknown exception";
    }
    log::warning(log::k_platform,
                 "internal scheme answer for " + pending.url + " failed: " + problem);
    pending.response = SchemeResponse{};
    pending.response.status = 500;
    pending.response.content_type = "text/plain";
    pending.response.headers = {{"Access-Control-Allow-Origin", pending.origin},
                                {"Content-Type", pending.response.content_type}};
}

void on_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    const auto& route = *static_cast<const Route*>(data);
    auto pending = std::make_shared<Pending>();
    pending->request = retain(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    pending->url = uri != nullptr ? uri : "";
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (const auto* origin =
            static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), k_origin_key))) {
        pending->origin = *origin;
    }

    // Only the reply holds the request, so it is finished and released on
    // the main thread; the worker's answer writes into it while the reply,
    // not yet posted, keeps it alive. The worker holds the answer function
    // itself: an answer may outlast the web context, the shell and even
    // main().
    const bool queued = post_task_and_reply(
        route.runtime, route.main,
        [answering = pending.get(), answer_request = route.answer] {
            answer(*answering, *answer_request);
        },
        [pending] { finish(*pending); });
    if (!queued) {
        answer(*pending, *route.answer);
        finish(*pending);
    }
}

}  // namespace

void register_internal_scheme(WebKitWebContext* context, const std::string& scheme,
                              std::shared_ptr<const SchemeAnswer> answer, TaskRuntime& runtime,
                              SharedMainLoopPoster main) {
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), on_request, new Route{std::move(answer), runtime, std::move(main)},
        [](gpointer data) noexcept { delete static_cast<Route*>(data); });
}

void set_window_origin(WebKitWebView* view, std::string origin) {
    g_object_set_data_full(G_OBJECT(view), k_origin_key, new std::string(std::move(origin)),
                           [](gpointer data) noexcept { delete static_cast<std::string*>(data); });
}

}  // namespace velto::gui
