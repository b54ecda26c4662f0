// A limit on what a message-bus connection takes in. GDBus decodes every
// message it reads, in full and into many small blocks, before any filter
// or handler can look at it; a connection that needs only small messages
// is better off never handing it a large one.
#pragma once

#include <cstddef>

#include <gio/gio.h>

namespace velto {

// A new input stream that reads D-Bus messages from the input of
// `connection`, an authenticated connection to a message bus, and hands
// each one on as it came unless its body is larger than `max_body` bytes.
// Such a body is read off in small pieces and thrown away, never held. A
// method call still goes on, with a body that costs nothing in place of
// its own: empty arguments when its signature is "ass", none otherwise, so
// that the connection answers it as it answers any call of that shape.
// Dropped whole are: any other message with a large body, a large call
// whose header has a field of a type the protocol gives no header field,
// and any message whose header is larger than `max_body`. The stream holds
// `connection`, and closing it closes the connection.
[[nodiscard]] GInputStream* limit_message_bodies(GIOStream* connection, std::size_t max_body);

}  // namespace velto
