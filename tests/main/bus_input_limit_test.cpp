// The limit on message bodies that a bus connection takes in, over crafted
// wire bytes in both byte orders: each message is judged by the decoder
// alone, then the real stream is fed the same bytes in pieces of many
// sizes and must hand on each message as it came, its light twin, or
// nothing, and end as its input ends.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "single_instance/bus_input_limit.h"
#include "single_instance/bus_message_frame.h"
#include "support/trickle_stream.h"

namespace velto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Small enough for a path of 257 characters to exceed it, so the same limit serves the tests of
// oversized headers.
constexpr std::size_t k_max_body = 256;

// Messages made by GDBus itself, so that the decoder is checked against
// another's idea of the format.
struct Made {
    // The letters are those that open a message on the wire; any letter but 'B' is taken as
    // little-endian.
    explicit Made(char byte_order)
        : order(byte_order == 'B' ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                  : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN) {}

    GDBusMessageByteOrder order;

    // A null body makes a message without one. A floating body is taken over by the message, so
    // each call needs a newly made GVariant.
    Bytes call(GVariant* body, const char* path = "/test/velto") const {
        GDBusMessage* message =
            g_dbus_message_new_method_call(":1.4", path, "test.velto.Claim", "Open");
        return finish(message, body);
    }

    Bytes call_with_descriptor(GVariant* body) const {
        GDBusMessage* message =
            g_dbus_message_new_method_call(":1.4", "/test/velto", "test.velto.Claim", "Open");
        GUnixFDList* descriptors = g_unix_fd_list_new();
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The list duplicates the descriptor and the message takes its own reference to the list,
        // so both are released here. The blob carries only the count of descriptors, in a header
        // field.
        EXPECT_GE(g_unix_fd_list_append(descriptors, fd, nullptr), 0);
        close(fd);
        g_dbus_message_set_unix_fd_list(message, descriptors);
        g_object_unref(descriptors);
        return finish(message, body);
    }

    Bytes signal(GVariant* body) const {
        return finish(g_dbus_message_new_signal("/test/velto", "test.velto.Claim", "Changed"),
                      body);
    }

    Bytes reply(GVariant* body, bool error) const {
        GDBusMessage* call =
            g_dbus_message_new_method_call(":1.4", "/test/velto", "test.velto.Claim", "Open");
        // The reply copies this serial as the one it answers, so it has to be set before the reply
        // is made.
        g_dbus_message_set_serial(call, 3);
        GDBusMessage* message =
            error ? g_dbus_message_new_method_error_literal(call, "test.velto.Error.Failed", "no")
                  : g_dbus_message_new_method_reply(call);
        g_object_unref(call);
        return finish(message, body);
    }

    // Common end of the builders: takes over the message, gives it sender and serial, and
    // serialises it in the chosen byte order. The serial must not be 0, which the bus format
    // forbids.
    Bytes finish(GDBusMessage* message, GVariant* body) const {
        if (body != nullptr) g_dbus_message_set_body(message, body);
        g_dbus_message_set_sender(message, ":1.9");
        g_dbus_message_set_serial(message, 7);
        g_dbus_message_set_byte_order(message, order);
        gsize size = 0;
        GError* error = nullptr;
        guchar* blob =
            g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
        g_object_unref(message);
        // The streamed text is evaluated only when the expectation fails, and GLib has set the
        // error by then.
        EXPECT_NE(blob, nullptr) << error->message;
        if (blob == nullptr) {
            g_error_free(error);
            return {};
        }
        Bytes bytes(blob, blob + size);
        g_free(blob);
        return bytes;
    }
};

// A body of exactly `size` bytes: one string of size - 5 characters.
GVariant* text_body(std::size_t size) {
    // On the wire a string is a 4-byte length, its characters and a NUL, which is 5 bytes more
    // than the text: 10 gives five characters. A size below 5 would wrap the subtraction.
    return g_variant_new("(s)", std::string(size - 5, 'x').c_str());
}

// A later launch's arguments with a body of k_max_body + 1 bytes: an array
// holding one string of 243 characters, then a string of none.
GVariant* large_argv_body() {
    // Counted out: 4 bytes of array length, 4 + 243 + 1 for the long string, which ends at 252 and
    // needs no padding, then 4 + 1 for the empty string, 257 in all.
    GVariantBuilder argv;
    g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&argv, "s", std::string(243, 'a').c_str());
    // g_variant_new uses up the builder, so it needs no clearing.
    return g_variant_new("(ass)", &argv, "");
}

// Messages written byte by byte, for headers GDBus would never write.
class Wire {
public:
    explicit Wire(char order) : m_big(order == 'B') {}

    // A method call with the usual fields, `extra` fields after them and a
    // body of `body` bytes, one string (at least 5); `fields_slack` is added
    // to the length of the field array the header gives.
    Bytes call(const std::function<void(Wire&)>& extra, std::uint32_t body,
               std::int32_t fields_slack = 0) {
        // Byte order letter, type 1 for a method call, no flags, protocol version 1. The
        // assignment discards an earlier message, so one Wire can build several in turn.
        m_bytes = {static_cast<std::uint8_t>(m_big ? 'B' : 'l'), 1, 0, 1};
        u32(body);
        u32(7);
        // Holds the place of the field array's length, which is known only once the fields are
        // written.
        u32(0);
        string_field(1, 'o', "/test/velto");
        string_field(3, 's', "Open");
        string_field(8, 'g', "s");
        if (extra) extra(*this);
        // The length runs from byte 16 to the end of the last field and leaves out the padding, so
        // it is taken before pad(8). The usual three fields end at byte 63, which gives 47, and
        // the body starts at 64. A negative slack works through unsigned wrap-around.
        const auto fields = static_cast<std::uint32_t>(m_bytes.size() - 16 + fields_slack);
        put_u32(12, fields);
        pad(8);
        u32(body - 5);
        // Adds the characters and one byte for the NUL: with the 4-byte length that makes 4 +
        // (body - 5) + 1 = body.
        m_bytes.resize(m_bytes.size() + body - 4, 'x');
        m_bytes.back() = 0;
        return m_bytes;
    }

    // A field is a struct aligned to 8: its code, then a variant made of a one-letter signature
    // with its own length and NUL, then the value. A signature value has a one-byte length, other
    // strings a 32-bit one, which is already aligned after these four bytes.
    void string_field(std::uint8_t code, char type, const std::string& value) {
        pad(8);
        m_bytes.insert(m_bytes.end(), {code, 1, static_cast<std::uint8_t>(type), 0});
        if (type == 'g') {
            m_bytes.push_back(static_cast<std::uint8_t>(value.size()));
        } else {
            u32(static_cast<std::uint32_t>(value.size()));
        }
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        m_bytes.push_back(0);
    }

    // A field whose variant holds a byte, which no header field does.
    void byte_field(std::uint8_t code) {
        pad(8);
        m_bytes.insert(m_bytes.end(), {code, 1, 'y', 0, 42});
    }

    // A number field whose value the array's end cuts short.
    void cut_number_field() {
        pad(8);
        m_bytes.insert(m_bytes.end(), {5, 1, 'u', 0, 0, 0});
    }

private:
    void u32(std::uint32_t value) {
        m_bytes.resize(m_bytes.size() + 4);
        put_u32(m_bytes.size() - 4, value);
    }
    void put_u32(std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            // Byte 0 is the least significant: it goes to the first place in little-endian and to
            // the fourth in big-endian.
            m_bytes[at + (m_big ? 3 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // Rounds up to a multiple with zero bytes: 36 becomes 40, and 40 stays.
    void pad(std::size_t to) { m_bytes.resize((m_bytes.size() + to - 1) / to * to, 0); }

    bool m_big;
    Bytes m_bytes;
};

// What the reader gets for a message: the same bytes, a replacement call with the body emptied or
// removed, or nothing at all.
enum class Fate { Kept, Lightened, Dropped };

struct Sent {
    Bytes bytes;
    Fate fate;
};

// What a case sends: whole messages, then perhaps a last one cut short, of
// which the first `tail_passes` bytes come out before the stream fails.
struct Traffic {
    std::vector<Sent> messages;
    Bytes tail = {};
    std::size_t tail_passes = 0;
};

// Takes a copy and shortens it; a keep above the size would append zeros instead.
Bytes cut(Bytes bytes, std::size_t keep) {
    bytes.resize(keep);
    return bytes;
}

// The traffic is made per byte order, so one entry is tested in both.
struct Case {
    const char* name;
    std::function<Traffic(char order)> traffic;
};

// Messages in a case follow one another in one stream. A kept message after a dropped or lightened
// one therefore also shows that the large body was skipped to its exact end.
const Case k_cases[] = {
    {"small messages pass as they came",
     [](char order) {
         const Made made(order);
         return Traffic{{{made.call(text_body(10)), Fate::Kept},
                         {made.call(nullptr), Fate::Kept},
                         {made.signal(text_body(20)), Fate::Kept},
                         {made.reply(nullptr, false), Fate::Kept}}};
     }},
    {"bodies at the limit pass, one byte more does not",
     [](char order) {
         const Made made(order);
         // The limit is inclusive: 256 passes and 257 does not, and past it a call is lightened
         // where a signal is dropped.
         return Traffic{{{made.call(text_body(k_max_body)), Fate::Kept},
                         {made.signal(text_body(k_max_body)), Fate::Kept},
                         {made.call(text_body(k_max_body + 1)), Fate::Lightened},
                         {made.signal(text_body(k_max_body + 1)), Fate::Dropped},
                         {made.reply(text_body(k_max_body), true), Fate::Kept}}};
     }},
    {"a large call goes on as its light twin, with or without arguments",
     [](char order) {
         const Made made(order);
         // The replacement depends on the signature: "ass" gets empty arguments, while the plain
         // string gets no body. A lightened call also loses its descriptor count; the small call
         // with a descriptor is left as it came.
         return Traffic{{{made.call(large_argv_body()), Fate::Lightened},
                         {made.call(text_body(100000)), Fate::Lightened},
                         {made.call_with_descriptor(large_argv_body()), Fate::Lightened},
                         {made.call_with_descriptor(text_body(10)), Fate::Kept}}};
     }},
    {"large returns, errors and signals are dropped",
     [](char order) {
         const Made made(order);
         return Traffic{{{made.reply(text_body(k_max_body + 1), false), Fate::Dropped},
                         {made.reply(text_body(5000), true), Fate::Dropped},
                         {made.signal(large_argv_body()), Fate::Dropped},
                         {made.call(nullptr), Fate::Kept}}};
     }},
    {"a header larger than the limit drops its message whatever its body",
     [](char order) {
         const Made made(order);
         // The slash and 256 letters make 257 characters, so the header alone exceeds the limit
         // even when there is no body.
         const std::string path = "/" + std::string(k_max_body, 'p');
         return Traffic{{{made.call(nullptr, path.c_str()), Fate::Dropped},
                         {made.call(large_argv_body(), path.c_str()), Fate::Dropped},
                         {made.call(text_body(10)), Fate::Kept}}};
     }},
    {"header fields of odd types or lengths drop a large call and pass a small one",
     [](char order) {
         // Shared by the calls below, which is fine because call() starts its bytes afresh and
         // returns a copy.
         Wire wire(order);
         const auto byte = [](Wire& w) { w.byte_field(20); };
         const auto cut_number = [](Wire& w) { w.cut_number_field(); };
         // The usual fields end one byte before a multiple of 8: a length
         // 3 short ends inside the signature, one 1 long takes in a byte
         // that is no field, and the padding keeps the message's size.
         return Traffic{{{wire.call(byte, k_max_body + 1), Fate::Dropped},
                         {wire.call(byte, 5), Fate::Kept},
                         {wire.call(cut_number, k_max_body + 1), Fate::Dropped},
                         {wire.call({}, k_max_body + 1, -3), Fate::Dropped},
                         {wire.call({}, k_max_body + 1, 1), Fate::Dropped},
                         {wire.call({}, 5, -3), Fate::Kept},
                         {wire.call({}, k_max_body + 1), Fate::Lightened}}};
     }},
    {"both byte orders back to back",
     [](char) {
         // The order is read from each message, so nothing about it may carry over from the one
         // before.
         const Made little('l');
         const Made big('B');
         return Traffic{{{little.call(large_argv_body()), Fate::Lightened},
                         {big.call(large_argv_body()), Fate::Lightened},
                         {big.signal(text_body(k_max_body)), Fate::Kept},
                         {little.signal(text_body(k_max_body + 1)), Fate::Dropped},
                         {big.reply(nullptr, false), Fate::Kept}}};
     }},
    {"input that ends inside the fixed part",
     [](char order) {
         const Made made(order);
         // 9 of the 16 fixed bytes are too few to learn the sizes, so nothing of the last message
         // comes out.
         return Traffic{{{made.call(nullptr), Fate::Kept}}, cut(made.call(nullptr), 9), 0};
     }},
    {"input that ends inside the header fields",
     [](char order) {
         const Made made(order);
         // 40 bytes include the fixed part but not all the fields. The header is held back until
         // it is complete, so even a message small enough to pass gives no output.
         return Traffic{{}, cut(made.call(text_body(10)), 40), 0};
     }},
    {"input that ends inside a body handed on",
     [](char order) {
         const Made made(order);
         const Bytes call = made.call(text_body(k_max_body));
         // Once the header is accepted the body is handed on as it arrives, so all the bytes
         // received come out before the error.
         return Traffic{{}, cut(call, call.size() - 1), call.size() - 1};
     }},
    {"input that ends inside a body dropped",
     [](char order) {
         const Made made(order);
         const Bytes signal = made.signal(text_body(5000));
         // The dropped part gives no output, yet the early end must still be reported as an error.
         return Traffic{{{made.signal(nullptr), Fate::Kept}}, cut(signal, 1000), 0};
     }},
};

// The sizes the fixed part of `bytes` gives.
BusMessageSizes sizes_of(const Bytes& bytes) {
    return read_bus_message_sizes(
        std::span<const std::uint8_t, k_bus_fixed_header>(bytes.data(), k_bus_fixed_header));
}

// What the decoder alone makes of one whole message: its fate and, for a
// light twin, the twin.
Fate decoded_fate(const Bytes& message, Bytes& twin) {
    const BusMessageSizes sizes = sizes_of(message);
    EXPECT_EQ(sizes.total(), message.size());
    switch (bus_limit_step(sizes, k_max_body)) {
        case BusLimitStep::Pass:
            return Fate::Kept;
        case BusLimitStep::Drop:
            return Fate::Dropped;
        case BusLimitStep::Lighten:
            break;
    }
    // Hands over the fixed part and the fields, without padding or body: with 47 bytes of fields
    // that is the first 63.
    auto light = bus_light_twin(std::span<const std::uint8_t>(
        message.data(), static_cast<std::size_t>(k_bus_fixed_header + sizes.fields)));
    if (!light) return Fate::Dropped;
    twin = std::move(*light);
    return Fate::Lightened;
}

// Gives a message the caller has to unref, or null with the failure already recorded.
GDBusMessage* parsed(const Bytes& bytes) {
    GError* error = nullptr;
    GDBusMessage* message =
        g_dbus_message_new_from_blob(const_cast<guchar*>(bytes.data()), bytes.size(),
                                     G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
    EXPECT_NE(message, nullptr) << error->message;
    if (message == nullptr) g_error_free(error);
    return message;
}

// GDBus reads the twin as the same call with a body that costs nothing.
void expect_twin_of(const Bytes& original, const Bytes& twin) {
    GDBusMessage* call = parsed(original);
    GDBusMessage* light = parsed(twin);
    if (call == nullptr || light == nullptr) return;
    EXPECT_EQ(g_dbus_message_get_message_type(light), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
    EXPECT_EQ(g_dbus_message_get_byte_order(light), g_dbus_message_get_byte_order(call));
    // The caller matches a reply to its call by serial, so an answer to the twin has to bear the
    // same number.
    EXPECT_EQ(g_dbus_message_get_serial(light), g_dbus_message_get_serial(call));
    EXPECT_EQ(g_dbus_message_get_flags(light), g_dbus_message_get_flags(call));
    EXPECT_STREQ(g_dbus_message_get_path(light), g_dbus_message_get_path(call));
    EXPECT_STREQ(g_dbus_message_get_interface(light), g_dbus_message_get_interface(call));
    EXPECT_STREQ(g_dbus_message_get_member(light), g_dbus_message_get_member(call));
    EXPECT_STREQ(g_dbus_message_get_destination(light), g_dbus_message_get_destination(call));
    EXPECT_STREQ(g_dbus_message_get_sender(light), g_dbus_message_get_sender(call));
    EXPECT_EQ(g_dbus_message_get_num_unix_fds(light), 0u);
    // The signature may be null, and a std::string must not be made from null.
    const std::string signature =
        g_dbus_message_get_signature(call) != nullptr ? g_dbus_message_get_signature(call) : "";
    GVariant* body = g_dbus_message_get_body(light);
    if (signature == "ass") {
        ASSERT_NE(body, nullptr);
        // Printing with type annotations shows the type of the empty array, which would otherwise
        // look like any other. The body belongs to the message, so only the text is freed.
        gchar* text = g_variant_print(body, TRUE);
        EXPECT_STREQ(text, "(@as [], '')");
        g_free(text);
    } else {
        EXPECT_EQ(body, nullptr);
    }
    g_object_unref(call);
    g_object_unref(light);
}

// Where the input is split, and how much the reader asks for at a time.
struct Chunking {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> counts;
};

// Single bytes put a split at every boundary, and a first piece of 17 ends one byte past the fixed
// part. Reads of 1, 2 or 6 are shorter than the fixed part, so a header that was held back has to
// go out over several reads.
const Chunking k_chunkings[] = {
    {{}, {65536}}, {{1}, {1}}, {{1}, {4096}}, {{3, 5, 7}, {2, 11}}, {{17, 1, 100}, {6}},
};

// For each case and byte order the messages are first judged by decoded_fate(), which also builds
// the expected output. The same input then goes through limit_message_bodies() once per chunking,
// and the output must not vary with the split.
TEST(BusInputLimit, HandsOnKeepsLightensOrDropsEachMessageHoweverItIsSplit) {
    for (const Case& test : k_cases) {
        for (const char order : {'l', 'B'}) {
            const Traffic traffic = test.traffic(order);
            Bytes input;
            Bytes expected;
            std::vector<std::pair<Bytes, Bytes>> twins;
            for (const Sent& sent : traffic.messages) {
                SCOPED_TRACE(std::string(test.name) + ", " + order + ", message " +
                             std::to_string(&sent - traffic.messages.data()));
                // Ends up as this message's share of the output: the twin if lightened, the
                // original if kept, and still empty if dropped.
                Bytes twin;
                EXPECT_EQ(decoded_fate(sent.bytes, twin), sent.fate);
                if (sent.fate == Fate::Lightened) expect_twin_of(sent.bytes, twin);
                input.insert(input.end(), sent.bytes.begin(), sent.bytes.end());
                if (sent.fate == Fate::Kept) twin = sent.bytes;
                expected.insert(expected.end(), twin.begin(), twin.end());
            }
            input.insert(input.end(), traffic.tail.begin(), traffic.tail.end());
            expected.insert(expected.end(), traffic.tail.begin(),
                            traffic.tail.begin() + traffic.tail_passes);

            for (const Chunking& chunking : k_chunkings) {
                SCOPED_TRACE(std::string(test.name) + ", " + order + ", pieces of " +
                             std::to_string(chunking.pieces.empty() ? 0 : chunking.pieces[0]) +
                             ", reads of " + std::to_string(chunking.counts[0]));
                // Reading uses a stream up, so each chunking gets new ones.
                GInputStream* base = testing::trickle_input_stream(input, chunking.pieces);
                // An IO stream needs an output side too; nothing is written to it here.
                GOutputStream* unused = g_memory_output_stream_new_resizable();
                GIOStream* connection = g_simple_io_stream_new(base, unused);
                g_object_unref(base);
                g_object_unref(unused);
                GInputStream* limited = limit_message_bodies(connection, k_max_body);
                // Released before the first read, so the limited stream has to keep alive whatever
                // it reads from.
                g_object_unref(connection);

                const testing::Drained drained =
                    testing::drain(limited, chunking.counts, input.size() + 64);
                g_object_unref(limited);
                EXPECT_EQ(drained.bytes, expected);
                // Input that ends between messages ends cleanly, even after a dropped one; input
                // that stops inside a message must end in the partial input error.
                if (traffic.tail.empty()) {
                    EXPECT_FALSE(drained.error.has_value());
                } else {
                    EXPECT_EQ(drained.error, G_IO_ERROR_PARTIAL_INPUT);
                }
            }
        }
    }
}

}  // namespace
}  // namespace velto
