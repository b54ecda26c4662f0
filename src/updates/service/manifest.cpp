/*
 * Turns the body of an update service's response into a checked Manifest and picks the entry to
 * use. The steps build on each other: parse_json_body makes JSON of the text, read_manifest checks
 * the fields and copies them out, and choose_platform looks up the caller's keys in the result.
 * Types are tested before values are read, so a wrong type becomes a returned error and not an
 * exception from the JSON library. The first problem found ends the reading.
 */
#include "updates/service/manifest.h"

#include <utility>

#include "updates/service/rfc3339.h"

namespace velto::updates::service {
namespace {

using nlohmann::json;

// The wordings for a flat manifest's missing fields, which keep the
// BadManifest kind of every other refusal.
constexpr const char* k_missing_url_text = "the `url` field was not set on the updater response";
constexpr const char* k_missing_signature_text =
    "the `signature` field was not set on the updater response";

Unexpected<Error> bad_manifest(std::string message) {
    return fail(UpdateServiceError::BadManifest, std::move(message));
}

// A JSON value that is absent or null counts as not given.
const json* optional_member(const json& object, std::string_view name) {
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Has three results: an error for a wrong type, an empty optional for an absent or null member,
// and otherwise the text.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view name) {
    const json* value = optional_member(object, name);
    if (!value) return std::optional<std::string>();
    if (!value->is_string())
        return bad_manifest("invalid type for `" + std::string(name) + "`: expected a string");
    return std::optional<std::string>(value->get<std::string>());
}

// Takes "name" in place of "version". Both together are refused even when they are equal, but a
// null one counts as absent and causes no conflict.
Result<SemVer> read_version(const json& object) {
    const json* version = optional_member(object, "version");
    const json* name = optional_member(object, "name");
    if (version && name) return bad_manifest("duplicate field `version`");
    if (!version) version = name;
    if (!version) return bad_manifest("missing field `version`");
    if (!version->is_string()) return bad_manifest("invalid type for `version`: expected a string");

    std::string_view text = version->get_ref<const std::string&>();
    // Drops all leading v's, so "vv1.2.3" becomes "1.2.3". For a text of nothing but v's the
    // search gives npos; the min turns that into the text's length, since removing more than the
    // text holds is undefined, and the parser gets an empty text.
    text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
    auto parsed = SemVer::parse(text);
    if (!parsed) return fail(std::move(parsed).error(), "invalid value for `version`");
    return parsed;
}

// A platform entry or the top level of a flat manifest. The flat form has
// error texts of its own for a missing field.
enum class EntryKind { Platform, Flat };

// Serves both forms, because a flat manifest carries "url" and "signature" at its top level. The
// key is used only in messages and stays empty for Flat.
Result<PlatformEntry> read_entry(const json& object, EntryKind kind, std::string_view key = {}) {
    const std::string where =
        kind == EntryKind::Flat ? "" : " in platform `" + std::string(key) + "`";
    // Only a platform entry can fail here; read_manifest has already checked the top level.
    if (!object.is_object())
        return bad_manifest("invalid type for platform `" + std::string(key) +
                            "`: expected an object");

    const json* url = optional_member(object, "url");
    if (!url)
        return bad_manifest(kind == EntryKind::Flat ? k_missing_url_text
                                                    : "missing field `url`" + where);
    if (!url->is_string()) {
        return bad_manifest("invalid type for `url`" + where + ": expected a string");
    }
    auto parsed = url::Url::parse(url->get_ref<const std::string&>());
    if (!parsed) return fail(std::move(parsed).error(), "invalid value for `url`" + where);

    const json* signature = optional_member(object, "signature");
    if (!signature) {
        return bad_manifest(kind == EntryKind::Flat ? k_missing_signature_text
                                                    : "missing field `signature`" + where);
    }
    if (!signature->is_string())
        return bad_manifest("invalid type for `signature`" + where + ": expected a string");
    return PlatformEntry{std::move(parsed).value(), signature->get<std::string>()};
}

// The deepest nesting of arrays and objects, counted without parsing: text
// inside strings is skipped, everything else is the parser's to judge.
std::size_t nesting_depth(std::string_view text) {
    // For {"a":[1],"b":{}} the depth goes 1, 2, 1, 2, 1, 0, and the result is 2.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quote does not end the string and
            // let brackets in the text count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket at depth 0 is passed over, as the unsigned count would wrap
            // to a huge value.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Result<json> parse_json_body(std::string_view body) {
    // A depth of 64 still passes; 65 is refused.
    if (nesting_depth(body) > k_max_json_depth)
        return fail(UpdateServiceError::NotJson, "the update response is nested too deeply");
    // With exceptions off, a syntax error gives a discarded value. The "=" matters: braces could
    // wrap the result in an array of one element.
    json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        return fail(UpdateServiceError::NotJson, "the update response is not JSON");
    }
    return document;
}

Result<Manifest> read_manifest(const json& document) {
    if (!document.is_object())
        return bad_manifest("invalid type for the updater response: expected an object");
    Manifest manifest;

    auto version = read_version(document);
    if (!version) return pass_on(std::move(version));
    manifest.version = std::move(version).value();

    auto notes = optional_string(document, "notes");
    if (!notes) return pass_on(std::move(notes));
    manifest.notes = std::move(notes).value();

    const json* pub_date = optional_member(document, "pub_date");
    if (pub_date) {
        if (!pub_date->is_string()) {
            return bad_manifest("invalid type for `pub_date`: expected a string");
        }
        const auto& text = pub_date->get_ref<const std::string&>();
        if (!is_rfc3339_date_time(text)) {
            return bad_manifest("invalid value for `pub_date`: " + text);
        }
        manifest.pub_date = text;
    }

    // With "platforms" the top-level "url" and "signature" are not used at
    // all, so they are not read either.
    if (const json* platforms = optional_member(document, "platforms")) {
        // An empty object is accepted; choose_platform then answers NoPlatform.
        if (!platforms->is_object())
            return bad_manifest("invalid type for `platforms`: expected an object");
        for (const auto& [key, value] : platforms->items()) {
            auto entry = read_entry(value, EntryKind::Platform, key);
            // One malformed entry refuses the whole manifest, even when it belongs to another
            // platform.
            if (!entry) return pass_on(std::move(entry));
            manifest.platforms.emplace(key, std::move(entry).value());
        }
    } else {
        // Also reached when "platforms" is null, which counts as absent.
        auto entry = read_entry(document, EntryKind::Flat);
        if (!entry) return pass_on(std::move(entry));
        manifest.flat = std::move(entry).value();
    }
    return manifest;
}

Result<PlatformEntry> choose_platform(const Manifest& manifest,
                                      const std::vector<std::string>& keys) {
    // The flat entry fits any key, but with no keys at all it is not given out either.
    if (manifest.flat && !keys.empty()) return *manifest.flat;
    // The order of the keys is the order of preference: for keys a and b, both present, the entry
    // of a is returned.
    for (const std::string& key : keys) {
        if (const auto found = manifest.platforms.find(key); found != manifest.platforms.end()) {
            return found->second;
        }
    }
    // Lists the keys that were tried, each in quotes and parted by commas, for the message.
    std::string names;
    for (const std::string& key : keys) names += (names.empty() ? "`" : ", `") + key + "`";
    return fail(UpdateServiceError::NoPlatform, "the update response has no entry for platform " +
                                                    (names.empty() ? "(none)" : names));
}

}  // namespace velto::updates::service
