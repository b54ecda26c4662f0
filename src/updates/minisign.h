// Minisign signature verification (Ed25519, libsodium).
//
// A signature is accepted only when its key identifier is the public key's,
// its Ed25519 signature covers the message (or, for the pre-hashed
// algorithm, the BLAKE2b-512 hash of the message), and its global signature
// covers the signature followed by the trusted comment, so that a changed
// trusted comment is refused as well. The refusals are kinds of their own:
// OtherKey, GlobalSignature and Signature, after KeyFormat and
// SignatureFormat for texts that do not read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "platform/result.h"
#include "updates/minisign_format.h"

namespace velto::updates::minisign {

// Verifies a message that is whole in memory.
[[nodiscard]] Result<void> verify(std::span<const std::uint8_t> message, const Signature& signature,
                                  const PublicKey& key);

// Verifies a package against a release's signature text and the configured
// public key text, each the base64 of its whole minisign file.
[[nodiscard]] Result<void> verify_package(std::span<const std::uint8_t> package,
                                          std::string_view signature_text,
                                          std::string_view public_key_text);

// The BLAKE2b-512 hash that a pre-hashed signature covers.
using MessageHash = std::array<std::uint8_t, 64>;

// Verifies a pre-hashed signature against the hash of a message that was
// hashed elsewhere, for example while it was written to a file. A legacy
// signature is refused: it covers the message itself, not its hash.
[[nodiscard]] Result<void> verify_hash(const MessageHash& hash, const Signature& signature,
                                       const PublicKey& key);

// The value of the first "name:value" token of the trusted comment, tokens
// being separated by ASCII white space. The release tool records the
// release's version there as "version:X".
[[nodiscard]] std::optional<std::string_view> trusted_comment_value(const Signature& signature,
                                                                    std::string_view name);

// Verifies a message that arrives in pieces, for packages too large to hold
// twice. Pre-hashed signatures need only the running hash, so memory stays
// constant whatever the message size. Legacy signatures cover the message
// itself, and Ed25519 cannot verify a message in pieces, so for them every
// piece is kept until finish(): with a legacy signature, prefer verify() on
// the message already in memory.
class Verifier {
public:
    // Checks the key identifier and the global signature at once, so a
    // signature from another key or with a changed trusted comment is refused
    // before any message byte arrives.
    [[nodiscard]] static Result<Verifier> start(const Signature& signature, const PublicKey& key);

    void update(std::span<const std::uint8_t> piece);

    // Checks the signature over everything given to update(). The verifier
    // is spent afterwards; a second call fails with InvalidArgument.
    [[nodiscard]] Result<void> finish();

private:
    Verifier(const Signature& signature, const PublicKey& key);

    Algorithm m_algorithm;
    Ed25519Signature m_signature;
    Ed25519Key m_key;
    crypto_generichash_state m_hash{};
    std::vector<std::uint8_t> m_message;  // legacy signatures only
    bool m_finished = false;
};

}  // namespace velto::updates::minisign
