// Arbitrary bytes from a message bus through the limit on message bodies,
// fed to the real stream in small pieces and read from it in small pieces.
// Besides the sanitizers, every run checks that what comes out is, message
// by message, what the decoder says of each message that went in: the
// message as it came, its light twin or nothing; that no message that
// comes out has a header or a body larger than the limit; that every twin
// has header fields the decoder reads and a body that costs nothing; and
// that the stream ends cleanly exactly when its input ends between two
// messages.
#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "single_instance/bus_input_limit.h"
#include "single_instance/bus_message_frame.h"
#include "support/trickle_stream.h"

namespace {

using namespace velto;
using Bytes = std::vector<std::uint8_t>;

// A few control bytes come before the stream: the limit, where the input
// is split and how much is read at a time.
constexpr std::size_t k_control = 4;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "bus fuzzer: %s\n", what);
    std::abort();
}

BusMessageSizes sizes_at(std::span<const std::uint8_t> bytes) {
    return read_bus_message_sizes(bytes.first<k_bus_fixed_header>());
}

// What the limit is to make of `input`, message by message as the decoder
// reads it, and whether the input ends inside a message.
struct Expected {
    Bytes output;
    bool ends_inside = false;
};

Expected expected_output(std::span<const std::uint8_t> input, std::size_t max_body) {
    Expected expected;
    while (!input.empty()) {
        if (input.size() < k_bus_fixed_header) {
            expected.ends_inside = true;
            break;
        }
        const BusMessageSizes sizes = sizes_at(input);
        const BusLimitStep step = bus_limit_step(sizes, max_body);
        const bool whole = sizes.total() <= input.size();
        if (step == BusLimitStep::Pass && input.size() >= sizes.header()) {
            // A body handed on comes out as far as it goes.
            const auto end = std::min<std::uint64_t>(sizes.total(), input.size());
            expected.output.insert(expected.output.end(), input.begin(),
                                   input.begin() + static_cast<std::ptrdiff_t>(end));
        }
        if (step == BusLimitStep::Lighten && input.size() >= sizes.header()) {
            // The twin goes out before the body is read off.
            const auto twin = bus_light_twin(
                input.first(static_cast<std::size_t>(k_bus_fixed_header + sizes.fields)));
            if (twin) expected.output.insert(expected.output.end(), twin->begin(), twin->end());
        }
        if (!whole) {
            expected.ends_inside = true;
            break;
        }
        input = input.subspan(static_cast<std::size_t>(sizes.total()));
    }
    return expected;
}

// The messages that come out, read without the decoder's judgement of what
// they are for: whole, within the limit, and each either one that went in
// or a light twin.
void check_framing(std::span<const std::uint8_t> output, std::span<const std::uint8_t> input,
                   std::size_t max_body, bool ends_inside) {
    while (!output.empty()) {
        if (output.size() < k_bus_fixed_header) {
            if (!ends_inside) fault("a cut fixed part came out of input that ended cleanly");
            return;
        }
        const BusMessageSizes sizes = sizes_at(output);
        if (sizes.fields > max_body || sizes.body > max_body) {
            fault("a message larger than the limit came out");
        }
        if (sizes.total() > output.size()) {
            if (!ends_inside) fault("a cut message came out of input that ended cleanly");
            return;
        }
        const auto message = output.first(static_cast<std::size_t>(sizes.total()));
        const bool came_in =
            std::search(input.begin(), input.end(), message.begin(), message.end()) != input.end();
        if (!came_in) {
            if (message[1] != k_bus_method_call || (sizes.body != 0 && sizes.body != 9)) {
                fault("a message that never came in is no light twin");
            }
            const auto header =
                message.first(static_cast<std::size_t>(k_bus_fixed_header + sizes.fields));
            if (!read_bus_header_fields(header, sizes.big_endian)) {
                fault("a light twin's header fields cannot be read");
            }
        }
        output = output.subspan(message.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < k_control || size > 64 * 1024) return 0;
    const std::size_t max_body = 8 * (std::size_t{data[0]} + 1);
    const std::vector<std::size_t> pieces = {data[1], data[2]};
    const std::vector<std::size_t> counts = {1 + std::size_t{data[3]} * 4, 7};
    const std::span<const std::uint8_t> input(data + k_control, size - k_control);

    GInputStream* base =
        velto::testing::trickle_input_stream(Bytes(input.begin(), input.end()), pieces);
    GOutputStream* unused = g_memory_output_stream_new_resizable();
    GIOStream* connection = g_simple_io_stream_new(base, unused);
    g_object_unref(base);
    g_object_unref(unused);
    GInputStream* limited = limit_message_bodies(connection, max_body);
    g_object_unref(connection);
    // Every read that gives something takes at least one byte in, and a
    // twin is never longer than the header it stands for.
    const auto drained = velto::testing::drain(limited, counts, input.size() + 1);
    g_object_unref(limited);

    const Expected expected = expected_output(input, max_body);
    if (drained.bytes != expected.output) fault("the output is not what the decoder expects");
    if (expected.ends_inside != drained.error.has_value()) {
        fault("the stream failed where its input ended cleanly, or the other way round");
    }
    if (drained.error && *drained.error != G_IO_ERROR_PARTIAL_INPUT) {
        fault("a cut message failed with another error");
    }
    check_framing(drained.bytes, input, max_body, expected.ends_inside);
    return 0;
}
