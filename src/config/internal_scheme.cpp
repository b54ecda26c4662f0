#include "config/internal_scheme.h"

#include <array>
#include <optional>

#include "config/builtin_context.h"
#include "config/content_type.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace velto::config {
namespace {

// The request path relative to the internal origin: no trailing "/", no
// leading "/", percent-decoded into valid UTF-8, and "index.html" when
// nothing is left.
std::string normalised_path(std::string_view request_url) {
    request_url = request_url.substr(0, request_url.find_first_of("?#"));
    std::string_view raw;
    if (request_url.starts_with(k_internal_origin))
        raw = request_url.substr(k_internal_origin.size());
    if (raw.ends_with('/')) raw.remove_suffix(1);

    std::string path = to_valid_utf8(ascii::percent_decode(raw));
    if (path.empty()) return "index.html";
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
}

}  // namespace

SchemeResponse answer_internal_request(std::string_view request_url, std::string_view window_origin,
                                       const AssetTable& assets) {
    SchemeResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));

    const std::string path = normalised_path(request_url);
    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                   "index.html"};
    const std::string* found_key = nullptr;
    std::optional<Bytes> bytes;
    for (const std::string& candidate : candidates) {
        bytes = assets.get(candidate);
        if (bytes) {
            found_key = &candidate;
            break;
        }
    }

    if (!bytes) {
        response.status = 500;
        response.content_type = "text/plain";
        const std::string message = "asset not found: " + path;
        response.body.assign(message.begin(), message.end());
    } else {
        if (found_key->ends_with(".html")) {
            std::string text = to_valid_utf8(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            bytes->assign(text.begin(), text.end());
        }
        // The bytes decide first, so every path that falls back on the start
        // page is served as HTML; the requested name, then the found one,
        // decide for content that does not announce itself.
        auto type = sniff_content_type(*bytes);
        if (!type) type = content_type_for_extension(path);
        if (!type) type = content_type_for_extension(*found_key);
        response.status = 200;
        response.content_type = type.value_or("application/octet-stream");
        response.body = std::move(*bytes);
    }
    response.headers.emplace_back("Content-Type", response.content_type);
    return response;
}

}  // namespace velto::config
