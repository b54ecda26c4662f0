// Arbitrary bytes through the minisign file readers and the base64 layer
// around them. Besides the sanitizers, every run checks that whatever reads
// is written back and read again to the same fields, that decoded base64
// encodes back to the very input (one text, one value), and that the whole
// and the streaming verification agree on any signature that reads.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "updates/minisign.h"

namespace {

using namespace velto::updates::minisign;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();
    return encoded;
}

template <class... Parts>
std::string binary_line(std::string_view algorithm, const Parts&... parts) {
    std::basic_string<std::uint8_t> raw(algorithm.begin(), algorithm.end());
    (raw.append(parts.begin(), parts.end()), ...);
    return base64(raw);
}

// CRLF line ends keep a trusted comment that itself ends in "\r" intact.
std::string format(const Signature& s) {
    const char* algorithm = s.algorithm == Algorithm::Legacy ? "Ed" : "ED";
    return "untrusted comment: again\r\n" + binary_line(algorithm, s.key_id, s.signature) +
           "\r\ntrusted comment: " + s.trusted_comment + "\r\n" +
           binary_line("", s.global_signature) + "\r\n";
}

std::string format(const PublicKey& k) {
    return "untrusted comment: again\n" + binary_line("Ed", k.key_id, k.key) + "\n";
}

bool same(const Signature& a, const Signature& b) {
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void check_signature(const Signature& signature) {
    const auto again = parse_signature(format(signature));
    if (!again || !same(*again, signature)) fail("signature does not read back");

    // A key with the signature's identifier, so the checks go past it.
    PublicKey key;
    key.key_id = signature.key_id;
    key.key.fill(0x5a);
    static const std::uint8_t message[] = {'v', 'e', 'l', 't', 'o'};
    const bool whole = verify(message, signature, key).has_value();
    auto verifier = Verifier::start(signature, key);
    bool pieces = false;
    if (verifier) {
        verifier->update(std::span(message).first(2));
        verifier->update(std::span(message).subspan(2));
        pieces = verifier->finish().has_value();
    }
    if (whole != pieces) fail("whole and streaming verification disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fail("sodium_init failed");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto signature = parse_signature(text)) check_signature(*signature);
    if (const auto key = parse_public_key(text)) {
        const auto again = parse_public_key(format(*key));
        if (!again || again->key_id != key->key_id || again->key != key->key) {
            fail("public key does not read back");
        }
    }
    if (const auto decoded =
            decode_base64_text(text, velto::updates::UpdatesError::SignatureFormat)) {
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size());
        if (base64(bytes) != text) fail("base64 does not encode back to its input");
        if (const auto signature = parse_signature(*decoded)) check_signature(*signature);
        (void)parse_public_key(*decoded);
    }
    return 0;
}
