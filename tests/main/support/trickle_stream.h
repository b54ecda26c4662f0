// Byte streams that deliver in pieces of chosen sizes, so that a test or a
// fuzzer decides where the messages it sends are split across reads.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velto::testing {

// A new stream that reads `bytes`, each read giving at most the next of
// `pieces` bytes, round and round; all of `bytes` at once when `pieces` is
// empty or its next entry is 0.
[[nodiscard]] GInputStream* trickle_input_stream(std::vector<std::uint8_t> bytes,
                                                 std::vector<std::size_t> pieces);

// What reading a stream to its end gave.
struct Drained {
    std::vector<std::uint8_t> bytes;
    // The error the last read failed with; none when the stream ended.
    std::optional<GIOErrorEnum> error;
};

// Reads `stream` until it ends or fails, asking for the next of `counts`
// bytes each time, round and round (at least 1), and stops after `max_reads`
// reads that gave something so that a stream that never ends cannot hold
// the caller.
[[nodiscard]] Drained drain(GInputStream* stream, const std::vector<std::size_t>& counts,
                            std::size_t max_reads);

}  // namespace velto::testing
