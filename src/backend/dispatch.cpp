/*
 * Turns lines of text into calls on a sink. read_lines pulls one line at a time and hands it to
 * dispatch_line, which parses it and calls the sink at most once. Each line is dealt with before
 * the next pull reuses its storage.
 */
#include "backend/dispatch.h"

#include <new>
#include <utility>

#include "backend/message.h"
#include "platform/log.h"

namespace velto::backend {

void dispatch_line(std::string_view line, ReaderSink& sink) {
    Message message = parse_message(line);
    switch (message.kind) {
        case MessageKind::Ready:
            if (auto accepted = accept_ready_url(message.ready_url))
                sink.ready(std::move(*accepted));
            break;
        case MessageKind::CheckUpdate:
            sink.update_requested();
            break;
        case MessageKind::Ignored:
            break;
    }
}

void read_lines(LineReader& reader, ReaderSink& sink) noexcept {
    try {
        while (const auto line = reader.next_line()) dispatch_line(*line, sink);
    } catch (const std::bad_alloc&) {
        // Running out of memory on a huge line ends reading like a read
        // error does.
        log::warning(log::k_backend, "out of memory reading the backend's output");
    } catch (const std::exception& error) {
        log::warning(log::k_backend,
                     std::string("reading the backend's output failed: ") + error.what());
    }
    // Outside the try block, so the storage is freed whether reading ended normally or by an
    // exception.
    reader.release();
}

}  // namespace velto::backend
