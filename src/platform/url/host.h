// The host parser: domains, IPv4 and IPv6 addresses and opaque hosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace velto::url::detail {

enum class HostSyntax : std::uint8_t { Special, Opaque };

// Parses `input` (bytes of the authority, still percent-encoded) and appends
// the host's serialization to `out`. Returns false when the input is not a
// valid host.
[[nodiscard]] bool parse_host(std::string_view input, HostSyntax syntax, std::string& out,
                              HostKind& kind);

}  // namespace velto::url::detail
