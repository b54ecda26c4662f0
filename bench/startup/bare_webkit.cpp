// The smallest WebKitGTK program that does what the shell does at start:
// one window, one web view, the start page served from a custom scheme.
// Given a backend, it also does the least the backend's start needs: start
// the backend, read its ready line and load that URL. The window benchmarks
// measure the shell against it.
//   bench-bare-webkit [<backend> <data directory>]
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "start_page.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(k_start_page, sizeof k_start_page, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof k_start_page, "text/html");
}

// The backend's first line is {"ready":"<url>"}.
void ready_line(GObject* source, GAsyncResult* result, gpointer view) noexcept {
    gsize length = 0;
    g_autofree char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source),
                                                                      result, &length, nullptr);
    if (line == nullptr) return;
    const std::string text(line, length);
    const std::string key = "\"ready\":\"";
    const auto start = text.find(key);
    if (start == std::string::npos) return;
    const auto end = text.find('"', start + key.size());
    const std::string url = text.substr(start + key.size(), end - start - key.size());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "usage: bench-bare-webkit [<backend> <data directory>]\n");
        return 2;
    }
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", serve, nullptr,
                                           nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit");
    gtk_window_set_default_size(GTK_WINDOW(window), 1150, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);

    // The backend's input stays open for the whole run, so it keeps serving.
    g_autoptr(GSubprocess) backend = nullptr;
    g_autoptr(GDataInputStream) output = nullptr;
    if (argc == 3) {
        const char* backend_argv[] = {argv[1], "--data", argv[2], nullptr};
        backend =
            g_subprocess_newv(backend_argv,
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                              nullptr);
        if (backend == nullptr) return 1;
        output = g_data_input_stream_new(g_subprocess_get_stdout_pipe(backend));
        g_data_input_stream_read_line_async(output, G_PRIORITY_DEFAULT, nullptr, ready_line, view);
    }

    gtk_main();
    return 0;
}
