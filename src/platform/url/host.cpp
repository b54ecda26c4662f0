/*
 * Turns the raw bytes of a URL's host into normalized text and tells which kind of host it is.
 * Brackets lead to the IPv6 reader and opaque syntax to a check plus escaping; the rest is a
 * domain, tried first in one ASCII pass and otherwise percent-decoded, repaired as UTF-8 and
 * mapped by IDNA. A domain whose last label reads as a number must parse as IPv4, or the host
 * fails. Addresses go through a binary form and are printed anew, so different spellings give one
 * text. A failure leaves the caller's string as it was.
 */
#include "platform/url/host.h"

#include <array>
#include <charconv>
#include <cstring>

#include "platform/ascii.h"
#include "platform/url/domain_bytes.h"
#include "platform/url/idna.h"
#include "platform/url/percent_encode.h"
#include "platform/utf8.h"

namespace velto::url::detail {

namespace {

// Numbers above 2^32 all fail the same way, so values saturate here rather
// than overflow.
constexpr std::uint64_t k_ipv4_number_cap = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
bool parse_ipv4_number(std::string_view input, std::uint64_t& value) {
    // An empty part, as in "1..2", is no number. `value` is written on success alone.
    if (input.empty()) return false;
    unsigned radix = 10;
    // The size tests keep a lone "0" decimal. "0x" with nothing after it counts as 0, while "08"
    // turns octal and fails on its 8.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t result = 0;
    for (const char ch : input) {
        const int digit = ascii::hex_value(ch);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return false;
        result = result * radix + static_cast<unsigned>(digit);
        // Clamping after each digit bounds the next step: 2^40 * 16 + 15 fits in 64 bits, and a
        // clamped value is still over each limit in parse_ipv4.
        if (result > k_ipv4_number_cap) result = k_ipv4_number_cap;
    }
    value = result;
    return true;
}

bool parse_opaque_host(std::string_view input, std::string& out) {
    // The whole input is checked before the first append, so a rejected host adds nothing to
    // `out`. '%' is not a forbidden byte here, so percent-escapes pass.
    for (const char ch : input) {
        if (is_forbidden_host_byte(static_cast<unsigned char>(ch))) return false;
    }
    append_encoded(out, input, EncodeSet::C0Control);
    return true;
}

// Scratch space for percent-decoding and domain mapping; reused per thread so
// that parsing a host does not allocate in the steady state.
struct HostScratch {
    std::string decoded;
    std::string unicode;
};

HostScratch& scratch() {
    // Calls on one thread share these buffers, so a view into them holds just until the next host
    // refills them.
    thread_local HostScratch instance;
    return instance;
}

// A label that reads as a number starts with a digit; most domains end in
// one that does not.
bool may_end_in_a_number(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const std::size_t first = dot == std::string_view::npos ? 0 : dot + 1;
    // False is final, while true still needs ends_in_a_number: "4chan" starts with a digit but is
    // no number. Hexadecimal labels are not missed, since "0x1f" starts with a digit too.
    return first < domain.size() && ascii::is_digit(domain[first]);
}

bool ends_in_a_number(std::string_view domain) {
    if (domain.empty()) return false;
    // One trailing dot is dropped: "1.2.3.4." is judged by its "4", but "1.." by an empty label,
    // which is no number.
    if (domain.back() == '.') domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (const char ch : last) all_digits = all_digits && ascii::is_digit(ch);
    // Digits alone settle it before the number parser is asked. "09" is not valid octal, yet it
    // must count as a number so that parse_ipv4 rejects the host rather than letting it pass as a
    // domain.
    if (all_digits) return true;
    std::uint64_t ignored = 0;
    return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view input, std::uint32_t& address) {
    if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
    std::uint64_t numbers[4] = {};
    std::size_t count = 0;
    std::size_t part_start = 0;
    // The loop runs one step past the end so that the end closes the last part just as a dot does.
    // `count` is therefore at least 1 afterwards.
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i < input.size() && input[i] != '.') continue;
        // Tested before the write to numbers[count], so a fifth part fails without leaving the
        // array.
        if (count == 4) return false;
        if (!parse_ipv4_number(input.substr(part_start, i - part_start), numbers[count])) {
            return false;
        }
        ++count;
        part_start = i + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return false;
    }
    const std::uint64_t last = numbers[count - 1];
    // The last part fills all the bytes the earlier parts leave free. With two parts its limit is
    // 2^24, so "1.256" is valid and gives 0x01000100, or 1.0.1.0.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
    std::uint64_t result = last;
    for (std::size_t i = 0; i + 1 < count; ++i) result += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(result);
    return true;
}

bool parse_ipv6(std::string_view input, std::array<std::uint16_t, 8>& address) {
    address.fill(0);
    std::size_t piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end yields -1, which matches no character, so the look-aheads below need no
    // bounds checks.
    auto at = [&](std::size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        // "::" takes up one piece, left at zero, and `compress` is the index just after it.
        ++piece_index;
        compress = static_cast<int>(piece_index);
    }
    while (at(p) != -1) {
        // Guards the array: a further piece after eight is refused before it is stored.
        if (piece_index == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            ++piece_index;
            compress = static_cast<int>(piece_index);
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && ascii::is_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(ascii::hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            // The digits were read as hexadecimal, so they are given back and read again as
            // decimal. An IPv4 tail needs two pieces, hence the limit of 6 on the index.
            p -= length;
            if (piece_index > 6) return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return false;
                    }
                }
                if (!ascii::is_digit(at(p))) return false;
                while (ascii::is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return false;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return false;
                    ++p;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return false;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:" fails.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end. For "1::2", piece_index is 3 and compress
        // 2, so one swap exchanges address[2] with address[7], leaving zeros between.
        std::size_t swaps = piece_index - static_cast<std::size_t>(compress);
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index],
                      address[static_cast<std::size_t>(compress) + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return false;
    }
    return true;
}

void append_ipv4(std::string& out, std::uint32_t address) {
    char text[16];
    char* end = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (address >> shift) & 0xFF;
        if (byte >= 100) *end++ = static_cast<char>('0' + byte / 100);
        if (byte >= 10) *end++ = static_cast<char>('0' + byte / 10 % 10);
        *end++ = static_cast<char>('0' + byte % 10);
        if (shift != 0) *end++ = '.';
    }
    out.append(text, static_cast<std::size_t>(end - text));
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1;
    // Starting at 1 rules out single zeros, and the strict comparison below keeps the first of
    // equally long runs.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A preceding piece has already written its own ':', so one more completes the "::";
            // at index 0 both are needed.
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        char text[4];
        const auto result = std::to_chars(text, text + 4, address[static_cast<std::size_t>(i)], 16);
        out.append(text, static_cast<std::size_t>(result.ptr - text));
        if (i != 7) out.push_back(':');
    }
}

}  // namespace

bool parse_host(std::string_view input, HostSyntax syntax, std::string& out, HostKind& kind) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        std::array<std::uint16_t, 8> address{};
        if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
        out.push_back('[');
        append_ipv6(out, address);
        out.push_back(']');
        kind = HostKind::Ipv6;
        return true;
    }
    if (syntax == HostSyntax::Opaque) {
        if (!parse_opaque_host(input, out)) return false;
        kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
        return true;
    }

    // Plain ASCII without percent-escapes, the usual host, takes one pass.
    if (append_plain_ascii_domain(input, out)) {
        const std::string_view ascii = std::string_view(out).substr(out.size() - input.size());
        if (!may_end_in_a_number(ascii) || !ends_in_a_number(ascii)) {
            kind = HostKind::Domain;
            return true;
        }
        std::uint32_t address = 0;
        out.resize(out.size() - input.size());
        if (!parse_ipv4(std::string_view(input), address)) return false;
        append_ipv4(out, address);
        kind = HostKind::Ipv4;
        return true;
    }
    if (input.empty()) return false;

    HostScratch& buffers = scratch();
    std::string_view domain = input;
    if (std::memchr(domain.data(), '%', domain.size()) != nullptr) {
        buffers.decoded.clear();
        // Decoding happens once: "%2541" becomes "%41", whose '%' then makes domain_to_ascii
        // refuse it.
        ascii::append_percent_decoded(buffers.decoded, domain);
        domain = buffers.decoded;
    }
    if (!is_ascii(domain) && !is_valid_utf8(domain)) {
        // A second buffer is needed because `domain` may be a view of the first.
        buffers.unicode.clear();
        append_utf8_with_replacement(buffers.unicode, domain);
        domain = buffers.unicode;
    }
    const std::size_t start = out.size();
    if (!domain_to_ascii(domain, out)) return false;
    const std::string_view ascii = std::string_view(out).substr(start);
    if (ends_in_a_number(ascii)) {
        std::uint32_t address = 0;
        // The address is parsed before `out` is shortened, as `ascii` is a view of its tail.
        if (!parse_ipv4(ascii, address)) {
            out.resize(start);
            return false;
        }
        out.resize(start);
        append_ipv4(out, address);
        kind = HostKind::Ipv4;
        return true;
    }
    kind = HostKind::Domain;
    return true;
}

}  // namespace velto::url::detail
