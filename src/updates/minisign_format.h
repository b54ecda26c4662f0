// The minisign public key and signature files, read from their texts.
//
// A public key file is an untrusted comment line followed by the base64 of
// "Ed", the 8-byte key identifier and the 32-byte Ed25519 key. A signature
// file is an untrusted comment line, the base64 of the 2-byte algorithm, the
// key identifier and the 64-byte signature, a "trusted comment: " line, and
// the base64 of the 64-byte global signature that binds the trusted comment
// to the signature. Every text here comes from outside and is read strictly:
// standard base64 with padding, exact field sizes, nothing after the last
// line but line ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Ed25519Key = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// What the signature covers: the message itself, or its BLAKE2b-512 hash.
enum class Algorithm : std::uint8_t { Legacy, Prehashed };

struct PublicKey {
    KeyId key_id{};
    Ed25519Key key{};
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    // The text after "trusted comment: ", without the line end.
    std::string trusted_comment;
    Ed25519Signature global_signature{};
};

// Larger texts are refused before any work; real files are a few hundred
// bytes, and a trusted comment is a single line.
inline constexpr std::size_t k_max_file_text = 64 * 1024;

// Reads a public key from the text of its file, or from the bare key line
// alone (the form minisign prints for use on a command line). A text that
// does not read is KeyFormat.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Reads a signature from the text of its four-line file. A text that does
// not read is SignatureFormat.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Decodes standard base64 with padding into the UTF-8 text it carries: the
// form in which the configuration holds the public key file and a release
// manifest holds the signature file. A failure is of `kind`, the format
// error of the file the text carries.
[[nodiscard]] Result<std::string> decode_base64_text(std::string_view encoded, UpdatesError kind);

// The configured public key and a release's signature text, each the base64
// of its whole file text.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view encoded);
[[nodiscard]] Result<Signature> decode_signature(std::string_view encoded);

}  // namespace velto::updates::minisign
