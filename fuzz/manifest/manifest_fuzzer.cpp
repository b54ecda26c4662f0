// The release manifest reader on hostile response bodies. Beyond not
// crashing, every manifest it accepts must hold together: its version has
// no leading "v" and reads back the same, orders consistently, and its date
// is RFC 3339; and the platform choice finds only entries that exist.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updates/service/endpoint.h"
#include "updates/service/manifest.h"
#include "updates/service/rfc3339.h"
#include "updates/service/version_order.h"

namespace {

using namespace velto::updates::service;

// Ends the process through abort, which the fuzzer records as a crash together with the input. The
// precision argument is needed because a string_view need not end in a NUL.
[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_version(const velto::SemVer& version) {
    const std::string text = version.to_string();
    // The empty test comes first because front() on an empty string is undefined.
    if (text.empty() || text.front() == 'v') fail("version text keeps a leading v", text);
    const auto again = velto::SemVer::parse(text);
    if (!again || !(*again == version)) fail("version does not read back", text);
    if (compare_releases(version, version) != 0) fail("version is not equal to itself", text);

    // Parsed once and kept for later inputs; the build part takes part in the comparison below.
    static const velto::SemVer k_current = velto::SemVer::parse("0.3.6+1").value();
    const auto forward = compare_releases(version, k_current);
    const auto backward = compare_releases(k_current, version);
    // Swapping the arguments must flip the sign, so a version below k_current needs forward < 0
    // and backward > 0. The last condition allows a tie only when the two versions are equal.
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0) ||
        (forward == 0) != (version == k_current)) {
        fail("version order is not antisymmetric", text);
    }
}

void check_manifest(const Manifest& manifest) {
    check_version(manifest.version);
    // A manifest without a date passes.
    if (manifest.pub_date && !is_rfc3339_date_time(*manifest.pub_date))
        fail("accepted a bad date", *manifest.pub_date);
    // Since == binds tighter than &&, this fires only when flat is set and platforms is not empty.
    // With neither form present it stays quiet.
    if (manifest.flat.has_value() == !manifest.platforms.empty() && manifest.flat) {
        fail("manifest is in both forms", "");
    }

    const std::vector<std::string> keys = {"linux-x86_64-appimage", "linux-x86_64"};
    const auto entry = choose_platform(manifest, keys);
    // An entry must be found exactly when flat is set or the map has one of the two keys. A map
    // holding only some other platform must give none.
    bool any = manifest.flat.has_value();
    for (const std::string& key : keys) any = any || manifest.platforms.count(key) > 0;
    if (entry.has_value() != any) fail("platform choice disagrees with the entries", "");
}

void check_encoding(std::string_view input) {
    for (const char c : encode_version(input)) {
        // Made unsigned so that bytes from 0x80 up compare as 128 to 255 whether or not char is
        // signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '+')
            fail("version encoding lets through", std::string_view(&c, 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)is_rfc3339_date_time(body);
    // Runs on the raw bytes, so the encoder is tried even when the body is not JSON. A body
    // shorter than 256 bytes is taken whole.
    check_encoding(body.substr(0, 256));

    const auto document = parse_json_body(body);
    // Refusing an input is a correct result, so only accepted manifests are checked further.
    if (!document) return 0;
    const auto manifest = read_manifest(*document);
    if (manifest) check_manifest(*manifest);
    return 0;
}
