#include "main/bus_input_limit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace velto {

namespace {

// The D-Bus wire format: a fixed part of 16 bytes, the header fields (an
// array of (code, variant) structures, each aligned to 8), padding to 8,
// then the body.
constexpr std::size_t k_fixed_header = 16;
constexpr std::size_t k_body_length_at = 4;
constexpr std::size_t k_fields_length_at = 12;
constexpr std::uint8_t k_method_call = 1;
constexpr std::uint8_t k_signature_field = 8;
constexpr std::uint8_t k_unix_fds_field = 9;
// The body of "(ass)" with an empty array and an empty string, in either
// byte order: the array's length, then the string's length and its NUL.
constexpr std::size_t k_empty_argv_body = 9;
// Bodies to be dropped are read off in pieces of this size.
constexpr std::size_t k_discard_piece = 64 * 1024;

std::size_t align(std::size_t offset, std::size_t to) {
    return (offset + to - 1) / to * to;
}

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at, bool big_endian) {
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

struct Field {
    std::uint8_t code = 0;
    std::size_t begin = 0;  // aligned to 8 from the start of the message
    std::size_t end = 0;
    std::string_view value;  // the text of a string, path or signature
};

// The header fields of `header` (the fixed part and the fields, without
// the padding after them). Empty when a field does not fit or has a type
// that header fields never have; every field the protocol defines is a
// path, a string, a signature or a 32-bit number.
bool read_fields(const std::vector<std::uint8_t>& header, bool big_endian,
                 std::vector<Field>& fields) {
    const std::size_t end = header.size();
    std::size_t at = k_fixed_header;
    while (at < end) {
        at = align(at, 8);
        if (at + 4 > end) return false;
        Field field;
        field.code = header[at];
        field.begin = at;
        if (header[at + 1] != 1 || header[at + 3] != 0) return false;
        const char type = static_cast<char>(header[at + 2]);
        at += 4;
        std::size_t length = 0;
        switch (type) {
            case 'o':
            case 's':
                at = align(at, 4);
                if (at + 4 > end) return false;
                length = read_u32(header, at, big_endian);
                at += 4;
                break;
            case 'g':
                if (at + 1 > end) return false;
                length = header[at];
                at += 1;
                break;
            case 'u':
                at = align(at, 4) + 4;
                if (at > end) return false;
                field.end = at;
                fields.push_back(field);
                continue;
            default:
                return false;
        }
        if (length >= end || at + length + 1 > end || header[at + length] != 0) return false;
        field.value = std::string_view(reinterpret_cast<const char*>(header.data() + at), length);
        at += length + 1;
        field.end = at;
        fields.push_back(field);
    }
    return at == end;
}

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
        return g_io_stream_close(m_connection, cancellable, error);
    }

private:
    enum class Start { Message, End, Failed };

    Start next_message(GCancellable* cancellable, GError** error);
    bool read_exactly(std::vector<std::uint8_t>& into, std::size_t count, GCancellable* cancellable,
                      GError** error);
    void queue_light_twin(const std::vector<Field>& fields, bool big_endian);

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
    const gssize first = g_input_stream_read(m_base, m_header.data(), 1, cancellable, error);
    if (first < 0) return Start::Failed;
    if (first == 0) return Start::End;
    if (!read_exactly(m_header, k_fixed_header - 1, cancellable, error)) return Start::Failed;

    const bool big_endian = m_header[0] == 'B';
    const std::uint64_t body = read_u32(m_header, k_body_length_at, big_endian);
    const std::uint64_t fields = read_u32(m_header, k_fields_length_at, big_endian);
    const std::uint64_t padded = align(k_fixed_header + fields, 8) - k_fixed_header;
    if (fields > m_max) {
        m_discarding = padded + body;
        return Start::Message;
    }
    if (!read_exactly(m_header, padded, cancellable, error)) return Start::Failed;
    if (body <= m_max) {
        // Handed on as it came, however it looks: judging it is GDBus's
        // business.
        m_queued.swap(m_header);
        m_queued_at = 0;
        m_passing = body;
        return Start::Message;
    }
    m_discarding = body;
    std::vector<Field> found;
    m_header.resize(k_fixed_header + fields);
    if (m_header[1] == k_method_call && read_fields(m_header, big_endian, found)) {
        queue_light_twin(found, big_endian);
    }
    return Start::Message;
}

// The call with its header fields as they came and a body that costs
// nothing. Calls to this connection carry no file descriptors, so that
// field goes too.
void Limit::queue_light_twin(const std::vector<Field>& fields, bool big_endian) {
    const auto signature = std::find_if(fields.begin(), fields.end(), [](const Field& field) {
        return field.code == k_signature_field;
    });
    const bool empty_argv = signature != fields.end() && signature->value == "ass";
    std::vector<std::uint8_t> twin(m_header.begin(), m_header.begin() + k_fixed_header);
    for (const Field& field : fields) {
        if (field.code == k_unix_fds_field) continue;
        if (field.code == k_signature_field && !empty_argv) continue;
        twin.resize(align(twin.size(), 8), 0);
        twin.insert(twin.end(), m_header.begin() + static_cast<std::ptrdiff_t>(field.begin),
                    m_header.begin() + static_cast<std::ptrdiff_t>(field.end));
    }
    write_u32(twin, k_fields_length_at, static_cast<std::uint32_t>(twin.size() - k_fixed_header),
              big_endian);
    twin.resize(align(twin.size(), 8), 0);
    const std::size_t body = empty_argv ? k_empty_argv_body : 0;
    write_u32(twin, k_body_length_at, static_cast<std::uint32_t>(body), big_endian);
    twin.resize(twin.size() + body, 0);
    m_queued = std::move(twin);
    m_queued_at = 0;
}

gssize Limit::read(void* buffer, gsize count, GCancellable* cancellable, GError** error) {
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
    delete reinterpret_cast<VeltoLimitedBusInput*>(object)->limit;
    G_OBJECT_CLASS(velto_limited_bus_input_parent_class)->finalize(object);
}

static void velto_limited_bus_input_class_init(VeltoLimitedBusInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = velto_limited_bus_input_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = velto_limited_bus_input_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = velto_limited_bus_input_close;
}

static void velto_limited_bus_input_init(VeltoLimitedBusInput* self) {
    self->limit = nullptr;
}

}  // extern "C"

namespace velto {

GInputStream* limit_message_bodies(GIOStream* connection, std::size_t max_body) {
    auto* stream = static_cast<VeltoLimitedBusInput*>(
        g_object_new(velto_limited_bus_input_get_type(), nullptr));
    stream->limit = new Limit(connection, max_body);
    return G_INPUT_STREAM(stream);
}

}  // namespace velto
