#include "single_instance/single_instance_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixoutputstream.h>

#include "platform/errors.h"
#include "platform/gui/gobject_ptr.h"
#include "platform/log.h"
#include "platform/result.h"
#include "single_instance/bus_input_limit.h"
#include "single_instance/later_launch_desk.h"

namespace velto {

namespace {

using gui::GObjectPtr;

constexpr const char* k_introspection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/>"
    "</method></interface></node>";

// The bus's answers to RequestName.
constexpr guint32 k_do_not_queue = 0x4;
constexpr guint32 k_primary_owner = 1;
constexpr guint32 k_exists = 3;
constexpr guint32 k_already_owner = 4;

// The largest message body the owner's connection takes in as it came. A
// later launch sends its command line and working directory, which the
// shell never reads; a bigger body is read off the bus and thrown away.
constexpr std::size_t k_max_kept_body = 64 * 1024;

// How often a later launch asks for the name when its owner lets it go
// during the hand-over.
constexpr int k_claim_attempts = 3;

int timeout_ms(std::chrono::milliseconds wait) {
    return static_cast<int>(wait.count());
}

std::string error_text(const GError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Runs one asynchronous GIO operation to its end on a private context.
// GIO's synchronous forms wait as long as the peer likes; this cancels the
// operation after `wait`, which makes it finish promptly with an error.
// `start` begins it with the cancellable, callback and data to use;
// `finish` gets its result.
template <class Start, class Finish>
void run_bounded(std::chrono::milliseconds wait, Start start, Finish finish) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    GAsyncResult* result = nullptr;
    start(
        cancellable,
        [](GObject*, GAsyncResult* done, gpointer data) noexcept {
            *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(done));
        },
        &result);
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) noexcept -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    while (result == nullptr) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    finish(result);
    g_object_unref(result);
}

// Opens a connection to the bus at `address` and says hello to it.
Result<GObjectPtr<GDBusConnection>> connect_bus(const std::string& address,
                                                std::chrono::milliseconds wait) {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    run_bounded(
        wait,
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_new_for_address(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, done, data);
        },
        [&](GAsyncResult* result) {
            connection = g_dbus_connection_new_for_address_finish(result, &error);
        });
    if (connection == nullptr) {
        std::string problem = error_text(error);
        g_clear_error(&error);
        return fail(PlatformError::Io, "cannot connect to the session bus: " + problem);
    }
    return GObjectPtr<GDBusConnection>(connection);
}

enum class Handshake { Accepted, Refused };

// The client's side of the D-Bus authentication protocol with the EXTERNAL
// mechanism, which a message bus on a local socket offers: the bus knows
// the peer's user from the socket itself, so only a NUL byte, the user's
// number and BEGIN are sent. What GDBus would do when told to
// authenticate, done here because the connection's input is to be read
// through a limit that only understands messages.
Result<Handshake> authenticate(GIOStream* stream, std::chrono::milliseconds wait) {
    if (!G_IS_SOCKET_CONNECTION(stream)) return Handshake::Refused;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    // GSocket counts whole seconds.
    g_socket_set_timeout(socket, static_cast<guint>(std::max<std::int64_t>(
                                     1, (static_cast<std::int64_t>(wait.count()) + 999) / 1000)));
    std::string user_hex;
    for (const char digit : std::to_string(getuid())) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digit));
        user_hex += pair;
    }
    const std::string request = std::string(1, '\0') + "AUTH EXTERNAL " + user_hex + "\r\n";
    GOutputStream* output = g_io_stream_get_output_stream(stream);
    GInputStream* input = g_io_stream_get_input_stream(stream);
    GError* error = nullptr;
    bool ok =
        g_output_stream_write_all(output, request.data(), request.size(), nullptr, nullptr, &error);
    // One line, "OK" and the bus's identity or "REJECTED" and what it
    // would take instead.
    std::string line;
    while (ok && line.size() < 512 && (line.empty() || line.back() != '\n')) {
        char byte = 0;
        const gssize n = g_input_stream_read(input, &byte, 1, nullptr, &error);
        if (n <= 0) {
            ok = false;
            break;
        }
        line += byte;
    }
    const bool accepted = ok && line.rfind("OK ", 0) == 0;
    if (accepted) {
        constexpr std::string_view k_begin = "BEGIN\r\n";
        ok = g_output_stream_write_all(output, k_begin.data(), k_begin.size(), nullptr, nullptr,
                                       &error);
    }
    g_socket_set_timeout(socket, 0);
    if (!ok) {
        std::string problem =
            error != nullptr ? error_text(error) : "the bus closed the connection";
        g_clear_error(&error);
        return fail(PlatformError::Io, "cannot authenticate to the session bus: " + problem);
    }
    return accepted ? Handshake::Accepted : Handshake::Refused;
}

// The connection that owns the name. It reads the bus through a limit on
// message bodies, so that a call of any size costs the running instance
// next to nothing and leaves nothing behind. A bus that will not take the
// EXTERNAL handshake gets an ordinary connection.
Result<GObjectPtr<GDBusConnection>> connect_owner(const std::string& address,
                                                  std::chrono::milliseconds wait) {
    GIOStream* opened = nullptr;
    GError* error = nullptr;
    run_bounded(
        wait,
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_address_get_stream(address.c_str(), cancellable, done, data);
        },
        [&](GAsyncResult* result) {
            opened = g_dbus_address_get_stream_finish(result, nullptr, &error);
        });
    if (opened == nullptr) {
        std::string problem = error_text(error);
        g_clear_error(&error);
        return fail(PlatformError::Io, "cannot connect to the session bus: " + problem);
    }
    GObjectPtr<GIOStream> socket(opened);
    auto handshake = authenticate(socket.get(), wait);
    if (!handshake) return pass_on(handshake);
    if (*handshake == Handshake::Refused) {
        log::debug(log::k_main, "the bus refused the EXTERNAL handshake; calls are not limited");
        return connect_bus(address, wait);
    }

    // GDBus writes to a socket stream through the socket of the connection
    // it was given, which this joined stream has not, so the output is a
    // plain stream on the same socket.
    const int output_fd =
        fcntl(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(socket.get()))),
              F_DUPFD_CLOEXEC, 3);
    if (output_fd < 0) {
        return fail(PlatformError::Io,
                    std::string("cannot share the bus socket: ") + std::strerror(errno));
    }
    GObjectPtr<GOutputStream> output(g_unix_output_stream_new(output_fd, TRUE));
    GObjectPtr<GInputStream> input(limit_message_bodies(socket.get(), k_max_kept_body));
    GObjectPtr<GIOStream> joined(g_simple_io_stream_new(input.get(), output.get()));

    GDBusConnection* connection = nullptr;
    run_bounded(
        wait,
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_new(joined.get(), nullptr,
                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, nullptr,
                                  cancellable, done, data);
        },
        [&](GAsyncResult* result) { connection = g_dbus_connection_new_finish(result, &error); });
    if (connection == nullptr) {
        std::string problem = error_text(error);
        g_clear_error(&error);
        return fail(PlatformError::Io, "cannot connect to the session bus: " + problem);
    }
    return GObjectPtr<GDBusConnection>(connection);
}

std::string current_directory() {
    g_autofree char* cwd = g_get_current_dir();
    // GLib falls back to "/" when the directory cannot be read; the caller
    // is told nothing rather than something wrong.
    char probe[2];
    if (getcwd(probe, sizeof probe) == nullptr && errno != ERANGE) return "";
    if (cwd == nullptr || !g_utf8_validate(cwd, -1, nullptr)) return "";
    return cwd;
}

GVariant* string_array(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : items) {
        // D-Bus strings must be UTF-8; an argument that is not is sent with
        // its invalid bytes replaced rather than failing the whole call.
        g_autofree char* valid = g_utf8_make_valid(item.c_str(), static_cast<gssize>(item.size()));
        g_variant_builder_add(&builder, "s", valid);
    }
    return g_variant_builder_end(&builder);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
             const gchar* method_name, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) noexcept {
    const auto& desk = *static_cast<std::shared_ptr<LaterLaunchDesk>*>(data);
    const bool wants_reply =
        (g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation)) &
         G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
    // GDBus already refuses calls that do not match the introspection data;
    // this check keeps the handler safe on its own.
    if (g_strcmp0(interface_name, k_single_instance_interface) != 0 ||
        g_strcmp0(method_name, k_single_instance_method) != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
        g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "expected (as argv, s cwd)");
        return;
    }
    try {
        desk->answer(parameters);
    } catch (...) {
        log::warning(log::k_main, "the second-launch action failed");
    }
    if (wants_reply) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_object_unref(invocation);
    }
}

class BusClaim final : public InstanceClaim {
public:
    BusClaim(SingleInstanceNames names, SingleInstanceTimeouts timeouts,
             GObjectPtr<GDBusConnection> connection, std::shared_ptr<LaterLaunchDesk> desk,
             GMainLoop* loop)
        : m_names(std::move(names)),
          m_timeouts(timeouts),
          m_connection(std::move(connection)),
          m_desk(std::move(desk)),
          m_loop(loop) {}

    ~BusClaim() override {
        if (m_loop != nullptr) {
            g_main_loop_quit(m_loop);
            g_main_loop_unref(m_loop);
        }
    }
    BusClaim(const BusClaim&) = delete;
    BusClaim& operator=(const BusClaim&) = delete;

    void serve(SecondLaunchCall call) override { m_desk->serve(std::move(call)); }

    void begin_exit() override { m_desk->begin_exit(); }

    std::optional<HandedLaunch> release() override {
        // Whatever the calls were acting on is going away.
        m_desk->begin_exit();
        if (!m_connection) return m_desk->close();
        GError* error = nullptr;
        g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
            m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", m_names.bus_name.c_str()),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(m_timeouts.bus_wait), nullptr,
            &error);
        if (answer == nullptr) {
            log::debug(log::k_main,
                       "cannot release " + m_names.bus_name + ": " + error_text(error));
            g_clear_error(&error);
        }
        m_connection.reset();
        wait_for_calls_delivered();
        return m_desk->close();
    }

private:
    // GDBus reads the bus in order and hands each call to the bus thread's
    // context as it reads it, so the calls the bus sent before its answer
    // to ReleaseName are queued there by now; a source of lower priority
    // runs after them.
    void wait_for_calls_delivered() {
        if (m_loop == nullptr) return;
        struct Mark {
            std::mutex mutex;
            std::condition_variable reached;
            bool done = false;
        };
        auto mark = std::make_shared<Mark>();
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_LOW);
        g_source_set_callback(
            source,
            [](gpointer data) noexcept -> gboolean {
                auto& reached = **static_cast<std::shared_ptr<Mark>*>(data);
                std::lock_guard lock(reached.mutex);
                reached.done = true;
                reached.reached.notify_all();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Mark>(mark),
            [](gpointer data) noexcept { delete static_cast<std::shared_ptr<Mark>*>(data); });
        g_source_attach(source, g_main_loop_get_context(m_loop));
        g_source_unref(source);
        std::unique_lock lock(mark->mutex);
        if (!mark->reached.wait_for(lock, m_timeouts.bus_wait, [&mark] { return mark->done; })) {
            log::debug(log::k_main, "the bus thread did not answer before the release's bound");
        }
    }

    SingleInstanceNames m_names;
    SingleInstanceTimeouts m_timeouts;
    GObjectPtr<GDBusConnection> m_connection;
    std::shared_ptr<LaterLaunchDesk> m_desk;
    GMainLoop* m_loop;  // the bus thread's loop; the thread holds its own reference
};

enum class HandOver { Done, NameGone };

// Calls the running instance with this launch's command line and
// directory. NameGone when the owner let the name go after it was asked
// for: the name may be this launch's now.
[[nodiscard]] HandOver hand_over(const SingleInstanceNames& names,
                                 const std::vector<std::string>& argv, const std::string& address,
                                 SingleInstanceTimeouts timeouts) {
    auto connection = connect_bus(address, timeouts.bus_wait);
    if (!connection) {
        log::debug(log::k_main, "no hand-over: " + connection.error().message);
        return HandOver::Done;
    }
    GError* error = nullptr;
    g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
        connection->get(), names.bus_name.c_str(), names.object_path.c_str(),
        k_single_instance_interface, k_single_instance_method,
        g_variant_new("(@ass)", string_array(argv), current_directory().c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms(timeouts.bus_wait), nullptr, &error);
    if (answer != nullptr) return HandOver::Done;
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    log::debug(log::k_main,
               "the running instance did not take the hand-over: " + error_text(error));
    g_clear_error(&error);
    return gone ? HandOver::NameGone : HandOver::Done;
}

}  // namespace

SingleInstanceNames single_instance_names(std::string_view identifier) {
    SingleInstanceNames names;
    names.bus_name = std::string(identifier) + ".SingleInstance";
    std::string path = names.bus_name;
    for (char& c : path) {
        if (c == '.') c = '/';
    }
    for (char& c : path) {
        if (c == '-') c = '_';
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    names.object_path = std::move(path);
    return names;
}

std::unique_ptr<InstanceClaim> claim_single_instance(std::string_view identifier,
                                                     const std::vector<std::string>& argv,
                                                     SingleInstanceTimeouts timeouts) {
    auto unguarded = [](const std::string& why) -> std::unique_ptr<InstanceClaim> {
        log::debug(log::k_main, "running without the single-instance guard: " + why);
        return nullptr;
    };
    auto names = single_instance_names(identifier);
    if (!g_dbus_is_name(names.bus_name.c_str()) ||
        !g_variant_is_object_path(names.object_path.c_str())) {
        return unguarded("'" + names.bus_name + "' gives no valid bus name and object path");
    }
    GError* error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        std::string problem = error_text(error);
        g_clear_error(&error);
        return unguarded(problem);
    }
    auto connection = connect_owner(address, timeouts.bus_wait);
    if (!connection) return unguarded(connection.error().message);

    // The object is exported before the name is asked for, so that a call
    // arriving the moment the name is granted finds it. Its calls are
    // dispatched to the context that is the thread default here: the bus
    // thread's.
    auto desk = std::make_shared<LaterLaunchDesk>(k_max_kept_body);
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint registration = g_dbus_connection_register_object(
        connection->get(), names.object_path.c_str(), node->interfaces[0], &vtable,
        new std::shared_ptr<LaterLaunchDesk>(desk),
        [](gpointer data) { delete static_cast<std::shared_ptr<LaterLaunchDesk>*>(data); }, &error);
    g_main_context_pop_thread_default(context);
    if (registration == 0) {
        std::string problem = error_text(error);
        g_clear_error(&error);
        g_main_context_unref(context);
        return unguarded("cannot export the object: " + problem);
    }

    // An owner on its way out may let the name go between the answer that
    // it is taken and the hand-over's call; the name is then asked for
    // again, a bounded number of times.
    guint32 reply = 0;
    for (int attempt = 1;; ++attempt) {
        g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
            connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", names.bus_name.c_str(), k_do_not_queue), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeouts.bus_wait), nullptr, &error);
        if (answer == nullptr) {
            std::string problem = error_text(error);
            g_clear_error(&error);
            g_main_context_unref(context);
            return unguarded("cannot ask for " + names.bus_name + ": " + problem);
        }
        g_variant_get(answer, "(u)", &reply);
        if (reply != k_exists) break;
        if (hand_over(names, argv, address, timeouts) == HandOver::Done ||
            attempt == k_claim_attempts) {
            g_main_context_unref(context);
            std::exit(0);
        }
    }
    if (reply != k_primary_owner && reply != k_already_owner) {
        g_main_context_unref(context);
        return unguarded("the bus answered " + std::to_string(reply) + " for " + names.bus_name);
    }

    // The calls are served on a thread of their own, so that a later launch
    // gets its answer even while the main thread is busy loading and
    // assembling the shell.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    try {
        std::thread([loop = g_main_loop_ref(loop), context] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
            g_main_loop_unref(loop);
            g_main_context_unref(context);
        }).detach();
    } catch (const std::exception& failure) {
        // The name stays held with nobody to answer for it: a later launch
        // waits out its bounded call and exits, which is the guard's aim.
        log::warning(log::k_main, std::string("cannot start the bus thread: ") + failure.what());
        // One reference was taken for the thread that never ran.
        g_main_loop_unref(loop);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        loop = nullptr;
    }
    return std::make_unique<BusClaim>(std::move(names), timeouts, std::move(*connection),
                                      std::move(desk), loop);
}

}  // namespace velto
