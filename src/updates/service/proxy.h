// Proxy discovery from the environment, as command-line HTTP tools do it.
// libcurl alone reads only the lower-case http_proxy (to keep CGI requests
// from choosing a proxy through a "Proxy:" header), so the choice is made
// here and handed to it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "updates/service/settings.h"

namespace velto::updates::service {

// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The proxy for one request and the hosts exempt from it; an empty proxy
// means a direct connection.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};

// For `scheme` ("http" or "https"): the variable named after the scheme in
// lower case, then in upper case, then all_proxy and ALL_PROXY; empty
// values count as unset. HTTP_PROXY is not trusted while REQUEST_METHOD is
// set, as a CGI program's environment carries request headers under such
// names. no_proxy (or NO_PROXY) lists the exempt hosts.
[[nodiscard]] ProxyChoice proxy_from_environment(std::string_view scheme,
                                                 const EnvironmentLookup& lookup);

// The choice that `settings` asks for, for a request with `scheme`.
[[nodiscard]] ProxyChoice choose_proxy(const RequestSettings& settings, std::string_view scheme,
                                       const EnvironmentLookup& lookup);

}  // namespace velto::updates::service
