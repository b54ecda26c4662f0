// Release manifests: the JSON document an update service answers with, and
// the choice of the entry for this platform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/semver.h"
#include "platform/url/url.h"
#include "updates/service/errors.h"

namespace velto::updates::service {

// Deeper nesting than any manifest needs is refused before parsing: each
// level costs the parser far more memory than the two bytes it takes.
inline constexpr std::size_t k_max_json_depth = 64;

struct PlatformEntry {
    url::Url url;
    std::string signature;
};

struct Manifest {
    SemVer version;  // without the leading "v" characters the service may write
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as given; known to be RFC 3339
    // Map form: one entry per platform key. Flat form: `flat` serves every key.
    std::map<std::string, PlatformEntry, std::less<>> platforms;
    std::optional<PlatformEntry> flat;
};

// Parses a response body as JSON. Failing here (NotJson) is not a malformed
// manifest but a service that answers something else.
[[nodiscard]] Result<nlohmann::json> parse_json_body(std::string_view body);

// Reads a parsed response as a release manifest. Its own refusals are
// BadManifest; a version or URL that does not parse keeps the parser's kind.
[[nodiscard]] Result<Manifest> read_manifest(const nlohmann::json& document);

// The entry for the first of `keys` the manifest serves; NoPlatform when
// it serves none.
[[nodiscard]] Result<PlatformEntry> choose_platform(const Manifest& manifest,
                                                    const std::vector<std::string>& keys);

}  // namespace velto::updates::service
