// The kinds of failure of the update service client: the release query and
// the package download. The messages that come with them are for the log;
// some are fixed by the update service protocol and never reach the user.
#pragma once

#include "platform/result.h"

namespace velto::updates::service {

enum class UpdateServiceError {
    // The updater's or the requests' settings are malformed.
    BadSettings,
    // The settings name no endpoint to ask.
    NoEndpoints,
    // An endpoint does not use "https" and insecure transport is not allowed.
    InsecureEndpoint,
    // The package's URL does not use "https" and insecure transport is not
    // allowed.
    InsecureDownload,
    // The request failed: no connection, a protocol error, a body cut short.
    Transport,
    // The TLS handshake or the check of the service's certificate failed.
    Tls,
    // The request, or the run it belongs to, ran out of time.
    Timeout,
    // The response, or its headers, are larger than their limit.
    TooLarge,
    // The service answered with an unsuccessful status.
    HttpStatus,
    // The response body is not JSON that the client reads.
    NotJson,
    // The JSON is not a release manifest.
    BadManifest,
    // No endpoint gave a release manifest.
    NoManifest,
    // The manifest has no entry for this platform.
    NoPlatform,
};

}  // namespace velto::updates::service

template <>
struct velto::ErrorKindDomain<velto::updates::service::UpdateServiceError> {
    static constexpr std::string_view name = "update service";
};
