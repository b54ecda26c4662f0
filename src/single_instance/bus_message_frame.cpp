/*
 * Reads and rewrites D-Bus headers as raw bytes. The sizes from the fixed part decide a message's
 * fate; for a call to be lightened, the field reader records where each header field begins and
 * ends, and the twin is put together by copying those ranges and patching the two lengths. Offsets
 * count from the start of the message, which is what the alignment rules refer to.
 */
#include "single_instance/bus_message_frame.h"

#include <algorithm>

namespace velto {

namespace {

constexpr std::size_t k_body_length_at = 4;
constexpr std::size_t k_fields_length_at = 12;
constexpr std::uint8_t k_signature_field = 8;
constexpr std::uint8_t k_unix_fds_field = 9;
// The body of "(ass)" with an empty array and an empty string, in either
// byte order: the array's length, then the string's length and its NUL.
constexpr std::size_t k_empty_argv_body = 9;

// Rounds up to a multiple of `to`: 29 becomes 32 for 8, and 32 stays 32.
std::uint64_t align(std::uint64_t offset, std::uint64_t to) {
    return (offset + to - 1) / to * to;
}

// Takes the most significant byte first in either order. It checks no bounds, so the caller must
// make sure that four bytes follow `at`.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at, bool big_endian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t byte = bytes[at + (big_endian ? i : 3 - i)];
        value = (value << 8) | byte;
    }
    return value;
}

void write_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value,
               bool big_endian) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + (big_endian ? 3 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

BusMessageSizes read_bus_message_sizes(std::span<const std::uint8_t, k_bus_fixed_header> fixed) {
    BusMessageSizes sizes;
    sizes.big_endian = fixed[0] == 'B';
    sizes.type = fixed[1];
    sizes.body = read_u32(fixed, k_body_length_at, sizes.big_endian);
    sizes.fields = read_u32(fixed, k_fields_length_at, sizes.big_endian);
    // With 13 bytes of fields the header ends at 29 and is padded to 32, so this gives 16. The
    // 64-bit sum cannot wrap, even for the largest 32-bit length.
    sizes.padded_fields = align(k_bus_fixed_header + sizes.fields, 8) - k_bus_fixed_header;
    return sizes;
}

BusLimitStep bus_limit_step(const BusMessageSizes& sizes, std::size_t max_body) {
    // The header is tested first, so one that is too large drops the message even when its body is
    // small. A size equal to the limit still passes.
    if (sizes.fields > max_body) return BusLimitStep::Drop;
    if (sizes.body <= max_body) return BusLimitStep::Pass;
    return BusLimitStep::Lighten;
}

std::optional<std::vector<BusHeaderField>> read_bus_header_fields(
    std::span<const std::uint8_t> header, bool big_endian) {
    std::vector<BusHeaderField> fields;
    const std::size_t end = header.size();
    std::size_t at = k_bus_fixed_header;
    while (at < end) {
        // Padding belongs before a field, not after the last one: if the trailing padding were
        // passed in, the next check would fail and no fields would be returned.
        at = align(at, 8);
        if (at + 4 > end) return std::nullopt;
        BusHeaderField field;
        field.code = header[at];
        field.begin = at;
        // The type is itself a signature: a length of 1, one character and a NUL.
        if (header[at + 1] != 1 || header[at + 3] != 0) return std::nullopt;
        const char type = static_cast<char>(header[at + 2]);
        at += 4;
        std::size_t length = 0;
        switch (type) {
            case 'o':
            case 's':
                at = align(at, 4);
                if (at + 4 > end) return std::nullopt;
                length = read_u32(header, at, big_endian);
                at += 4;
                break;
            case 'g':
                if (at + 1 > end) return std::nullopt;
                length = header[at];
                at += 1;
                break;
            case 'u':
                // The number is skipped, not read; only the field's range is recorded and `value`
                // stays empty.
                at = align(at, 4) + 4;
                if (at > end) return std::nullopt;
                field.end = at;
                fields.push_back(field);
                continue;
            default:
                return std::nullopt;
        }
        // Comparing the length alone first keeps the sum after it from wrapping where std::size_t
        // has 32 bits. The sum leaves room for the NUL, which is then checked.
        if (length >= end || at + length + 1 > end || header[at + length] != 0) return std::nullopt;
        field.value = std::string_view(reinterpret_cast<const char*>(header.data() + at), length);
        at += length + 1;
        field.end = at;
        fields.push_back(field);
    }
    // Each field's end was checked against `end`, so this fails only for a header shorter than the
    // fixed part.
    if (at != end) return std::nullopt;
    return fields;
}

std::optional<std::vector<std::uint8_t>> bus_light_twin(std::span<const std::uint8_t> header) {
    if (header.size() < k_bus_fixed_header || header[1] != k_bus_method_call) return std::nullopt;
    const bool big_endian = header[0] == 'B';
    const auto fields = read_bus_header_fields(header, big_endian);
    if (!fields) return std::nullopt;

    const auto signature =
        std::find_if(fields->begin(), fields->end(),
                     [](const BusHeaderField& field) { return field.code == k_signature_field; });
    const bool empty_argv = signature != fields->end() && signature->value == "ass";
    // The copied fixed part keeps the call's serial, by which a reply names the call it answers.
    std::vector<std::uint8_t> twin(header.begin(), header.begin() + k_bus_fixed_header);
    // Calls to this connection carry no file descriptors, so that field
    // goes; without a body, so does the signature.
    for (const BusHeaderField& field : *fields) {
        if (field.code == k_unix_fds_field) continue;
        if (field.code == k_signature_field && !empty_argv) continue;
        // Leaving out a field moves the later ones, but each again starts at a multiple of 8, so
        // the alignment inside the copied bytes still holds.
        twin.resize(align(twin.size(), 8), 0);
        twin.insert(twin.end(), header.begin() + static_cast<std::ptrdiff_t>(field.begin),
                    header.begin() + static_cast<std::ptrdiff_t>(field.end));
    }
    // Written before the padding is added, because the field array's length does not count it.
    write_u32(twin, k_fields_length_at,
              static_cast<std::uint32_t>(twin.size() - k_bus_fixed_header), big_endian);
    twin.resize(align(twin.size(), 8), 0);
    const std::size_t body = empty_argv ? k_empty_argv_body : 0;
    write_u32(twin, k_body_length_at, static_cast<std::uint32_t>(body), big_endian);
    twin.resize(twin.size() + body, 0);
    return twin;
}

}  // namespace velto
