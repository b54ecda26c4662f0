/*
 * Parses a zsync control file from memory into a ControlFile. parse_control_file() consumes the
 * header lines from the front of the text, checking each value as it is stored, until an empty
 * line leaves only the binary block table. The table is decoded last, because its entry size and
 * count come from the headers. Each failed check ends the parse with an error, so a partly filled
 * ControlFile is not returned.
 */
#include "updates/delta/zsync_control.h"

#include <charconv>
#include <limits>

#include <algorithm>
#include "updates/errors.h"

namespace velto::updates::delta {
namespace {

constexpr std::size_t k_max_header_line = 4096;
constexpr int k_max_header_lines = 64;

Unexpected<Error> malformed(const std::string& what) {
    return fail(UpdatesError::DeltaSource, "the control file " + what);
}

// A plain decimal number: no sign, no spaces, no leading zeros beyond "0".
std::optional<std::uint64_t> decimal(std::string_view text) {
    // Twenty digits are enough for the largest 64-bit value; a twenty-digit number beyond it is
    // caught by the from_chars error.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit, so comparing the end is
    // what rejects "12x".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// On false, `out` may already hold some decoded bytes, so the caller must discard it.
bool read_sha1(std::string_view text, std::array<std::uint8_t, 20>& out) {
    if (text.size() != 40) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto high = hex_digit(text[2 * i]);
        const auto low = hex_digit(text[2 * i + 1]);
        if (!high || !low) return false;
        out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return true;
}

// "seq_matches,rsum_bytes,checksum_bytes".
bool read_hash_lengths(std::string_view text, ControlFile& control) {
    int values[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The last field takes all the remaining text, so in "2,2,5,1" it is "5,1", which
        // decimal() refuses.
        const std::size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return false;
        const auto value = decimal(text.substr(0, comma));
        // Bounds the value before it is narrowed to int; the limits of the individual fields
        // follow below.
        if (!value || *value > 16) return false;
        values[i] = static_cast<int>(*value);
        text.remove_prefix(i < 2 ? comma + 1 : comma);
    }
    control.seq_matches = values[0];
    control.rsum_bytes = values[1];
    control.checksum_bytes = values[2];
    // The upper limits match the storage: four bytes fit BlockSum::rsum and sixteen fill its
    // checksum, so the table loop cannot write past either. The lower limits keep the entry size
    // above zero.
    return control.seq_matches >= 1 && control.seq_matches <= 2 && control.rsum_bytes >= 1 &&
           control.rsum_bytes <= 4 && control.checksum_bytes >= 3 && control.checksum_bytes <= 16;
}

bool printable(std::string_view text) {
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters. A carriage return is refused, so lines must end in a bare
        // newline.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// The index must be that of an existing block, or the subtraction wraps. For a length of 5000 and
// blocks of 2048, block 2 starts at 4096 and has 904 bytes.
std::uint32_t ControlFile::block_length(std::size_t index) const {
    const std::uint64_t start = static_cast<std::uint64_t>(index) * block_size;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, length - start));
}

Result<ControlFile> parse_control_file(std::string_view text, std::uint64_t max_length) {
    if (text.size() > k_max_control_bytes) return malformed("is too large");
    ControlFile control;
    bool has_version = false, has_block_size = false, has_length = false, has_hashes = false,
         has_sha1 = false;
    for (int lines = 0;; ++lines) {
        // The empty line that ends the header counts too, which leaves room for 63 header lines
        // before it.
        if (lines == k_max_header_lines) return malformed("has too many header lines");
        // The extra character makes room for the newline after a line of full length. The bound
        // also keeps the search from running through the whole binary table.
        const std::size_t end = text.substr(0, k_max_header_line + 1).find('\n');
        if (end == std::string_view::npos) return malformed("has no end of its header");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.empty()) break;
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || !printable(line)) {
            return malformed("has a header line that is not \"Name: value\"");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        if (name == "zsync") {
            // Version 0.x files share one layout; a later major version may not.
            if (!value.starts_with("0.")) return malformed("is of an unknown version");
            has_version = true;
        } else if (name == "Blocksize") {
            const auto size = decimal(value);
            // Clearing the lowest set bit leaves zero only for a power of two: 2048 & 2047 is 0,
            // but 3072 & 3071 is 2048.
            if (!size || *size < k_min_block_size || *size > k_max_block_size ||
                (*size & (*size - 1)) != 0) {
                return malformed("has a block size that is not a power of two in range");
            }
            control.block_size = static_cast<std::uint32_t>(*size);
            has_block_size = true;
        } else if (name == "Length") {
            const auto length = decimal(value);
            if (!length || *length > max_length) return malformed("has a length out of range");
            control.length = *length;
            has_length = true;
        } else if (name == "Hash-Lengths") {
            if (!read_hash_lengths(value, control)) return malformed("has bad hash lengths");
            has_hashes = true;
        } else if (name == "SHA-1") {
            if (!read_sha1(value, control.sha1)) return malformed("has a bad SHA-1");
            has_sha1 = true;
        } else if (name == "URL") {
            // The first address is the one used, as other clients do.
            if (!control.url) control.url = std::string(value);
        }
        // Other lines (Filename, MTime, Z-URL, ...) say nothing the updater uses.
    }
    // Must come before the division below, since block_size is 0 until its header has been read.
    if (!has_version || !has_block_size || !has_length || !has_hashes || !has_sha1) {
        return malformed("lacks a required header");
    }

    // Rounds up so that a partial last block counts: 5000 bytes in blocks of 2048 make 3. An empty
    // file has no blocks and needs an empty table.
    const std::uint64_t blocks = (control.length + control.block_size - 1) / control.block_size;
    const std::size_t entry = static_cast<std::size_t>(control.rsum_bytes + control.checksum_bytes);
    if (blocks > k_max_blocks) return malformed("describes more blocks than the updater takes");
    // Comparing by division first keeps the product from overflowing. The exact match then rejects
    // trailing bytes and lets the loop below read without bounds checks: 3 blocks with entries of
    // 7 bytes need exactly 21.
    if (blocks > text.size() / entry || blocks * entry != text.size()) {
        return malformed("has a block table of another length than its blocks");
    }
    control.blocks.resize(static_cast<std::size_t>(blocks));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (BlockSum& block : control.blocks) {
        // The rolling checksum is stored high byte first, so the bytes 12 34 (hex) become 0x1234.
        for (int i = 0; i < control.rsum_bytes; ++i) block.rsum = block.rsum << 8 | *bytes++;
        for (int i = 0; i < control.checksum_bytes; ++i) block.checksum[i] = *bytes++;
    }
    return control;
}

}  // namespace velto::updates::delta
