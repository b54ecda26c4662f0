// Loads the start page through the internal scheme into a real WebKit view
// and checks what the HTML parser and the style sheet make of it.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "config/builtin_context.h"
#include "config/internal_scheme.h"

namespace velto::config {
namespace {

// Bridges WebKit to answer_internal_request(): the body becomes a memory stream, and status,
// content type and headers are copied onto the WebKit response before the request is finished with
// it. The page is thus built from the same answer the other scheme tests examine.
void answer(WebKitURISchemeRequest* request, gpointer) {
    SchemeResponse response = answer_internal_request(webkit_uri_scheme_request_get_uri(request),
                                                      k_internal_origin, AssetTable::builtin());
    // g_bytes_new copies the body, so the stream stays readable after this function returns and
    // its local response is gone.
    g_autoptr(GBytes) body = g_bytes_new(response.body.data(), response.body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply);
}

// Turns an asynchronous GLib callback into a blocking call: run() spins a main loop on the default
// context until a callback calls finish(), which stores the text and quits the loop. Callbacks
// hold the object's address, so it is not to be copied or moved while one is pending.
struct Wait {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool done = false;
    std::string result;
    ~Wait() { g_main_loop_unref(loop); }

    // Runs the loop until finish() or a generous deadline that only a hang
    // reaches.
    bool run() {
        guint guard = g_timeout_add_seconds(
            60,
            [](gpointer self) {
                g_main_loop_quit(static_cast<Wait*>(self)->loop);
                return G_SOURCE_REMOVE;
            },
            this);
        g_main_loop_run(loop);
        // After the deadline the timer has already removed itself by returning G_SOURCE_REMOVE, so
        // it is removed by hand only when finish() ended the wait.
        if (done) g_source_remove(guard);
        return done;
    }
    // Belongs inside a callback that the running loop dispatches: a quit before g_main_loop_run
    // starts has no effect on it. The done flag is what lets run() tell this ending from the
    // deadline.
    void finish(std::string text = {}) {
        result = std::move(text);
        done = true;
        g_main_loop_quit(loop);
    }
};

// Gives each test a freshly loaded start page in an offscreen window. SetUp() blocks until the
// load ends, after which the tests question the page through evaluate().
class StartPageRender : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        m_context = webkit_web_context_new_ephemeral();
        // The scheme is registered before the view exists, so the first load already finds its
        // handler. The context can be given to a view only at construction, hence g_object_new
        // with the property.
        webkit_web_context_register_uri_scheme(m_context, std::string(k_internal_scheme).c_str(),
                                               answer, nullptr, nullptr);
        m_view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, nullptr));
        m_window = gtk_offscreen_window_new();
        // The size matters to the layout test: the body's top margin is in vh, and its side
        // margins are what the width leaves over.
        gtk_window_set_default_size(GTK_WINDOW(m_window), 1150, 800);
        // The container takes over the view's floating reference, so destroying the window
        // releases the view too.
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);

        Wait loaded;
        // The id is kept for the disconnect below: loaded is a local, and a later load event would
        // call finish() on a dead object.
        gulong handler =
            g_signal_connect(m_view, "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Wait* wait) {
                                 if (event == WEBKIT_LOAD_FINISHED) wait->finish();
                             }),
                             &loaded);
        webkit_web_view_load_uri(m_view, (std::string(k_internal_origin) + "/index.html").c_str());
        ASSERT_TRUE(loaded.run()) << "the start page did not load";
        g_signal_handler_disconnect(m_view, handler);
    }
    void TearDown() override {
        // TearDown() runs even when SetUp() stopped at an assertion, so either pointer may still
        // be null.
        if (m_window) gtk_widget_destroy(m_window);
        if (m_context) g_object_unref(m_context);
    }

    // Evaluates `script` in the page; its value is serialised as JSON.
    nlohmann::json evaluate(const std::string& script) {
        Wait wait;
        const std::string wrapped = "JSON.stringify((() => {" + script + "})())";
        webkit_web_view_evaluate_javascript(
            m_view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(view), result, &error);
                g_autofree char* text = value ? jsc_value_to_string(value) : nullptr;
                static_cast<Wait*>(data)->finish(
                    text ? text : std::string("\"error: ") + (error ? error->message : "") + "\"");
            },
            &wait);
        EXPECT_TRUE(wait.run()) << script;
        // With exceptions off, text that is not JSON gives a discarded value, which equals no
        // expected value and fails the caller's comparison.
        return nlohmann::json::parse(wait.result, nullptr, false);
    }

    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
};

TEST_F(StartPageRender, ParserSuppliesHeadAndBody) {
    // The file writes out neither head nor body, so these lists show what the parser puts in each:
    // h1 is the first element that cannot stay in the head. Three counts are added up under
    // scripts, so 0 means that none of the three kinds is present.
    nlohmann::json shape = evaluate(R"(
        const tags = (element) => [...element.children].map(child => child.tagName.toLowerCase());
        return {
            type: document.contentType,
            charset: document.characterSet,
            lang: document.documentElement.lang,
            title: document.title,
            head: tags(document.head),
            body: tags(document.body),
            ids: [...document.querySelectorAll('[id]')].map(element => element.id),
            second: document.body.children[1].id,
            scripts: document.scripts.length + document.images.length + document.links.length,
        };)");
    EXPECT_EQ(shape, nlohmann::json::parse(R"json({
        "type": "text/html", "charset": "UTF-8", "lang": "en", "title": "Velto Studio",
        "head": ["meta", "title", "style"], "body": ["h1", "p", "p"],
        "ids": ["status"], "second": "status", "scripts": 0})json"));
}

TEST_F(StartPageRender, StyleSheetAppliesToTheImpliedBody) {
    // At a width of 1150 the body takes 580 + 2 * 32 = 644, which leaves 253 on each side. At an
    // inner height of 800 the top margin is 96, and 96 * 100 / 800 = 12. The line height comes
    // back in pixels, 28.8 for 18px text, so it is divided by the font size and rounded to one
    // decimal.
    nlohmann::json style = evaluate(R"(
        const css = (selector) => getComputedStyle(document.querySelector(selector));
        const [first, second] = document.querySelectorAll('p');
        return {
            background: css('body').backgroundColor, color: css('body').color,
            size: css('body').fontSize, maxWidth: css('body').maxWidth, padding: css('body').paddingTop,
            h1: css('h1').fontSize,
            p: [getComputedStyle(first).color, getComputedStyle(second).color],
            lineHeight: Math.round(parseFloat(getComputedStyle(first).lineHeight) * 10 / parseFloat(getComputedStyle(first).fontSize)) / 10,
            centred: css('body').marginLeft === css('body').marginRight && parseFloat(css('body').marginLeft) > 0,
            top: Math.round(parseFloat(css('body').marginTop) * 100 / innerHeight),
        };)");
    EXPECT_EQ(style, nlohmann::json::parse(R"json({
        "background": "rgb(16, 32, 30)", "color": "rgb(240, 244, 237)", "size": "18px",
        "maxWidth": "580px", "padding": "32px", "h1": "36px",
        "p": ["rgb(195, 210, 205)", "rgb(195, 210, 205)"], "lineHeight": 1.6,
        "centred": true, "top": 12})json"));
}

TEST_F(StartPageRender, StatusTextIsTheSecondVisibleLine) {
    // innerText puts blank lines between paragraphs; the filter drops them, so index 1 is the
    // status text.
    const std::string lines =
        "return document.body.innerText.split('\\n').filter(line => line.trim() !== '');";
    nlohmann::json before = evaluate(lines);
    EXPECT_EQ(before, nlohmann::json::parse(R"json(["Velto Studio", "Opening your Studio\u2026",
        "Your settings and local records stay on this computer."])json"));
    // The page stays loaded between evaluate() calls, so this change is visible to the next one.
    // The return 0 is there to give JSON.stringify a value.
    evaluate(
        "document.getElementById('status').textContent = 'The Studio is taking longer than "
        "usual.'; return 0;");
    nlohmann::json after = evaluate(lines);
    ASSERT_TRUE(before.is_array());
    // Only this entry is replaced in the old list, so the comparison also proves that the other
    // lines did not change.
    before[1] = "The Studio is taking longer than usual.";
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velto::config
