// A stand-in for the desktop portal's Settings interface on the session
// bus, serving one colour-scheme value.
//
//   velto-portal-stand-in MODE VALUE
//
// MODE is "current" (ReadOne and Read), "old" (Read only, as portals before
// ReadOne), "wrong-reply" (ReadOne answers with the bare value instead of a
// variant) or "silent" (calls are taken and never answered). VALUE is
// "u:NUMBER" or "s:TEXT". It prints "ready" once it owns the portal's name
// and "read METHOD" for every read it is asked. Lines on standard input:
//
//   change NAMESPACE KEY VALUE     emits SettingChanged from the portal
//   impostor NAMESPACE KEY VALUE   emits it from a connection that does not
//                                  own the portal's name, and only goes on
//                                  once the bus has passed it on
//
// It ends when its standard input does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

namespace {

constexpr const char* k_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_appearance = "org.freedesktop.appearance";
constexpr const char* k_color_scheme = "color-scheme";

struct StandIn {
    std::string mode;
    GVariant* value = nullptr;  // floating references sunk
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusConnection* impostor = nullptr;
    GDataInputStream* input = nullptr;
    std::vector<GDBusMethodInvocation*> unanswered;
};

StandIn g_stand_in;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

GVariant* parse_value(const std::string& text) {
    if (text.rfind("u:", 0) == 0) {
        return g_variant_ref_sink(g_variant_new_uint32(
            static_cast<guint32>(std::strtoul(text.c_str() + 2, nullptr, 10))));
    }
    if (text.rfind("s:", 0) == 0) return g_variant_ref_sink(g_variant_new_string(text.c_str() + 2));
    std::fprintf(stderr, "bad value: %s\n", text.c_str());
    std::exit(2);
}

std::string introspection() {
    const std::string read =
        "<method name='Read'><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>";
    const std::string reply_type =
        g_stand_in.mode == "wrong-reply" ? g_variant_get_type_string(g_stand_in.value) : "v";
    const std::string read_one =
        "<method name='ReadOne'><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='" +
        reply_type + "' direction='out'/></method>";
    return "<node><interface name='" + std::string(k_interface) + "'>" +
           (g_stand_in.mode == "old" ? "" : read_one) + read + "</interface></node>";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    say(std::string("read ") + method);
    if (g_stand_in.mode == "silent") {
        g_stand_in.unanswered.push_back(invocation);
        return;
    }
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (g_strcmp0(name_space, k_appearance) != 0 || g_strcmp0(key, k_color_scheme) != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    GVariant* reply = nullptr;
    if (std::strcmp(method, "Read") == 0) {
        reply = g_variant_new("(v)", g_variant_new_variant(g_stand_in.value));
    } else if (g_stand_in.mode == "wrong-reply") {
        reply = g_variant_new_tuple(&g_stand_in.value, 1);
    } else {
        reply = g_variant_new("(v)", g_stand_in.value);
    }
    g_dbus_method_invocation_return_value(invocation, reply);
}

void emit(GDBusConnection* from, const std::string& name_space, const std::string& key,
          GVariant* value) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(
            from, nullptr, k_path, k_interface, "SettingChanged",
            g_variant_new("(ssv)", name_space.c_str(), key.c_str(), value), &error)) {
        std::fprintf(stderr, "cannot emit: %s\n", error->message);
        std::exit(1);
    }
}

GDBusConnection* impostor_connection() {
    if (g_stand_in.impostor != nullptr) return g_stand_in.impostor;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        g_stand_in.impostor = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (g_stand_in.impostor == nullptr) {
        std::fprintf(stderr, "no second connection: %s\n", error->message);
        std::exit(1);
    }
    return g_stand_in.impostor;
}

void obey(const std::string& line) {
    std::istringstream words(line);
    std::string command, name_space, key, value_text;
    words >> command >> name_space >> key >> value_text;
    GVariant* value = parse_value(value_text);
    if (command == "change") {
        if (name_space == k_appearance && key == k_color_scheme) {
            g_variant_unref(g_stand_in.value);
            g_stand_in.value = g_variant_ref(value);
        }
        emit(g_stand_in.connection, name_space, key, value);
    } else if (command == "impostor") {
        GDBusConnection* impostor = impostor_connection();
        emit(impostor, name_space, key, value);
        // The bus handles one connection's messages in order: once it has
        // answered this call, it has passed the signal on, ahead of anything
        // the portal's own connection sends after.
        GVariant* answer = g_dbus_connection_call_sync(
            impostor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (answer != nullptr) g_variant_unref(answer);
    } else {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        std::exit(2);
    }
    g_variant_unref(value);
}

void read_next_line();

void on_line(GObject*, GAsyncResult* result, gpointer) {
    gchar* line = g_data_input_stream_read_line_finish(g_stand_in.input, result, nullptr, nullptr);
    if (line == nullptr) {
        g_main_loop_quit(g_stand_in.loop);
        return;
    }
    obey(line);
    g_free(line);
    read_next_line();
}

void read_next_line() {
    g_data_input_stream_read_line_async(g_stand_in.input, G_PRIORITY_DEFAULT, nullptr, &on_line,
                                        nullptr);
}

void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer) {
    g_stand_in.connection = connection;
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection().c_str(), &error);
    if (node == nullptr ||
        g_dbus_connection_register_object(connection, k_path, node->interfaces[0], &vtable, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "cannot serve: %s\n", error->message);
        std::exit(1);
    }
    g_dbus_node_info_unref(node);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
    say("ready");
    read_next_line();
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
    std::fprintf(stderr, "cannot own %s\n", k_name);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s current|old|wrong-reply|silent u:NUMBER|s:TEXT\n", argv[0]);
        return 2;
    }
    g_stand_in.mode = argv[1];
    g_stand_in.value = parse_value(argv[2]);
    g_stand_in.loop = g_main_loop_new(nullptr, FALSE);
    GInputStream* standard_input = g_unix_input_stream_new(0, FALSE);
    g_stand_in.input = g_data_input_stream_new(standard_input);
    g_object_unref(standard_input);
    g_bus_own_name(G_BUS_TYPE_SESSION, k_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                   &on_bus_acquired, &on_name_acquired, &on_name_lost, nullptr, nullptr);
    g_main_loop_run(g_stand_in.loop);
    return 0;
}
