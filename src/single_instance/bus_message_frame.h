// The parts of a D-Bus message on the wire that the bus input limit reads:
// the sizes in the fixed part of the header, the header fields, and the
// light twin that stands in for a method call whose body is too large.
// Pure functions of bytes, so that they can be checked on crafted ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velto {

// A message starts with a fixed part of this many bytes: byte order, type,
// flags, version, the body's length, the serial and the length of the
// header field array.
inline constexpr std::size_t k_bus_fixed_header = 16;
inline constexpr std::uint8_t k_bus_method_call = 1;

// What the fixed part says. The header is the fixed part, then the field
// array, then padding to 8; the body follows.
struct BusMessageSizes {
    bool big_endian = false;
    std::uint8_t type = 0;
    std::uint64_t fields = 0;
    std::uint64_t padded_fields = 0;  // the field array and the padding after it
    std::uint64_t body = 0;

    [[nodiscard]] std::uint64_t header() const { return k_bus_fixed_header + padded_fields; }
    [[nodiscard]] std::uint64_t total() const { return header() + body; }
};

// Any 16 bytes give sizes: a byte order other than 'B' reads as 'l', and
// judging the rest is left to whoever decodes the message.
[[nodiscard]] BusMessageSizes read_bus_message_sizes(
    std::span<const std::uint8_t, k_bus_fixed_header> fixed);

// What the limit does with a message, judged from its sizes: hand it on as
// it came; drop it whole, header and all, when its header is larger than
// the limit; or, when only its body is, drop the body and hand on the
// message's light twin if it has one.
enum class BusLimitStep { Pass, Drop, Lighten };
[[nodiscard]] BusLimitStep bus_limit_step(const BusMessageSizes& sizes, std::size_t max_body);

struct BusHeaderField {
    std::uint8_t code = 0;
    std::size_t begin = 0;  // aligned to 8 from the start of the message
    std::size_t end = 0;
    std::string_view value;  // the text of a string, path or signature
};

// The header fields of `header`, the fixed part and the field array
// without the padding after it; the values view `header`. None when a
// field does not fit, the array does not end with a field, or a field has
// a type that header fields never have: every field the protocol defines
// is a path, a string, a signature or a 32-bit number.
[[nodiscard]] std::optional<std::vector<BusHeaderField>> read_bus_header_fields(
    std::span<const std::uint8_t> header, bool big_endian);

// The stand-in for a method call whose body is too large, given its header
// as for read_bus_header_fields: its fixed part and header fields as they
// came, less the count of file descriptors, with a body that costs nothing:
// an empty array and an empty string when its signature is "ass", no body
// and no signature otherwise. None for other messages and headers whose
// fields cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> bus_light_twin(
    std::span<const std::uint8_t> header);

}  // namespace velto
