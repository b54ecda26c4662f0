/*
 * Feeds the backend's output to the mailbox line by line, then closes the pipe and reports the
 * end.
 */
#include "backend/output_reader.h"

#include <utility>

#include "backend/dispatch.h"
#include "backend/line_reader.h"
#include "platform/log.h"

namespace velto::backend {

void read_backend_output(UniqueFd output, std::shared_ptr<ReaderMailbox> mailbox) noexcept {
    try {
        LineReader reader(fd_source(output.get()));
        read_lines(reader, *mailbox);
    } catch (...) {
        log::warning(log::k_backend, "could not set up reading the backend's output");
    }
    output.reset();
    // A try block of its own, so the end is reported even when setting up the reader failed.
    try {
        mailbox->output_ended();
    } catch (...) {
        log::warning(log::k_backend, "could not report the end of the backend's output");
    }
}

}  // namespace velto::backend
