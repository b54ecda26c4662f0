// Everything the update service client is told: the updater's own settings
// from the application configuration, the values that describe this build,
// and how requests are made. The client receives them as plain values so that
// it can run against any service, a test server included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"
#include "platform/semver.h"
#include "updates/service/errors.h"

namespace velto::updates::service {

// The wording of the refusal of an endpoint without "https", for the log;
// the tests tell it by UpdateServiceError::InsecureEndpoint, never by the
// text.
inline constexpr const char* k_insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The `updater` entry of the plugin settings.
struct UpdaterSettings {
    // URL templates, asked in this order. Each is kept as the serialization
    // of the parsed URL, so braces in its path appear percent-encoded.
    std::vector<std::string> endpoints;
    // The base64 form of a minisign public key file; checked by the verifier.
    std::string pubkey;
    // Allows endpoints and packages that do not use "https".
    bool dangerous_insecure_transport_protocol = false;
    // Turns off certificate validation (query and download).
    bool dangerous_accept_invalid_certs = false;
    // Turns off host-name validation (query and download).
    bool dangerous_accept_invalid_hostnames = false;
    // Accepts a package signature whose trusted comment names no version,
    // for a service whose signer cannot write one. Any package ever signed
    // with the key can then be offered again as a newer release.
    bool dangerous_accept_unversioned_signatures = false;
};

// Reads the `updater` JSON value. Keys may also be written in their
// kebab-case aliases; "windows" and unknown keys are ignored.
[[nodiscard]] Result<UpdaterSettings> read_updater_settings(const nlohmann::json& value);

// The checks a set-up makes: at least one endpoint (NoEndpoints), each a URL,
// and none without "https" unless insecure transport is allowed
// (InsecureEndpoint).
[[nodiscard]] Result<void> validate(const UpdaterSettings& settings);

struct Header {
    std::string name;
    std::string value;
};

enum class ProxyMode {
    Environment,  // http_proxy, https_proxy, all_proxy and no_proxy, either case
    Fixed,        // `proxy_url` for every scheme
    None,         // direct connections only, whatever the environment says
};

struct RequestSettings {
    std::vector<Header> headers;
    // The whole time one request may take. Without it the defaults below
    // still bound every request.
    std::optional<std::chrono::milliseconds> timeout;
    ProxyMode proxy_mode = ProxyMode::Environment;
    std::string proxy_url;

    // When set, no request goes on past this moment, whatever its own
    // timeout: a run that others wait for ends in bounded time.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds default_query_timeout{std::chrono::minutes(1)};
    std::chrono::milliseconds default_download_timeout{std::chrono::hours(1)};
    // A transfer that moves fewer than `stall_bytes_per_second` for
    // `stall_time` is given up: a dead connection is noticed long before the
    // total timeout.
    std::chrono::seconds stall_time{60};
    long stall_bytes_per_second = 1;

    std::size_t max_manifest_bytes = std::size_t{1} << 20;
    std::uint64_t max_package_bytes = std::uint64_t{2} << 30;

    // Where the part of an unfinished package download is kept, so that a
    // later run fetches only the rest; empty for a download that starts
    // afresh every time.
    std::filesystem::path kept_download_dir;
    // Told how far the package download has come: at its start, at most
    // once every `progress_interval` while bytes arrive, and at its end.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
    std::chrono::milliseconds progress_interval{250};
    // Once set, the package download ends within about a second.
    std::shared_ptr<const std::atomic<bool>> stop;
};

// Header names must be tokens and values must not break the request's
// framing; a fixed proxy needs its URL.
[[nodiscard]] Result<void> validate(const RequestSettings& settings);

struct ServiceSettings {
    UpdaterSettings updater;
    SemVer current_version;
    // Set only when the shell names a target itself. It then replaces
    // "linux" in endpoint URLs and is the one platform key looked up.
    std::optional<std::string> target;
    std::string arch = "x86_64";
    // "deb", "rpm", "appimage", "msi", "nsis" or "unknown".
    std::string bundle_type = "appimage";
    RequestSettings request;
};

inline constexpr const char* k_default_target = "linux";

}  // namespace velto::updates::service
