// Loading the URL conformance data (web-platform-tests JSON files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace velto::url::testing {

// The folder with urltestdata.json and its companions; the environment
// variable VELTO_URL_TESTDATA overrides the path compiled in.
[[nodiscard]] std::filesystem::path testdata_dir();

// JSON text with every lone UTF-16 surrogate escape ("\uD800" without its
// partner) replaced by "\uFFFD". A JavaScript string holding a lone surrogate
// reaches the URL parser as U+FFFD, and nlohmann-json rejects such escapes.
[[nodiscard]] std::string replace_lone_surrogates(std::string_view json_text);

// Reads and parses one JSON document, surrogates repaired as above.
[[nodiscard]] Result<nlohmann::json> load_json(const std::filesystem::path& path);

// Parses one JSON text (a line of url-parse input, say), surrogates repaired.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace velto::url::testing

namespace velto::url {
class Url;
}

namespace velto::url::testing {

// The members `new URL(...)` exposes: href, origin, protocol, username,
// password, host, hostname, port, pathname, search, hash.
[[nodiscard]] nlohmann::json describe(const Url& url);

// Parses `input` against `base` the way `new URL(input, base)` does: a base
// that does not parse makes the whole parse fail.
[[nodiscard]] nlohmann::json describe_parse(std::string_view input, const std::string* base);

}  // namespace velto::url::testing
