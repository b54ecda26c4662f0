/*
 * Puts a GInputStream in front of a bus connection's input that splits the bytes into messages and
 * passes, replaces or drops each one. A read first serves queued bytes, then the rest of a passing
 * body, then throws away an unwanted one, and only when all three are used up does it take the
 * next header from the connection. The verdict and the replacement come from the frame functions;
 * this code does the input and output. The state between reads has no lock, so reads must not
 * overlap.
 */
#include "single_instance/bus_input_limit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "single_instance/bus_message_frame.h"

namespace velto {

namespace {

// Bodies to be dropped are read off in pieces of this size.
constexpr std::size_t k_discard_piece = 64 * 1024;

// At most one of m_passing and m_discarding is non-zero, because next_message runs only once both
// are used up. Queued bytes go out before either count is touched, which keeps a header ahead of
// its body.
class Limit {
public:
    Limit(GIOStream* connection, std::size_t max_body)
        : m_connection(G_IO_STREAM(g_object_ref(connection))),
          m_base(g_io_stream_get_input_stream(connection)),
          m_max(max_body) {}
    ~Limit() { g_object_unref(m_connection); }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

    gssize read(void* buffer, gsize count, GCancellable* cancellable, GError** error);
    gboolean close(GCancellable* cancellable, GError** error) {
        // Closes the whole connection, its output side included, not just the input.
        return g_io_stream_close(m_connection, cancellable, error);
    }

private:
    // Message means that a header was dealt with, not that there are bytes to hand on: a dropped
    // message leaves only a count to discard.
    enum class Start { Message, End, Failed };

    Start next_message(GCancellable* cancellable, GError** error);
    bool read_exactly(std::vector<std::uint8_t>& into, std::size_t count, GCancellable* cancellable,
                      GError** error);

    GIOStream* m_connection;
    GInputStream* m_base;  // owned by the connection
    const std::size_t m_max;
    std::vector<std::uint8_t> m_header;
    // What goes out before anything else is read: a header as it came, or
    // a light twin whole.
    std::vector<std::uint8_t> m_queued;
    std::size_t m_queued_at = 0;
    std::uint64_t m_passing = 0;     // body bytes to hand on as they come
    std::uint64_t m_discarding = 0;  // bytes to read and drop
};

// Appends exactly `count` bytes to `into`, looping because a stream may return fewer than asked.
// An end of stream here is an error, since callers have already read the start of a message. After
// a failure the tail of `into` is not filled.
bool Limit::read_exactly(std::vector<std::uint8_t>& into, std::size_t count,
                         GCancellable* cancellable, GError** error) {
    const std::size_t start = into.size();
    into.resize(start + count);
    std::size_t got = 0;
    while (got < count) {
        const gssize n =
            g_input_stream_read(m_base, into.data() + start + got, count - got, cancellable, error);
        if (n < 0) return false;
        if (n == 0) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                "the bus connection ended inside a message");
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

Limit::Start Limit::next_message(GCancellable* cancellable, GError** error) {
    m_header.clear();
    // The end of the stream between two messages is the connection's
    // normal end.
    m_header.resize(1);
    // Reading a single byte first separates an end between messages from one inside a message,
    // which read_exactly reports as an error for the other 15 bytes of the fixed part.
    const gssize first = g_input_stream_read(m_base, m_header.data(), 1, cancellable, error);
    if (first < 0) return Start::Failed;
    if (first == 0) return Start::End;
    if (!read_exactly(m_header, k_bus_fixed_header - 1, cancellable, error)) return Start::Failed;

    const BusMessageSizes sizes = read_bus_message_sizes(
        std::span<const std::uint8_t, k_bus_fixed_header>(m_header.data(), k_bus_fixed_header));
    const BusLimitStep step = bus_limit_step(sizes, m_max);
    if (step == BusLimitStep::Drop) {
        // Decided before the field array is read, so an oversized header never gets a buffer. The
        // count covers the fields, their padding and the body, all still unread.
        m_discarding = sizes.padded_fields + sizes.body;
        return Start::Message;
    }
    if (!read_exactly(m_header, sizes.padded_fields, cancellable, error)) return Start::Failed;
    if (step == BusLimitStep::Pass) {
        // Handed on as it came, however it looks: judging it is GDBus's
        // business.
        m_queued.swap(m_header);
        m_queued_at = 0;
        m_passing = sizes.body;
        return Start::Message;
    }
    m_discarding = sizes.body;
    // The twin is built from the header without its trailing padding, as the field reader expects
    // the array to end with a field. Without a twin the queue stays empty and the message vanishes
    // once its body is discarded.
    auto twin = bus_light_twin(std::span<const std::uint8_t>(
        m_header.data(), static_cast<std::size_t>(k_bus_fixed_header + sizes.fields)));
    if (twin) {
        m_queued = std::move(*twin);
        m_queued_at = 0;
    }
    return Start::Message;
}

// Returning 0 tells the caller that the stream has ended, so the loop goes on until there are
// bytes to hand over, a real end or an error.
gssize Limit::read(void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    // Without this, a zero-byte read of a passing body would return 0 and be taken for a
    // connection that ended inside a message.
    if (count == 0) return 0;
    for (;;) {
        if (m_queued_at < m_queued.size()) {
            const std::size_t n = std::min<std::size_t>(count, m_queued.size() - m_queued_at);
            std::memcpy(buffer, m_queued.data() + m_queued_at, n);
            m_queued_at += n;
            if (m_queued_at == m_queued.size()) {
                m_queued.clear();
                m_queued_at = 0;
            }
            return static_cast<gssize>(n);
        }
        if (m_passing > 0) {
            // The cap keeps the read from running into the next message: with 100 body bytes left
            // and room for 4096, at most 100 are asked for.
            const gssize n = g_input_stream_read(
                m_base, buffer, static_cast<gsize>(std::min<std::uint64_t>(count, m_passing)),
                cancellable, error);
            if (n == 0) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                    "the bus connection ended inside a message");
                return -1;
            }
            if (n > 0) m_passing -= static_cast<std::uint64_t>(n);
            return n;
        }
        if (m_discarding > 0) {
            // Memory use stays the same however large the body is: 200,000 bytes are dropped in
            // four or more reads through this one piece.
            std::array<std::uint8_t, k_discard_piece> piece;
            const gssize n = g_input_stream_read(
                m_base, piece.data(),
                static_cast<gsize>(std::min<std::uint64_t>(piece.size(), m_discarding)),
                cancellable, error);
            if (n <= 0) {
                if (n == 0) {
                    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                        "the bus connection ended inside a message");
                }
                return -1;
            }
            m_discarding -= static_cast<std::uint64_t>(n);
            continue;
        }
        switch (next_message(cancellable, error)) {
            case Start::Message:
                continue;
            case Start::End:
                return 0;
            case Start::Failed:
                return -1;
        }
    }
}

}  // namespace

}  // namespace velto

// The stream type: a plain input stream around a Limit.
extern "C" {

// The parent instance must stay the first member, as the casts between GInputStream and this type
// rely on it.
struct VeltoLimitedBusInput {
    GInputStream parent_instance;
    velto::Limit* limit;
};

struct VeltoLimitedBusInputClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VeltoLimitedBusInput, velto_limited_bus_input, G_TYPE_INPUT_STREAM)

static gssize velto_limited_bus_input_read(GInputStream* stream, void* buffer, gsize count,
                                           GCancellable* cancellable, GError** error) noexcept {
    auto* self = reinterpret_cast<VeltoLimitedBusInput*>(stream);
    // The header and twin buffers may fail to allocate, and an exception must not unwind into
    // GLib's C code, so it becomes an ordinary read error.
    try {
        return self->limit->read(buffer, count, cancellable, error);
    } catch (const std::bad_alloc&) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "out of memory");
        return -1;
    }
}

static gboolean velto_limited_bus_input_close(GInputStream* stream, GCancellable* cancellable,
                                              GError** error) noexcept {
    return reinterpret_cast<VeltoLimitedBusInput*>(stream)->limit->close(cancellable, error);
}

static void velto_limited_bus_input_finalize(GObject* object) noexcept {
    // Freed only in finalize because GInputStream closes a still open stream during dispose, which
    // runs earlier and calls through `limit`.
    delete reinterpret_cast<VeltoLimitedBusInput*>(object)->limit;
    G_OBJECT_CLASS(velto_limited_bus_input_parent_class)->finalize(object);
}

static void velto_limited_bus_input_class_init(VeltoLimitedBusInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = velto_limited_bus_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = velto_limited_bus_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = velto_limited_bus_input_close;
}

static void velto_limited_bus_input_init(VeltoLimitedBusInput* self) {
    // Runs inside g_object_new, before there is a Limit; limit_message_bodies sets it right after.
    // A stream made any other way would have none, and reading or closing it would dereference
    // null.
    self->limit = nullptr;
}

}  // extern "C"

namespace velto {

// The caller owns the returned stream, and the Limit holds its own reference to the connection, so
// the caller may release its own.
GInputStream* limit_message_bodies(GIOStream* connection, std::size_t max_body) {
    auto* stream = static_cast<VeltoLimitedBusInput*>(
        g_object_new(velto_limited_bus_input_get_type(), nullptr));
    stream->limit = new Limit(connection, max_body);
    return G_INPUT_STREAM(stream);
}

}  // namespace velto
