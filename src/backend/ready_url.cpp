#include "backend/ready_url.h"

#include "platform/url/url.h"

namespace velto::backend {

std::optional<AcceptedReadyUrl> accept_ready_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::nullopt;
    const url::Url& ready = *parsed;
    // The parser drops a port equal to the scheme's default, so port 80
    // counts as no port.
    if (ready.scheme() != "http" || ready.hostname() != "127.0.0.1" || !ready.port_number()) {
        return std::nullopt;
    }
    return AcceptedReadyUrl{ready.origin_ascii(), std::string(ready.href())};
}

}  // namespace velto::backend
