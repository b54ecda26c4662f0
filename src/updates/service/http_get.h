// One HTTP GET with libcurl, bounded in time and size, with the TLS, proxy
// and header rules shared by the manifest query and the package download.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/url/url.h"
#include "updates/service/body_sink.h"
#include "updates/service/settings.h"

namespace velto::updates::service {

// Only a successful response's body is worth receiving; any other body is
// dropped as soon as its status is known.
enum class BodyPolicy { SuccessOnly, Any };

struct GetRequest {
    std::string_view accept;  // used unless the settings' headers carry an Accept
    std::chrono::milliseconds timeout;
    BodyPolicy body_policy = BodyPolicy::SuccessOnly;
    // Asks for the body from this byte on ("Range: bytes=N-") when not zero,
    // and then, when not empty, only while the file is still the one this
    // validator names ("If-Range"). The sink sees in the response's head
    // whether the service obliged.
    std::uint64_t range_from = 0;
    // With a value, asks for the bytes from `range_from` up to and including
    // this one ("Range: bytes=N-M"), from the first byte on too.
    std::optional<std::uint64_t> range_last{};
    std::string_view if_range{};
    // Called on the transfer's thread several times a second, and at least
    // about once a second while nothing arrives; false ends the transfer.
    std::function<bool()> keep_going{};
};

struct [[nodiscard]] GetOutcome {
    // The final response's status; 0 when none arrived (connection, TLS or
    // timeout failure before the headers).
    long status = 0;
    // Why the transfer did not complete, if it did not. With a status set,
    // the failure happened while the body was read (or the body was dropped
    // by the body policy).
    std::optional<Error> failure;
};

[[nodiscard]] bool is_success(long status);

// "name/version" of the update component, sent as the User-Agent.
[[nodiscard]] std::string user_agent();

// Where certificate authorities are read from: SSL_CERT_FILE and
// SSL_CERT_DIR when set, otherwise the Debian bundle and directory when they
// exist. An empty text leaves libcurl its own built-in default, which is the
// right one on systems that keep their bundle elsewhere (Fedora, openSUSE).
// The environment is only read, never written: GTK and WebKit threads read
// it at any time, and setenv would race with them.
struct CertificateLocations {
    std::string file;
    std::string directory;
};
inline constexpr const char* k_default_certificate_file = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* k_default_certificate_dir = "/etc/ssl/certs";
[[nodiscard]] CertificateLocations certificate_locations(
    const char* default_file = k_default_certificate_file,
    const char* default_dir = k_default_certificate_dir);

[[nodiscard]] GetOutcome http_get(const url::Url& url, const GetRequest& request,
                                  const ServiceSettings& settings, BodySink& sink);

}  // namespace velto::updates::service
