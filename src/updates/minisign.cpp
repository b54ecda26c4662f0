/*
 * Verifies minisign signatures over a message held whole, over its ready-made hash, or over pieces
 * fed to a Verifier. Each route first passes check_envelope, which compares the key identifier and
 * checks the signature over the trusted comment, and only then checks the signature over the
 * message. Prehashed signatures cover a BLAKE2b hash and legacy ones the message itself, so the
 * algorithm decides what is handed to Ed25519. With a Verifier the order is start, any number of
 * updates, then finish once.
 */
#include "updates/minisign.h"

#include <algorithm>
#include <string>

namespace velto::updates::minisign {
namespace {

constexpr std::size_t k_prehash_bytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// The hash length is part of what was signed, so another size would make every prehashed signature
// fail.
static_assert(k_prehash_bytes == 64);

// libsodium picks its implementations on first use; the call is thread-safe
// and this runs it once per process.
[[nodiscard]] bool sodium_ready() {
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
    // non-negative results count as ready. A failure is remembered too and not tried again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

[[nodiscard]] bool ed25519_verify(const Ed25519Signature& signature, const std::uint8_t* message,
                                  std::size_t length, const Ed25519Key& key) {
    return crypto_sign_verify_detached(signature.data(), message, length, key.data()) == 0;
}

// What can be checked without the message: the signature must come from this
// key, and its global signature must cover it and the trusted comment.
[[nodiscard]] Result<void> check_envelope(const Signature& signature, const PublicKey& key) {
    if (!sodium_ready()) return fail(UpdatesError::Signature, "libsodium could not be initialised");
    // Comparing identifiers proves nothing about the signer; it gives a wrong key its own error
    // before the signature checks below.
    if (signature.key_id != key.key_id) {
        return fail(UpdatesError::OtherKey, "signature was made with another key");
    }
    // The global signature covers the signature bytes followed directly by the comment, in this
    // order: 64 bytes and a comment of 10 make 74.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (!ed25519_verify(signature.global_signature, signed_comment.data(), signed_comment.size(),
                        key.key)) {
        return fail(UpdatesError::GlobalSignature,
                    "global signature does not match the trusted comment");
    }
    return {};
}

[[nodiscard]] Result<void> refused() {
    return fail(UpdatesError::Signature, "signature does not match the message");
}

}  // namespace

Result<void> verify(std::span<const std::uint8_t> message, const Signature& signature,
                    const PublicKey& key) {
    if (signature.algorithm == Algorithm::Prehashed) {
        // start runs the envelope check itself, so this branch does not repeat it.
        auto verifier = Verifier::start(signature, key);
        if (!verifier) return pass_on(std::move(verifier));
        verifier->update(message);
        return verifier->finish();
    }
    // The legacy signature covers the message itself; verifying it here
    // spares the copy the streaming verifier would make.
    auto envelope = check_envelope(signature, key);
    if (!envelope) return envelope;
    if (!ed25519_verify(signature.signature, message.data(), message.size(), key.key)) {
        return refused();
    }
    return {};
}

Result<void> verify_package(std::span<const std::uint8_t> package, std::string_view signature_text,
                            std::string_view public_key_text) {
    auto key = decode_public_key(public_key_text);
    if (!key) return pass_on(std::move(key));
    auto signature = decode_signature(signature_text);
    if (!signature) return pass_on(std::move(signature));
    return verify(package, *signature, *key);
}

// The hash must be the 64-byte BLAKE2b of the whole message, as Verifier computes it. The envelope
// is still checked, because the hash says nothing about the key identifier or the trusted comment.
Result<void> verify_hash(const MessageHash& hash, const Signature& signature,
                         const PublicKey& key) {
    if (signature.algorithm != Algorithm::Prehashed) {
        return fail(UpdatesError::Signature, "a legacy signature covers the message, not its hash");
    }
    auto envelope = check_envelope(signature, key);
    if (!envelope) return envelope;
    if (!ed25519_verify(signature.signature, hash.data(), hash.size(), key.key)) return refused();
    return {};
}

// Splits the comment at white space and returns what follows "name:" in the first matching token:
// in "timestamp:17 file:app.deb", "file" gives "app.deb". A bare "file:" gives an empty value, not
// none. The result is a view into the signature's comment and must not outlive it.
std::optional<std::string_view> trusted_comment_value(const Signature& signature,
                                                      std::string_view name) {
    constexpr std::string_view k_space = " \t\n\v\f\r";
    std::string_view rest = signature.trusted_comment;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(k_space);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last token has no white space after it; find_first_of then returns npos, which min
        // cuts down to the remaining length.
        const auto end = std::min(rest.find_first_of(k_space), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        // The size test comes first so that indexing the colon stays in range. The colon itself
        // keeps "file" from matching "filename:x".
        if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == ':') {
            return token.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Verifier::Verifier(const Signature& signature, const PublicKey& key)
    : m_algorithm(signature.algorithm), m_signature(signature.signature), m_key(key.key) {
    // A null key of length 0 selects plain, unkeyed hashing. The output length given here must
    // equal the one passed to crypto_generichash_final. The state is set up for legacy signatures
    // too, which leave it unused.
    crypto_generichash_init(&m_hash, nullptr, 0, k_prehash_bytes);
}

// The envelope is checked before a Verifier exists, so a wrong key or an altered comment fails
// before any of the message is fed in.
Result<Verifier> Verifier::start(const Signature& signature, const PublicKey& key) {
    auto envelope = check_envelope(signature, key);
    if (!envelope) return pass_on(envelope);
    return Verifier(signature, key);
}

void Verifier::update(std::span<const std::uint8_t> piece) {
    if (m_finished || piece.empty()) return;
    if (m_algorithm == Algorithm::Prehashed) {
        crypto_generichash_update(&m_hash, piece.data(), piece.size());
    } else {
        // A legacy signature needs the whole message at once, so the pieces pile up in memory
        // until finish; a prehashed one keeps only the hash state.
        m_message.insert(m_message.end(), piece.begin(), piece.end());
    }
}

Result<void> Verifier::finish() {
    if (m_finished) return fail(UpdatesError::InvalidArgument, "verifier already finished");
    // Set before the check, so a failed verification also ends this verifier: later updates are
    // ignored and another finish is refused.
    m_finished = true;
    bool valid = false;
    if (m_algorithm == Algorithm::Prehashed) {
        std::array<std::uint8_t, k_prehash_bytes> hash{};
        crypto_generichash_final(&m_hash, hash.data(), hash.size());
        valid = ed25519_verify(m_signature, hash.data(), hash.size(), m_key);
    } else {
        valid = ed25519_verify(m_signature, m_message.data(), m_message.size(), m_key);
        // Swapping with an empty vector gives the message's memory back at once, where clear would
        // keep the capacity.
        std::vector<std::uint8_t>().swap(m_message);
    }
    if (!valid) return refused();
    return {};
}

}  // namespace velto::updates::minisign
