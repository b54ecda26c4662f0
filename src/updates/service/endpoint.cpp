/*
 * Builds the URL an endpoint is asked at by putting the version, target, architecture and bundle
 * type into its template. The version must be encoded beforehand; the expansion inserts values
 * exactly as given.
 */
#include "updates/service/endpoint.h"

#include <array>
#include <utility>

namespace velto::updates::service {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop endless.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

std::string encode_version(std::string_view version) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(version.size());
    for (const char c : version) {
        // Plain char may be signed; without the conversion, bytes from 0x80 up could be negative
        // and index outside k_hex. "+" is 0x2B, whose halves 2 and 11 give "%2B".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '+' || byte >= 0x7F) {
            encoded += '%';
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::string expand_endpoint(std::string_view endpoint, const TemplateValues& values) {
    const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
        {"%7B%7Bcurrent_version%7D%7D", values.current_version},
        {"%7B%7Btarget%7D%7D", values.target},
        {"%7B%7Barch%7D%7D", values.arch},
        {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
        {"{{current_version}}", values.current_version},
        {"{{target}}", values.target},
        {"{{arch}}", values.arch},
        {"{{bundle_type}}", values.bundle_type},
    }};
    std::string url(endpoint);
    for (const auto& [placeholder, value] : replacements) replace_all(url, placeholder, value);
    return url;
}

}  // namespace velto::updates::service
