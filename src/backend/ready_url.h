// Which ready URLs the shell accepts: scheme http, host 127.0.0.1 as the
// URL parser serializes it (so shorthand IPv4 forms count), and an explicit
// port other than the default 80.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::backend {

struct AcceptedReadyUrl {
    std::string origin;      // ASCII serialization: scheme, host and port
    std::string navigation;  // the normalized URL, path, query and fragment kept
};

[[nodiscard]] std::optional<AcceptedReadyUrl> accept_ready_url(std::string_view text);

}  // namespace velto::backend
