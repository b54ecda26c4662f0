// The shared set-up of the update service client's tests against a real
// HTTPS service: one test authority and one trusted server per test
// process, other servers made when a test first needs them, and an
// environment that trusts the test authority and names no proxy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service_support.h"
#include "updates/service/client.h"

namespace velto::updates::service::test {

class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static const TestPki& pki();
    static const std::filesystem::path& scratch();
    // HTTPS with a certificate for 127.0.0.1 from the test authority.
    static const ServiceServer& https();
    static const ServiceServer& plain();
    static const ServiceServer& wrong_name();
    static const ServiceServer& self_signed();

    // Settings for the running version 0.3.6 on an x86-64 AppImage, asking
    // `endpoints` as given (not parsed as configuration would).
    static ServiceSettings settings_for(std::vector<std::string> endpoints);

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_environment;
};

// A flat manifest.
[[nodiscard]] std::string flat_manifest(
    const std::string& version, const std::string& url = "https://updates.invalid/velto.AppImage",
    const std::string& signature = "c2lnbmF0dXJl");

}  // namespace velto::updates::service::test
