// The output reader: the thread that reads the backend's messages until its
// output ends. It only reads and parses; what it finds goes to the main
// thread through the mailbox.
#pragma once

#include <memory>

#include "backend/reader_mailbox.h"
#include "platform/unique_fd.h"

namespace velto::backend {

// The body of the output reader thread. Owns the read end of the backend's
// output; at its end frees its buffer, closes the pipe and reports the end,
// whatever ended the reading and whether or not the backend still runs.
void read_backend_output(UniqueFd output, std::shared_ptr<ReaderMailbox> mailbox) noexcept;

}  // namespace velto::backend
