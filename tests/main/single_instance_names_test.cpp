// The guard's bus names, and its behaviour when the session bus cannot be
// used: the instance carries on unguarded, within the guard's time bound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "single_instance/single_instance_claim.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

TEST(SingleInstanceNames, KeepTheNameAndSpellThePathWithSlashesAndUnderscores) {
    struct Case {
        const char* identifier;
        const char* bus_name;
        const char* object_path;
    };
    const Case cases[] = {
        {"x.y-z", "x.y-z.SingleInstance", "/x/y_z/SingleInstance"},
        {"com.velto.velto-studio", "com.velto.velto-studio.SingleInstance",
         "/com/velto/velto_studio/SingleInstance"},
        {"a-b.c-d-e.f", "a-b.c-d-e.f.SingleInstance", "/a_b/c_d_e/f/SingleInstance"},
        {"plain", "plain.SingleInstance", "/plain/SingleInstance"},
    };
    for (const auto& c : cases) {
        const auto names = single_instance_names(c.identifier);
        EXPECT_EQ(names.bus_name, c.bus_name) << c.identifier;
        EXPECT_EQ(names.object_path, c.object_path) << c.identifier;
    }
}

class UnusableBus : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_saved) {
            setenv("DBUS_SESSION_BUS_ADDRESS", m_saved->c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

    // Claims the name; a second launch would end the test process, so an
    // answer at all means the claim stepped aside or won.
    static void expect_unguarded(const std::string& address) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        const auto started = std::chrono::steady_clock::now();
        auto claim = claim_single_instance("com.velto.velto-studio", {"velto-studio-desktop"},
                                           SingleInstanceTimeouts{std::chrono::milliseconds(300)});
        EXPECT_EQ(claim, nullptr) << address;
        // A hang here would be unbounded; a minute is a guard against that,
        // not a speed check.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    }

    std::optional<std::string> m_saved = [] {
        const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }();
    testing::TempDir m_dir;
};

TEST_F(UnusableBus, NoSocketAtTheAddressLeavesTheInstanceUnguarded) {
    expect_unguarded("unix:path=" + (m_dir.path() / "no-bus").string());
}

TEST_F(UnusableBus, AnAddressThatDoesNotParseLeavesTheInstanceUnguarded) {
    expect_unguarded("this is not an address");
}

TEST_F(UnusableBus, APeerThatAcceptsButNeverAnswersLeavesTheInstanceUnguarded) {
    const auto path = m_dir.path() / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The kernel completes the connection; nobody ever reads or writes.
    expect_unguarded("unix:path=" + path.string());
    ::close(listener);
}

}  // namespace
}  // namespace velto
