// The smallest WebKitGTK program that shows what the shell shows first: one
// window, one web view, the start page served from a custom scheme. The
// start-up benchmark measures the shell against it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "start_page.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(k_start_page, sizeof k_start_page, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof k_start_page, "text/html");
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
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
    gtk_main();
    return 0;
}
