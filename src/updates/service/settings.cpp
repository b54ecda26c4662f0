/*
 * Turns the updater's JSON entry into settings and checks both those and the request settings
 * before use. Reading goes field by field and stops at the first error, then ends in the same
 * validation that callers can run on settings they filled in themselves. Failures travel back as
 * Result values with a message for the log.
 */
#include "updates/service/settings.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace velto::updates::service {
namespace {

using nlohmann::json;

// The wording of this refusal, for the log; the tests tell it by
// NoEndpoints, never by the text.
constexpr const char* k_no_endpoints_text = "Updater does not have any endpoints set.";

Unexpected<Error> bad_settings(std::string message) {
    return fail(UpdateServiceError::BadSettings, std::move(message));
}

// The value under `name` or its alias; null when neither is present. Both
// at once would leave the meaning to key order, so that is refused.
Result<const json*> member(const json& object, const char* name, const char* alias = nullptr) {
    // The object must really be a JSON object, which read_updater_settings checks first. The
    // returned pointer refers into it and is good only as long as it lives. A key whose value is
    // null still counts as present, so a null beside its alias is refused too.
    const auto found = object.find(name);
    const auto found_alias = alias ? object.find(alias) : object.end();
    if (found != object.end() && found_alias != object.end()) {
        return bad_settings(std::string("duplicate field `") + name + "`");
    }
    if (found != object.end()) return &*found;
    if (found_alias != object.end()) return &*found_alias;
    return static_cast<const json*>(nullptr);
}

Result<bool> read_flag(const json& object, const char* name, const char* alias) {
    auto value = member(object, name, alias);
    if (!value) return pass_on(std::move(value));
    // An absent flag and an explicit null both read as false, which leaves the strict behaviour
    // on. Other types are refused, so the string "true" or the number 1 cannot switch a check off.
    if (*value == nullptr || (*value)->is_null()) return false;
    if (!(*value)->is_boolean())
        return bad_settings(std::string("invalid type for `") + name + "`: expected a boolean");
    return (*value)->get<bool>();
}

// The characters HTTP allows in a token. Space, colon, control characters and bytes above ASCII
// fall outside, so a header name cannot contain its own separator.
bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json& value) {
    if (!value.is_object())
        return bad_settings("invalid type for the updater settings: expected an object");
    UpdaterSettings settings;

    auto endpoints = member(value, "endpoints");
    if (!endpoints) return pass_on(std::move(endpoints));
    // A missing or null list is no error yet: it leaves the endpoints empty, and validate refuses
    // that at the end. An entry with neither endpoints nor pubkey is therefore reported for its
    // missing pubkey, not as NoEndpoints.
    if (*endpoints != nullptr && !(*endpoints)->is_null()) {
        if (!(*endpoints)->is_array())
            return bad_settings("invalid type for `endpoints`: expected a list of URLs");
        for (const json& endpoint : **endpoints) {
            if (!endpoint.is_string())
                return bad_settings("invalid type for `endpoints`: expected a list of URLs");
            auto url = url::Url::parse(endpoint.get_ref<const std::string&>());
            if (!url) return fail(std::move(url).error(), "invalid URL in `endpoints`");
            settings.endpoints.emplace_back(url->href());
        }
    }

    auto pubkey = member(value, "pubkey");
    if (!pubkey) return pass_on(std::move(pubkey));
    // Only an absent key is "missing"; a null value goes on to the type check below. The text
    // itself is not examined here, so even an empty string is accepted at this point.
    if (*pubkey == nullptr) return bad_settings("missing field `pubkey`");
    if (!(*pubkey)->is_string()) {
        return bad_settings("invalid type for `pubkey`: expected a string");
    }
    settings.pubkey = (*pubkey)->get<std::string>();

    struct Flag {
        const char* name;
        const char* alias;
        bool UpdaterSettings::*field;
    };
    // Each row ties a key and its alias to the member it fills, so a new flag needs only a new
    // row. The error messages use the first name, even when the alias was written.
    static constexpr Flag k_flags[] = {
        {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
         &UpdaterSettings::dangerous_insecure_transport_protocol},
        {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
         &UpdaterSettings::dangerous_accept_invalid_certs},
        {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
         &UpdaterSettings::dangerous_accept_invalid_hostnames},
        {"dangerousAcceptUnversionedSignatures", "dangerous-accept-unversioned-signatures",
         &UpdaterSettings::dangerous_accept_unversioned_signatures},
    };
    for (const Flag& flag : k_flags) {
        auto read = read_flag(value, flag.name, flag.alias);
        if (!read) return pass_on(std::move(read));
        settings.*flag.field = *read;
    }

    if (auto valid = validate(settings); !valid) return pass_on(valid);
    return settings;
}

Result<void> validate(const UpdaterSettings& settings) {
    if (settings.endpoints.empty()) {
        return fail(UpdateServiceError::NoEndpoints, k_no_endpoints_text);
    }
    // The URLs are parsed again because settings may also be built without read_updater_settings.
    // One endpoint without "https" refuses the whole list, even if the others are secure.
    for (const std::string& endpoint : settings.endpoints) {
        auto url = url::Url::parse(endpoint);
        if (!url) return fail(std::move(url).error(), "invalid URL in `endpoints`");
        if (url->scheme() != "https" && !settings.dangerous_insecure_transport_protocol) {
            return fail(UpdateServiceError::InsecureEndpoint, k_insecure_endpoint_text);
        }
    }
    return {};
}

Result<void> validate(const RequestSettings& settings) {
    for (const Header& header : settings.headers) {
        // The empty name needs its own test, since all_of is true for an empty range.
        if (header.name.empty() ||
            !std::all_of(header.name.begin(), header.name.end(), is_token_char)) {
            return bad_settings("invalid request header name");
        }
        // Line breaks would end the header early and NUL ends it inside
        // the HTTP client; both could smuggle in headers of their own.
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            // The name has passed the token check by now, so it can go into the message; the value
            // is left out.
            return bad_settings("invalid value for request header " + header.name);
        }
    }
    // Only emptiness is checked here, not whether the text is a usable URL.
    if (settings.proxy_mode == ProxyMode::Fixed && settings.proxy_url.empty()) {
        return bad_settings("a fixed proxy needs a proxy URL");
    }
    return {};
}

}  // namespace velto::updates::service
