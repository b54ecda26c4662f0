/*
 * Names the media type of content in two independent ways, by its leading bytes or by the
 * extension in its path. The byte check tries HTML first, then a table of fixed signatures, then
 * WebP, whose mark is split in two. The extension check looks only at the last path segment. Both
 * return nothing when unsure, which leaves the choice of a fallback to the caller.
 */
#include "config/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/ascii.h"

namespace velto::config {
namespace {

bool is_html_whitespace(std::uint8_t byte) {
    return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

// Compares as unsigned bytes, because plain char may be signed: the first PNG byte, 0x89, would
// then be -119 and never equal 137.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](char p, std::uint8_t b) { return static_cast<std::uint8_t>(p) == b; });
}

// The markup openings by which a browser recognises HTML of unknown type:
// matched without regard to ASCII case after leading whitespace, and
// followed by a space or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::string_view, 17> k_openings = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
        "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
        "<!--",
    };
    auto begin = std::find_if_not(bytes.begin(), bytes.end(), is_html_whitespace);
    // Empty when the input is empty or all whitespace, and then no opening can match.
    auto rest = bytes.subspan(static_cast<std::size_t>(begin - bytes.begin()));
    for (std::string_view opening : k_openings) {
        // Needs one byte more than the opening, as the byte after it is read below.
        if (rest.size() <= opening.size()) continue;
        bool same = std::equal(
            opening.begin(), opening.end(), rest.begin(),
            [](char o, std::uint8_t b) { return o == ascii::to_upper(static_cast<char>(b)); });
        // The following byte keeps short names from matching longer ones: "<br>" fails for "<B"
        // because "r" follows, and matches "<BR" with ">" next.
        std::uint8_t next = rest[opening.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> bytes) {
    if (looks_like_html(bytes)) return "text/html";
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes. Built from a plain literal, the icon and wasm signatures
    // would end at their first NUL, become empty and match everything.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> k_signatures = {{
        {"\x89PNG\r\n\x1A\n"sv, "image/png"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"BM"sv, "image/bmp"},
        {"%PDF-"sv, "application/pdf"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"\0asm"sv, "application/wasm"},
        {"\x1F\x8B\x08"sv, "application/gzip"},
    }};
    for (auto [signature, type] : k_signatures) {
        if (starts_with(bytes, signature)) return std::string(type);
    }
    // A RIFF file has a four-byte length at offsets 4 to 7, so the second mark starts at 8 and
    // ends at 13, hence the minimum of 14. The size test must come first, since subspan(8) is
    // undefined on shorter input.
    if (bytes.size() >= 14 && starts_with(bytes, "RIFF") &&
        starts_with(bytes.subspan(8), "WEBPVP")) {
        return "image/webp";
    }
    return std::nullopt;
}

std::optional<std::string> content_type_for_extension(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> k_types = {{
        {"html", "text/html"},       {"htm", "text/html"},       {"css", "text/css"},
        {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"json", "application/json"},
        {"map", "application/json"}, {"txt", "text/plain"},      {"svg", "image/svg+xml"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},     {"ico", "image/x-icon"},
        {"avif", "image/avif"},      {"woff", "font/woff"},      {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},         {"otf", "font/otf"},        {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
    }};
    // Without a "/" the search gives npos, and npos + 1 wraps to 0, which keeps the whole path.
    // Cutting the directories off first stops "/v1.2/readme" from yielding the extension
    // "2/readme".
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(name.substr(dot + 1));
    ascii::lowercase_in_place(extension);
    for (auto [known, type] : k_types) {
        if (extension == known) return std::string(type);
    }
    return std::nullopt;
}

}  // namespace velto::config
