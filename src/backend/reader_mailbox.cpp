#include "backend/reader_mailbox.h"

#include <utility>

namespace velto::backend {

std::shared_ptr<ReaderMailbox> ReaderMailbox::create(SharedMainLoopPoster main, Deliver deliver) {
    return std::shared_ptr<ReaderMailbox>(new ReaderMailbox(std::move(main), std::move(deliver)));
}

void ReaderMailbox::ready(AcceptedReadyUrl url) {
    std::lock_guard lock(m_mutex);
    m_batch.latest_ready = std::move(url);
    ++m_batch.ready_messages;
    schedule_locked();
}

void ReaderMailbox::update_requested() {
    std::lock_guard lock(m_mutex);
    ++m_batch.update_requests;
    schedule_locked();
}

void ReaderMailbox::output_ended() {
    std::lock_guard lock(m_mutex);
    m_batch.output_ended = true;
    schedule_locked();
}

void ReaderMailbox::schedule_locked() {
    if (m_scheduled) return;
    // Once the main loop has ended nothing is delivered any more; the batch
    // just stops growing in anything but its counters.
    m_scheduled = m_main->post([self = shared_from_this()] { self->drain(); });
}

void ReaderMailbox::drain() {
    ReaderBatch batch;
    {
        std::lock_guard lock(m_mutex);
        batch = std::exchange(m_batch, ReaderBatch{});
        m_scheduled = false;
    }
    m_deliver(std::move(batch));
}

}  // namespace velto::backend
