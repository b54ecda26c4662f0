// The least a second launch can do: start GTK, connect to the session bus
// and make the hand-over call, then exit. The yardstick for the shell's own
// second launch.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot start GTK\n");
        return 1;
    }
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return 1;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) return 1;

    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (int i = 0; i < argc; ++i) g_variant_builder_add(&args, "s", argv[i]);
    gchar* cwd = g_get_current_dir();
    GVariant* reply = g_dbus_connection_call_sync(
        connection, BENCH_BUS_NAME, BENCH_OBJECT_PATH, "org.SingleInstance.DBus", "ExecuteCallback",
        g_variant_new("(ass)", &args, cwd), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(cwd);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(connection);
    return 0;
}
