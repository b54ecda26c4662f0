// Round trips of the URL parser. The input is "base\ninput" or just "input"
// (a URL never keeps a newline, so the split loses nothing). For every URL
// that parses, its href must parse again to the same href and origin, its
// components must rebuild the href, and the href must be printable ASCII.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace {

using velto::url::HostKind;
using velto::url::Url;

[[noreturn]] void fail(const char* what, const Url& url, std::string_view other) {
    std::fprintf(stderr, "%s\n  href:  %.*s\n  other: %.*s\n", what,
                 static_cast<int>(url.href().size()), url.href().data(),
                 static_cast<int>(other.size()), other.data());
    std::abort();
}

std::string rebuild(const Url& url) {
    std::string text = url.protocol();
    if (url.host_kind() != HostKind::None) {
        text += "//";
        if (url.has_credentials()) {
            text += url.username();
            if (!url.password().empty()) text += ":" + url.password();
            text += "@";
        }
        text += url.host();
    } else if (!url.has_opaque_path() && url.pathname().rfind("//", 0) == 0) {
        text += "/.";
    }
    text += url.pathname();
    if (url.has_query()) text += "?" + std::string(url.query_view());
    if (url.has_fragment()) text += "#" + std::string(url.fragment_view());
    return text;
}

void check(const Url& url) {
    for (const char c : url.href()) {
        if (c < 0x20 || c > 0x7E) fail("href is not printable ASCII", url, url.href());
    }
    const std::string rebuilt = rebuild(url);
    if (rebuilt != url.href()) fail("components do not rebuild the href", url, rebuilt);

    const auto again = Url::parse(url.href());
    if (!again) fail("href does not parse again", url, again.error().message);
    if (again->href() != url.href()) fail("href changes when parsed again", url, again->href());
    if (again->origin_ascii() != url.origin_ascii()) {
        fail("origin changes when parsed again", url, again->origin_ascii());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view input = text;
    std::optional<Url> base;
    if (const auto newline = text.find('\n'); newline != std::string_view::npos) {
        input = text.substr(newline + 1);
        if (auto parsed = Url::parse(text.substr(0, newline))) {
            check(*parsed);
            base = std::move(parsed).value();
        }
    }
    if (const auto url = Url::parse(input, base ? &*base : nullptr)) check(*url);
    return 0;
}
