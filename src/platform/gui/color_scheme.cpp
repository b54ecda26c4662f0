#include "platform/gui/color_scheme.h"

#include <sys/stat.h>

#include <string>

#include <gtk/gtk.h>

#include "platform/gui/gobject_ptr.h"
#include "platform/log.h"

namespace velto::gui {

namespace {

constexpr const char* k_portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_appearance = "org.freedesktop.appearance";
constexpr const char* k_color_scheme_key = "color-scheme";
constexpr const char* k_prefer_dark_property = "gtk-application-prefer-dark-theme";
// The portal's values are 0 (no preference), 1 (prefer dark) and 2 (prefer
// light); only the second asks for the dark theme.
constexpr guint32 k_prefer_dark = 1;
// A portal that the bus has to start first may take a moment; one that has
// not answered by then leaves the theme as it is.
constexpr int k_portal_wait_ms = 3000;

std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Without a bus address in the environment or the user's bus socket, GIO
// would start a bus with dbus-launch and wait for it on this thread. A
// session like that has no portal to ask anyway.
bool session_bus_known() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
    struct stat info {};
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// True only for the value 1 as a uint32. The older Read method wraps the
// value in one more variant, so variants are unwrapped to any depth; any
// other type means no dark preference.
bool prefers_dark(GVariant* value) {
    g_autoptr(GVariant) held = g_variant_ref(value);
    while (g_variant_is_of_type(held, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(held);
        g_variant_unref(held);
        held = inner;
    }
    return g_variant_is_of_type(held, G_VARIANT_TYPE_UINT32) &&
           g_variant_get_uint32(held) == k_prefer_dark;
}

void apply(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean current = FALSE;
    g_object_get(settings, k_prefer_dark_property, &current, nullptr);
    // Setting the property reloads the theme, even to the value it has.
    if ((current != FALSE) == dark) return;
    log::debug(log::k_platform, dark ? "following the desktop's dark colour scheme"
                                     : "following the desktop's colour scheme: not dark");
    g_object_set(settings, k_prefer_dark_property, dark ? TRUE : FALSE, nullptr);
}

}  // namespace

// Callbacks hold the state weakly: a reply or signal that arrives after the
// follower is gone finds nothing to act on.
struct ColorSchemeFollower::State : std::enable_shared_from_this<State> {
    using Weak = std::weak_ptr<State>;

    enum class Method { ReadOne, Read };

    ~State() {
        g_cancellable_cancel(cancellable.get());
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
        if (!bus) {
            log::debug(log::k_platform,
                       "no session bus, the colour scheme stays as it is: " + error_text(error));
            g_clear_error(&error);
            return;
        }
        if (auto state = weak->lock()) state->follow(std::move(bus));
    }

    // Subscribes before reading, so that a change made while the read is
    // under way is not missed.
    void follow(GObjectPtr<GDBusConnection> bus) {
        connection = std::move(bus);
        subscription = g_dbus_connection_signal_subscribe(
            connection.get(), k_portal_name, k_settings_interface, "SettingChanged", k_portal_path,
            k_appearance, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_setting_changed,
            new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
        read(Method::ReadOne);
    }

    void read(Method method) {
        struct Pending {
            Weak state;
            Method method;
        };
        // The reply's type is checked on arrival: a portal that answers with
        // the wrong one gets no warning from GIO, just no dark theme.
        g_dbus_connection_call(
            connection.get(), k_portal_name, k_portal_path, k_settings_interface,
            method == Method::ReadOne ? "ReadOne" : "Read",
            g_variant_new("(ss)", k_appearance, k_color_scheme_key), nullptr,
            G_DBUS_CALL_FLAGS_NONE, k_portal_wait_ms, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GError* error = nullptr;
                g_autoptr(GVariant) reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                auto state = pending->state.lock();
                if (state) state->answered(pending->method, reply, error);
                g_clear_error(&error);
            },
            new Pending{weak_from_this(), method});
    }

    void answered(Method method, GVariant* reply, const GError* error) {
        if (reply == nullptr) {
            // Portals before ReadOne only know Read, which wraps the value
            // once more.
            if (method == Method::ReadOne &&
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                read(Method::Read);
                return;
            }
            log::debug(log::k_platform,
                       "the desktop portal gave no colour scheme: " + error_text(error));
            return;
        }
        bool dark = false;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
            g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
            dark = prefers_dark(value);
        }
        apply(dark);
    }

    static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* parameters, gpointer data) noexcept {
        if (static_cast<Weak*>(data)->expired()) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* name_space = nullptr;
        const gchar* key = nullptr;
        g_autoptr(GVariant) value = nullptr;
        g_variant_get(parameters, "(&s&s@v)", &name_space, &key, &value);
        if (g_strcmp0(name_space, k_appearance) != 0 || g_strcmp0(key, k_color_scheme_key) != 0) {
            return;
        }
        apply(prefers_dark(value));
    }

    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GDBusConnection> connection;
    guint subscription = 0;
};

ColorSchemeFollower::ColorSchemeFollower() : m_state(std::make_shared<State>()) {
    if (!session_bus_known()) {
        log::debug(log::k_platform, "no session bus, the colour scheme stays as it is");
        return;
    }
    // The connection is the process's shared one, so its set-up is not
    // cancelled with the follower; a follower gone by then just lets it go.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_bus, new State::Weak(m_state));
}

ColorSchemeFollower::~ColorSchemeFollower() = default;

}  // namespace velto::gui
