/*
 * Asks the configured endpoints for a release manifest and downloads the package that a chosen
 * release names. The check validates the settings, then walks the endpoints in order until one
 * yields a manifest or answers that there is no release. It then picks this platform's entry and
 * compares versions. The resulting release is what the download takes, and its body goes straight
 * to the caller's sink. Both paths share the transport rule and the HTTP getter, and keep no state
 * between calls.
 */
#include "updates/service/client.h"

#include <utility>

#include "platform/log.h"
#include "updates/service/endpoint.h"
#include "updates/service/http_get.h"
#include "updates/service/http_status.h"
#include "updates/service/manifest.h"
#include "updates/service/version_order.h"

namespace velto::updates::service {
namespace {

constexpr const char* k_json = "application/json";
constexpr const char* k_octet_stream = "application/octet-stream";

// The wordings of two refusals, for the log; the tests tell them by
// NoManifest and HttpStatus, never by the texts.
constexpr const char* k_no_manifest_text = "Could not fetch a valid release JSON from the remote";
constexpr const char* k_download_status_text = "Download request failed with status: ";

// One explicit timeout overrides the defaults of both the query and the download; without it each
// falls back to its own.
std::chrono::milliseconds query_timeout(const RequestSettings& settings) {
    return settings.timeout.value_or(settings.default_query_timeout);
}

std::chrono::milliseconds download_timeout(const RequestSettings& settings) {
    return settings.timeout.value_or(settings.default_download_timeout);
}

// What asking one endpoint came to.
enum class Answer {
    Manifest,   // a manifest was read: stop asking
    NoContent,  // 204: no release, stop asking
    TryNext,    // request failed, unsuccessful status or not a manifest
};

// The default value stands for an unsuccessful status: go on to the next endpoint with nothing to
// remember. The manifest is set only together with Answer::Manifest.
struct EndpointResult {
    Answer answer = Answer::TryNext;
    std::optional<Manifest> manifest;
    // A failure worth remembering: the request failed or the manifest did
    // not read. An unsuccessful status leaves the remembered one as it was.
    std::optional<Error> failure;
};

// Failures come back in two ways. An error in the Result ends the whole check, because
// check_for_update passes it on at once; TryNext inside an EndpointResult lets the next endpoint
// be asked.
Result<EndpointResult> ask_endpoint(const std::string& endpoint, const ServiceSettings& settings) {
    const std::string version = encode_version(settings.current_version.to_string());
    const std::string target = settings.target.value_or(k_default_target);
    // The values are views, so the version and target strings above must be named locals that live
    // until expand_endpoint has returned.
    const TemplateValues values{version, target, settings.arch, settings.bundle_type};
    auto url = url::Url::parse(expand_endpoint(endpoint, values));
    if (!url) return fail(std::move(url).error(), "invalid update endpoint URL");
    // Placeholders may stand anywhere, so the scheme is checked once more
    // on the URL that is really asked.
    if (!transport_allowed(*url, settings.updater)) {
        return fail(UpdateServiceError::InsecureEndpoint, k_insecure_endpoint_text);
    }

    TextSink body(settings.request.max_manifest_bytes);
    GetOutcome outcome = http_get(*url, {k_json, query_timeout(settings.request)}, settings, body);
    // Status 0 is taken as no response at all, so an endpoint that cannot be reached does not keep
    // the later ones from being asked.
    if (outcome.status == 0) {
        const Error failure =
            outcome.failure.value_or(make_error(UpdateServiceError::Transport, "no response"));
        log::debug(log::k_updates, "failed to check for updates: " + failure.message);
        return EndpointResult{Answer::TryNext, std::nullopt, failure};
    }
    // Tested before the transfer failure below, so an endpoint that answers with an error status
    // is skipped even if its body also failed to arrive.
    if (!is_success(outcome.status)) {
        log::debug(log::k_updates, "update endpoint did not respond with a successful status code");
        return EndpointResult{};
    }
    if (outcome.status == 204) {
        log::debug(log::k_updates, "update endpoint returned 204 No Content");
        return EndpointResult{Answer::NoContent, std::nullopt, std::nullopt};
    }
    // A success status whose body then failed, for example because the sink refused a piece past
    // max_manifest_bytes, ends the check instead of moving on.
    if (outcome.failure) {
        return fail(std::move(*outcome.failure), "could not read the update response");
    }

    auto document = parse_json_body(body.text());
    // A body that parse_json_body rejects ends the check, while a document that parses but is no
    // manifest only moves on to the next endpoint.
    if (!document) return pass_on(std::move(document));
    auto manifest = read_manifest(*document);
    if (!manifest) {
        log::debug(log::k_updates,
                   "failed to deserialize update response: " + manifest.error().message);
        return EndpointResult{Answer::TryNext, std::nullopt, std::move(manifest).error()};
    }
    return EndpointResult{Answer::Manifest, std::move(manifest).value(), std::nullopt};
}

}  // namespace

std::vector<std::string> platform_keys(const ServiceSettings& settings) {
    if (settings.target) return {*settings.target};
    std::vector<std::string> keys;
    const std::string base = std::string(k_default_target) + "-" + settings.arch;
    // Most specific key first: with arch "x86_64" and bundle type "deb" the keys end in
    // "-x86_64-deb" and then "-x86_64".
    if (settings.bundle_type != "unknown") keys.push_back(base + "-" + settings.bundle_type);
    keys.push_back(base);
    return keys;
}

Result<std::optional<Release>> check_for_update(const ServiceSettings& settings) {
    if (auto valid = validate(settings.updater); !valid) return pass_on(valid);
    if (auto valid = validate(settings.request); !valid) return pass_on(valid);
    log::debug(log::k_updates, "checking for updates");

    std::optional<Error> remembered;
    std::optional<Manifest> manifest;
    for (const std::string& endpoint : settings.updater.endpoints) {
        auto asked = ask_endpoint(endpoint, settings);
        if (!asked) return pass_on(std::move(asked));
        if (asked->answer == Answer::NoContent) return std::optional<Release>();
        if (asked->answer == Answer::Manifest) {
            // An earlier endpoint's failure no longer counts once a manifest is read; left in
            // place, it would be returned after the loop despite the manifest.
            remembered.reset();
            manifest = std::move(asked->manifest);
            break;
        }
        // A later failure replaces an earlier one. If the first endpoint times out and the second
        // answers with an unsuccessful status, the time-out is still what the caller gets.
        if (asked->failure) remembered = std::move(asked->failure);
    }
    if (remembered) return Unexpected(std::move(*remembered));
    // Reached without a manifest only if no endpoint left a failure behind, as when all of them
    // answered with unsuccessful statuses.
    if (!manifest) return fail(UpdateServiceError::NoManifest, k_no_manifest_text);

    // The platform is chosen first: a manifest without this platform is an
    // error even when it offers nothing newer.
    auto entry = choose_platform(*manifest, platform_keys(settings));
    if (!entry) return pass_on(std::move(entry));
    if (!is_newer(manifest->version, settings.current_version)) return std::optional<Release>();

    // The entry and the manifest's texts are moved out here, so neither may be read afterwards.
    // The version is copied, because its text is also made from it.
    Release release{manifest->version,          manifest->version.to_string(),
                    std::move(entry->url),      std::move(entry->signature),
                    std::move(manifest->notes), std::move(manifest->pub_date)};
    return std::optional<Release>(std::move(release));
}

bool transport_allowed(const url::Url& url, const UpdaterSettings& updater) {
    return url.scheme() == "https" || updater.dangerous_insecure_transport_protocol;
}

Result<void> download(const Release& release, const ServiceSettings& settings, BodySink& sink,
                      const DownloadControl& control) {
    if (auto valid = validate(settings.request); !valid) return pass_on(valid);
    // Checked before any request is made, since the package URL comes from the manifest and need
    // not share the endpoint's scheme.
    if (!transport_allowed(release.download_url, settings.updater)) {
        return fail(UpdateServiceError::InsecureDownload,
                    "the update package must be downloaded over `https`");
    }
    GetRequest request{k_octet_stream, download_timeout(settings.request)};
    // With the default control these stay zero, empty and unset, which asks for the whole package;
    // a resumed download fills them in.
    request.range_from = control.range_from;
    request.if_range = control.if_range;
    request.keep_going = control.keep_going;
    GetOutcome outcome = http_get(release.download_url, request, settings, sink);
    // The status comes before the failure, so an answer such as 404 is reported as HttpStatus even
    // when a failure is set too. Status 0 is no answer and is left to the failure below.
    if (outcome.status != 0 && !is_success(outcome.status)) {
        return fail(UpdateServiceError::HttpStatus,
                    k_download_status_text + status_text(outcome.status));
    }
    if (outcome.failure) {
        return fail(std::move(*outcome.failure), "could not download the update package");
    }
    return {};
}

}  // namespace velto::updates::service
