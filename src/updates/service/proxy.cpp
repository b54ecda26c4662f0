/*
 * Picks the proxy for one request from the request settings, reading variables only through the
 * lookup it is handed. Environment mode runs the scheme's variables, then the general ones,
 * through one first-match helper; the other modes never call the lookup.
 */
#include "updates/service/proxy.h"

#include <initializer_list>

namespace velto::updates::service {
namespace {

std::string first_set(const EnvironmentLookup& lookup, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        // A variable set to "" is passed over, so an empty https_proxy still lets HTTPS_PROXY
        // decide.
        if (value && *value) return value;
    }
    return {};
}

}  // namespace

ProxyChoice proxy_from_environment(std::string_view scheme, const EnvironmentLookup& lookup) {
    ProxyChoice choice;
    if (scheme == "https") {
        choice.proxy = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
    } else if (scheme == "http") {
        const char* request_method = lookup("REQUEST_METHOD");
        const bool cgi = request_method && *request_method;
        choice.proxy = cgi ? first_set(lookup, {"http_proxy"})
                           : first_set(lookup, {"http_proxy", "HTTP_PROXY"});
    }
    // Reached by schemes other than the two above as well, since they leave the proxy empty.
    if (choice.proxy.empty()) choice.proxy = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    choice.no_proxy = first_set(lookup, {"no_proxy", "NO_PROXY"});
    return choice;
}

ProxyChoice choose_proxy(const RequestSettings& settings, std::string_view scheme,
                         const EnvironmentLookup& lookup) {
    switch (settings.proxy_mode) {
        case ProxyMode::Environment:
            return proxy_from_environment(scheme, lookup);
        case ProxyMode::Fixed:
            // The exempt list stays empty, so no_proxy in the environment has no effect on a fixed
            // proxy.
            return {settings.proxy_url, {}};
        case ProxyMode::None:
            break;
    }
    return {};
}

}  // namespace velto::updates::service
