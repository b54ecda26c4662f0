/*
 * Wraps a byte vector in a GInputStream subclass whose reads come in chosen piece sizes, and
 * offers a reader that collects any stream with chosen request sizes. GIO calls the class's read
 * function, which forwards to a Trickle object holding the data and position. The stream owns that
 * object and deletes it when finalized.
 */
#include "support/trickle_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velto::testing {
namespace {

struct Trickle {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> pieces;
    std::size_t at = 0;
    std::size_t next_piece = 0;

    gsize read(void* buffer, gsize count) {
        // With 10 bytes, pieces {3, 0} and requests of 4, the reads give 3, 4 and 3 bytes, then 0
        // for the end. The position never passes the size, so the subtraction cannot wrap.
        std::size_t n = std::min<std::size_t>(count, bytes.size() - at);
        if (!pieces.empty()) {
            const std::size_t piece = pieces[next_piece];
            next_piece = (next_piece + 1) % pieces.size();
            if (piece > 0) n = std::min(n, piece);
        }
        // An empty vector may have a null data pointer, which must not reach memcpy.
        if (n > 0) std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return n;
    }
};

}  // namespace
}  // namespace velto::testing

extern "C" {

struct VeltoTrickleInput {
    // The parent must come first, because GObject and the casts here treat both structs as
    // starting at the same address.
    GInputStream parent_instance;
    velto::testing::Trickle* trickle;
};

struct VeltoTrickleInputClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VeltoTrickleInput, velto_trickle_input, G_TYPE_INPUT_STREAM)

static gssize velto_trickle_input_read(GInputStream* stream, void* buffer, gsize count,
                                       GCancellable*, GError**) noexcept {
    return static_cast<gssize>(
        reinterpret_cast<VeltoTrickleInput*>(stream)->trickle->read(buffer, count));
}

static void velto_trickle_input_finalize(GObject* object) noexcept {
    delete reinterpret_cast<VeltoTrickleInput*>(object)->trickle;
    // Chaining up comes last, since the parent's finalize releases the instance itself.
    G_OBJECT_CLASS(velto_trickle_input_parent_class)->finalize(object);
}

static void velto_trickle_input_class_init(VeltoTrickleInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = velto_trickle_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = velto_trickle_input_read;
}

static void velto_trickle_input_init(VeltoTrickleInput* self) {
    self->trickle = nullptr;
}

}  // extern "C"

namespace velto::testing {

GInputStream* trickle_input_stream(std::vector<std::uint8_t> bytes,
                                   std::vector<std::size_t> pieces) {
    auto* stream =
        static_cast<VeltoTrickleInput*>(g_object_new(velto_trickle_input_get_type(), nullptr));
    // Set right after construction, because a read dereferences it. The caller receives the only
    // reference.
    stream->trickle = new Trickle{std::move(bytes), std::move(pieces)};
    return G_INPUT_STREAM(stream);
}

Drained drain(GInputStream* stream, const std::vector<std::size_t>& counts, std::size_t max_reads) {
    Drained drained;
    std::vector<std::uint8_t> buffer;
    for (std::size_t reads = 0; reads < max_reads; ++reads) {
        // A request for 0 bytes would return 0 and be mistaken for the end of the stream, hence
        // the minimum of 1.
        const std::size_t count =
            std::max<std::size_t>(1, counts.empty() ? 4096 : counts[reads % counts.size()]);
        buffer.resize(count);
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, buffer.data(), count, nullptr, &error);
        if (n < 0) {
            // Codes from other error domains have no meaning as GIOErrorEnum, so they become the
            // general failure. Bytes read before the error are kept.
            drained.error = error->domain == G_IO_ERROR ? static_cast<GIOErrorEnum>(error->code)
                                                        : G_IO_ERROR_FAILED;
            g_error_free(error);
            break;
        }
        if (n == 0) break;
        drained.bytes.insert(drained.bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    return drained;
}

}  // namespace velto::testing
