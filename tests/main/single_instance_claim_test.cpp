// The claim on a real, private message bus. The name is served from the
// moment it is granted, on the claim's own thread: calls that come while
// the shell is still being loaded and assembled are answered and act on
// nothing; once the shell serves them, they reach its action with the later
// launch's command line; at exit the name is free again.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "single_instance/single_instance_claim.h"

namespace velto {
namespace {

constexpr const char* k_identifier = "test.velto.claim-test";

// Bigger than any body the claim keeps as it came.
constexpr std::size_t k_large_argument = 1024 * 1024;

class ClaimOnAPrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        GError* error = nullptr;
        m_caller = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(m_bus),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(m_caller, nullptr) << error->message;
    }

    void TearDown() override {
        if (m_caller != nullptr) g_object_unref(m_caller);
        g_test_dbus_down(m_bus);
        g_object_unref(m_bus);
        if (m_saved) {
            setenv("DBUS_SESSION_BUS_ADDRESS", m_saved->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

    // Calls the method as a later launch does, in the byte order given:
    // "()" for an empty return, otherwise the error's D-Bus name.
    std::string call(GVariant* body,
                     GDBusMessageByteOrder order = G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN) {
        const auto names = single_instance_names(k_identifier);
        g_autoptr(GDBusMessage) message =
            g_dbus_message_new_method_call(names.bus_name.c_str(), names.object_path.c_str(),
                                           k_single_instance_interface, k_single_instance_method);
        g_dbus_message_set_body(message, body);
        g_dbus_message_set_byte_order(message, order);
        GError* error = nullptr;
        g_autoptr(GDBusMessage) reply = g_dbus_connection_send_message_with_reply_sync(
            m_caller, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 10000, nullptr, nullptr, &error);
        if (reply == nullptr) {
            std::string text = error->message;
            g_clear_error(&error);
            return text;
        }
        if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
            return g_dbus_message_get_error_name(reply);
        }
        GVariant* answer = g_dbus_message_get_body(reply);
        return answer != nullptr ? g_variant_get_type_string(answer) : "()";
    }

    static GVariant* later_launch(const std::vector<const char*>& argv, const char* cwd) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
        for (const char* arg : argv) g_variant_builder_add(&args, "s", arg);
        return g_variant_new("(ass)", &args, cwd);
    }

    bool has_owner() {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            m_caller, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner",
            g_variant_new("(s)", single_instance_names(k_identifier).bus_name.c_str()),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
        return owned;
    }

    std::optional<std::string> m_saved = [] {
        const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }();
    GTestDBus* m_bus = nullptr;
    GDBusConnection* m_caller = nullptr;
};

TEST_F(ClaimOnAPrivateBus, AnswersAtOnceActsOnlyOnceServedAndFreesTheNameAtRelease) {
    auto claim = claim_single_instance(k_identifier, {"velto-studio-desktop"});
    ASSERT_NE(claim, nullptr);
    EXPECT_TRUE(has_owner());

    // Before the shell serves the calls: an empty return, nothing else.
    EXPECT_EQ(call(later_launch({"velto-studio-desktop", "--early"}, "/early")), "()");

    std::atomic<int> calls{0};
    claim->serve([&calls] {
        ++calls;
        return true;
    });
    // The action runs before the reply is sent.
    EXPECT_EQ(call(later_launch({"velto-studio-desktop", "a file.txt", "caf\xc3\xa9"}, "/work")),
              "()");
    EXPECT_EQ(calls.load(), 1);

    // A body of another shape is refused and reaches nothing, whatever its
    // size: the command line alone, its parts swapped or followed by more,
    // numbers for arguments.
    const std::string large(k_large_argument, 'x');
    const char* const one_argument[] = {"a"};
    const gint32 one_number[] = {1};
    const auto strings = [&] { return g_variant_new_strv(one_argument, 1); };
    const auto numbers = [&] {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, one_number, 1, sizeof(gint32));
    };
    int shape = 0;
    for (GVariant* body :
         {g_variant_new("(s)", "just a string"), g_variant_new("()"),
          g_variant_new("(ssa{sv})", "a", "b", nullptr), g_variant_new("(s)", large.c_str()),
          g_variant_new("(ss)", large.c_str(), "/"), g_variant_new("(@as)", strings()),
          g_variant_new("(s@as)", "/dir", strings()),
          g_variant_new("(@asss)", strings(), "/", "more"),
          g_variant_new("(@ais)", numbers(), "/")}) {
        EXPECT_EQ(call(body), "org.freedesktop.DBus.Error.InvalidArgs") << "body " << shape;
        ++shape;
    }
    EXPECT_EQ(calls.load(), 1);

    // A well-formed call that asks for no reply is acted on all the same.
    {
        const auto names = single_instance_names(k_identifier);
        g_autoptr(GDBusMessage) message =
            g_dbus_message_new_method_call(names.bus_name.c_str(), names.object_path.c_str(),
                                           k_single_instance_interface, k_single_instance_method);
        g_dbus_message_set_body(message, later_launch({"velto-studio-desktop", "x"}, "/"));
        g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        GError* error = nullptr;
        ASSERT_TRUE(g_dbus_connection_send_message(m_caller, message,
                                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
            << error->message;
        // The claim answers calls in the order they come, so the one after
        // it is answered only once this one has been acted on.
        EXPECT_EQ(call(later_launch({"velto-studio-desktop"}, "/")), "()");
        EXPECT_EQ(calls.load(), 3);
    }

    // A large command line is a call like any other, in either byte order.
    for (const auto order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        EXPECT_EQ(call(later_launch({"velto-studio-desktop", large.c_str()}, large.c_str()), order),
                  "()");
    }
    EXPECT_EQ(calls.load(), 5);

    // A large message that is not a call goes nowhere, and the calls after
    // it are answered as before.
    GError* error = nullptr;
    const auto names = single_instance_names(k_identifier);
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        m_caller, names.bus_name.c_str(), names.object_path.c_str(), k_single_instance_interface,
        "Anything", g_variant_new("(s)", large.c_str()), &error))
        << error->message;
    EXPECT_EQ(call(later_launch({"velto-studio-desktop"}, "/")), "()");
    EXPECT_EQ(calls.load(), 6);

    EXPECT_FALSE(claim->release().has_value());
    EXPECT_FALSE(has_owner());
}

TEST_F(ClaimOnAPrivateBus, KeepsTheLastLaunchThatComesOnceTheProgramCanNoLongerTakeIt) {
    const std::string large(k_large_argument, 'x');
    struct Launch {
        std::vector<const char*> argv;
        const char* cwd;
    };
    struct Case {
        const char* what;
        bool program_takes;
        bool exit_begun;
        std::vector<Launch> launches;
        int reaching_the_program;
        std::optional<HandedLaunch> kept;
    };
    const Case cases[] = {
        {"taken by the running program", true, false, {{{"desktop", "a"}, "/a"}}, 1, std::nullopt},
        {"refused once the loop has ended",
         false,
         false,
         {{{"desktop", "a"}, "/a"}},
         1,
         HandedLaunch{{"desktop", "a"}, "/a"}},
        {"during the exit, the last of them",
         true,
         true,
         {{{"desktop", "a"}, "/a"}, {{"desktop", "b", "c"}, "/b"}},
         0,
         HandedLaunch{{"desktop", "b", "c"}, "/b"}},
        {"too large to keep as it came",
         true,
         true,
         {{{"desktop", large.c_str()}, "/a"}},
         0,
         HandedLaunch{{}, ""}},
    };
    for (const auto& c : cases) {
        auto claim = claim_single_instance(k_identifier, {"velto-studio-desktop"});
        ASSERT_NE(claim, nullptr) << c.what;
        std::atomic<int> calls{0};
        claim->serve([&calls, takes = c.program_takes] {
            ++calls;
            return takes;
        });
        if (c.exit_begun) claim->begin_exit();
        for (const auto& launch : c.launches) {
            EXPECT_EQ(call(later_launch(launch.argv, launch.cwd)), "()") << c.what;
        }
        EXPECT_EQ(calls.load(), c.reaching_the_program) << c.what;
        const auto kept = claim->release();
        EXPECT_FALSE(has_owner()) << c.what;
        ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.what;
        if (kept) {
            EXPECT_EQ(kept->argv, c.kept->argv) << c.what;
            EXPECT_EQ(kept->cwd, c.kept->cwd) << c.what;
        }
    }
}

}  // namespace
}  // namespace velto
