/*
 * Reads minisign key and signature files into PublicKey and Signature values, without verifying
 * anything cryptographically. The decode functions undo the outer base64 of a whole file and hand
 * the text to the matching parse function. The parsers take lines from a LineCursor in file order
 * and turn the binary ones into fixed-size arrays through decode_field. Failures carry KeyFormat
 * or SignatureFormat, according to which file was being read. The results own their data, so the
 * input text may go away once a parser returns.
 */
#include "updates/minisign_format.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/utf8.h"

namespace velto::updates::minisign {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
// The final space is part of the prefix: "trusted comment:" without it is refused, while an empty
// comment after the space is accepted.
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// Hands out the lines of a text one at a time. A line ends at "\n"; the "\r"
// of a CRLF end is dropped too, so files edited on Windows still read.
class LineCursor {
public:
    // The cursor and the lines it returns are views, so the text must outlive them.
    explicit LineCursor(std::string_view text) : m_rest(text) {}

    [[nodiscard]] std::optional<std::string_view> next() {
        // No value means the text is used up, while a blank line comes back as an empty view:
        // "a\n\nb" gives "a", "" and "b". A final "\n" does not produce an extra empty line.
        if (m_rest.empty()) return std::nullopt;
        const std::size_t end = m_rest.find('\n');
        std::string_view line = m_rest.substr(0, end);
        // The case without "\n" needs its own branch: npos + 1 wraps to 0, so the last line would
        // be handed out again and again.
        m_rest = end == std::string_view::npos ? std::string_view{} : m_rest.substr(end + 1);
        // One "\r" at most is dropped, so "a\r\r\n" reads as "a\r".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    // True when only line ends remain, which a file may carry after its
    // last line.
    [[nodiscard]] bool at_end() const {
        // Also true for an empty rest. A space or a tab counts as text and makes it false.
        return std::all_of(m_rest.begin(), m_rest.end(),
                           [](char c) { return c == '\n' || c == '\r'; });
    }

private:
    std::string_view m_rest;
};

// libsodium's decoder takes any byte above 0x7F for "/", so the alphabet is
// checked first; otherwise one value would have many accepted spellings.
[[nodiscard]] bool in_base64_alphabet(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    });
}

// Decodes one base64 line that must hold exactly N bytes. The buffer has
// room for one byte more, so a longer value fails as too long rather than
// being cut to size.
template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> decode_field(std::string_view line,
                                                               const char* what,
                                                               UpdatesError kind) {
    // For N = 42, a 43-byte value still decodes but fails the length comparison below; a longer
    // one already fails in the decoder for lack of room.
    std::array<std::uint8_t, N + 1> buffer{};
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, the decoder fails unless it consumes the
    // whole line. The length test then refuses shorter values, such as an empty line, which
    // decodes to 0 bytes.
    if (!in_base64_alphabet(line) ||
        sodium_base642bin(buffer.data(), buffer.size(), line.data(), line.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N) {
        return fail(kind, std::string(what) + " is not base64 of the expected length");
    }
    std::array<std::uint8_t, N> field{};
    std::copy_n(buffer.begin(), N, field.begin());
    return field;
}

Unexpected<Error> key_format(std::string message) {
    return fail(UpdatesError::KeyFormat, std::move(message));
}

Unexpected<Error> signature_format(std::string message) {
    return fail(UpdatesError::SignatureFormat, std::move(message));
}

// substr() stops at the end of the line, so a line shorter than the prefix compares unequal
// instead of reading past its end.
[[nodiscard]] bool has_prefix(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

[[nodiscard]] Result<PublicKey> parse_key_line(std::string_view line) {
    // "Ed", the key identifier, the key.
    auto bytes = decode_field<2 + 8 + 32>(line, "public key line", UpdatesError::KeyFormat);
    if (!bytes) return pass_on(std::move(bytes));
    const auto& raw = *bytes;
    // Keys have this one code. The "ED" that parse_signature() accepts for pre-hashed signatures
    // is refused here.
    if (raw[0] != 'E' || raw[1] != 'd') {
        return fail(UpdatesError::KeyFormat, "public key algorithm is not Ed25519");
    }
    PublicKey key;
    // The 42 bytes split as 0-1 code, 2-9 identifier, 10-41 key, so both copies stay inside the
    // array.
    std::copy_n(raw.begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
    return key;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    if (text.size() > k_max_file_text) return key_format("public key text is too long");
    LineCursor lines(text);
    std::optional<std::string_view> line = lines.next();
    if (!line) return key_format("public key text is empty");
    // The comment line is optional. A first line without this prefix is taken as the key line
    // itself, so a differently worded comment fails in decode_field.
    if (has_prefix(*line, k_untrusted_prefix)) {
        line = lines.next();
        if (!line) return key_format("public key file has no key line");
    }
    // Checked before the key line is decoded, so a text with extra lines is reported as such even
    // when its key line is bad too.
    if (!lines.at_end()) return key_format("public key file has text after the key line");
    return parse_key_line(*line);
}

Result<Signature> parse_signature(std::string_view text) {
    if (text.size() > k_max_file_text) return signature_format("signature text is too long");
    LineCursor lines(text);

    const std::optional<std::string_view> untrusted = lines.next();
    if (!untrusted || !has_prefix(*untrusted, k_untrusted_prefix)) {
        return signature_format("signature file does not start with an untrusted comment");
    }

    const std::optional<std::string_view> signature_line = lines.next();
    if (!signature_line) return signature_format("signature file has no signature line");
    // The algorithm, the key identifier, the signature.
    auto raw =
        decode_field<2 + 8 + 64>(*signature_line, "signature line", UpdatesError::SignatureFormat);
    if (!raw) return pass_on(std::move(raw));

    Signature signature;
    // The two codes differ only in the case of the second letter. The choice made here later
    // decides whether the package's bytes or their hash are verified.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        signature.algorithm = Algorithm::Legacy;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        signature.algorithm = Algorithm::Prehashed;
    } else {
        return signature_format("unsupported signature algorithm");
    }
    std::copy_n(raw->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    // The signature starts after 2 + 8 bytes and ends at 10 + 64 = 74, the size of the decoded
    // line.
    std::copy_n(raw->begin() + 10, signature.signature.size(), signature.signature.begin());

    const std::optional<std::string_view> trusted = lines.next();
    if (!trusted || !has_prefix(*trusted, k_trusted_prefix)) {
        return signature_format("signature file has no trusted comment");
    }
    // Copied, because the line is a view into text that decode_signature() drops on return. The
    // global signature covers this comment, so its bytes must stay as they were read, with no
    // trimming.
    signature.trusted_comment = std::string(trusted->substr(k_trusted_prefix.size()));

    const std::optional<std::string_view> global_line = lines.next();
    if (!global_line) return signature_format("signature file has no global signature");
    // This line holds the bare 64 bytes, without an algorithm code or key identifier in front.
    auto global =
        decode_field<64>(*global_line, "global signature line", UpdatesError::SignatureFormat);
    if (!global) return pass_on(std::move(global));
    signature.global_signature = *global;

    if (!lines.at_end()) {
        return signature_format("signature file has text after the global signature");
    }
    return signature;
}

Result<std::string> decode_base64_text(std::string_view encoded, UpdatesError kind) {
    // Four base64 characters carry three bytes.
    if (encoded.size() / 4 * 3 > k_max_file_text) return fail(kind, "base64 text is too long");
    // The division drops an incomplete last group, and the extra 3 bytes make up for it: 10
    // characters give 2 * 3 + 3 = 9 bytes of room. The size check above passes up to 21845 whole
    // groups, 65535 bytes, and refuses from 87384 characters on.
    std::string text(encoded.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (!in_base64_alphabet(encoded) ||
        sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(),
                          encoded.data(), encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return fail(kind, "text is not standard base64");
    }
    // Cuts the unused zero bytes, which would otherwise reach the parser as part of the file's
    // text.
    text.resize(length);
    if (!is_valid_utf8(text)) return fail(kind, "decoded text is not UTF-8");
    return text;
}

Result<PublicKey> decode_public_key(std::string_view encoded) {
    auto text = decode_base64_text(encoded, UpdatesError::KeyFormat);
    if (!text) return fail(std::move(text).error(), "public key");
    return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view encoded) {
    auto text = decode_base64_text(encoded, UpdatesError::SignatureFormat);
    if (!text) return fail(std::move(text).error(), "signature");
    return parse_signature(*text);
}

}  // namespace velto::updates::minisign
