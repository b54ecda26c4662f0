// What the output reader makes of each line of the backend's output: an
// accepted ready URL or an update request, handed to a sink. Pure: no
// threads, no window, no process.
#pragma once

#include <string_view>

#include "backend/line_reader.h"
#include "backend/ready_url.h"

namespace velto::backend {

class ReaderSink {
public:
    virtual ~ReaderSink() = default;
    virtual void ready(AcceptedReadyUrl url) = 0;
    virtual void update_requested() = 0;
};

// Acts on one line: a ready URL that passes the acceptance rules goes to
// the sink, and so does a check_update action. Everything else is dropped.
void dispatch_line(std::string_view line, ReaderSink& sink);

// Dispatches every line until the reader finishes, then frees its buffer.
void read_lines(LineReader& reader, ReaderSink& sink) noexcept;

}  // namespace velto::backend
