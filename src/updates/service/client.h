// The update service client: the release query and the package download.
// Both run on the calling thread, take their settings as values and are
// bounded in time and size by them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/semver.h"
#include "platform/url/url.h"
#include "updates/service/body_sink.h"
#include "updates/service/errors.h"
#include "updates/service/settings.h"

namespace velto::updates::service {

// A release newer than the running version, with this platform's entry.
struct Release {
    SemVer version;
    std::string version_text;  // `version` written out: never a leading "v"
    url::Url download_url;
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Asks each endpoint in turn for a release manifest. No release when the
// service answers 204 or offers a version that is not newer; an error when
// no endpoint gives a usable manifest (the last failure remembered, or
// NoManifest when there was none) or the manifest has no entry for this
// platform (NoPlatform, whether or not its version is newer).
[[nodiscard]] Result<std::optional<Release>> check_for_update(const ServiceSettings& settings);

// How a package download goes on from an earlier one and who may end it;
// see GetRequest.
struct DownloadControl {
    std::uint64_t range_from = 0;
    std::string if_range;
    std::function<bool()> keep_going;
};

// Fetches the package of `release` into `sink`, piece by piece as it
// arrives. A package offered without HTTPS is refused (InsecureDownload)
// unless the updater allows insecure transport; an unsuccessful status is
// HttpStatus, and a refusal of the sink ends the download with its error.
// Whether `url` may be asked: over `https`, or over anything when the
// updater allows insecure transport.
[[nodiscard]] bool transport_allowed(const url::Url& url, const UpdaterSettings& updater);

[[nodiscard]] Result<void> download(const Release& release, const ServiceSettings& settings,
                                    BodySink& sink, const DownloadControl& control = {});

// The platform keys tried in order: the target alone when one is set,
// otherwise "linux-<arch>-<bundle type>" (not for an unknown bundle type)
// and "linux-<arch>".
[[nodiscard]] std::vector<std::string> platform_keys(const ServiceSettings& settings);

}  // namespace velto::updates::service
