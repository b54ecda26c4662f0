// The claim on a real, private message bus. The name is served from the
// moment it is granted, on the claim's own thread: calls that come while
// the shell is still being loaded and assembled are answered and act on
// nothing; once the shell serves them, they reach its action with the later
// launch's command line; at exit the name is free again.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/single_instance_claim.h"

namespace velto {
namespace {

constexpr const char* k_identifier = "test.velto.claim-test";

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

    // Calls the method as a later launch does: "()" for an empty return,
    // otherwise the error's D-Bus name.
    std::string call(GVariant* body) {
        const auto names = single_instance_names(k_identifier);
        GError* error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_sync(m_caller, names.bus_name.c_str(), names.object_path.c_str(),
                                        k_single_instance_interface, k_single_instance_method, body,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply != nullptr) return g_variant_get_type_string(reply);
        g_autofree char* name = g_dbus_error_get_remote_error(error);
        std::string text = name != nullptr ? name : error->message;
        g_clear_error(&error);
        return text;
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

    struct Seen {
        std::mutex mutex;
        std::vector<std::vector<std::string>> argvs;
        std::vector<std::string> cwds;
    } seen;
    claim->serve([&seen](const std::vector<std::string>& argv, const std::string& cwd) {
        std::lock_guard lock(seen.mutex);
        seen.argvs.push_back(argv);
        seen.cwds.push_back(cwd);
    });
    // The action runs before the reply is sent.
    EXPECT_EQ(call(later_launch({"velto-studio-desktop", "a file.txt", "caf\xc3\xa9"}, "/work")),
              "()");
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.argvs.size(), 1u);
        EXPECT_EQ(seen.argvs[0],
                  (std::vector<std::string>{"velto-studio-desktop", "a file.txt", "caf\xc3\xa9"}));
        EXPECT_EQ(seen.cwds[0], "/work");
    }

    // A body of another shape is refused and reaches nothing.
    for (GVariant* body : {g_variant_new("(s)", "just a string"), g_variant_new("()"),
                           g_variant_new("(ssa{sv})", "a", "b", nullptr)}) {
        EXPECT_EQ(call(body), "org.freedesktop.DBus.Error.InvalidArgs");
    }
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.argvs.size(), 1u);
    }

    claim->release();
    EXPECT_FALSE(has_owner());
}

}  // namespace
}  // namespace velto
