// How the output reader's thread hands what it read to the main thread.
// Events are folded together while they wait, so a flood of lines costs a
// fixed amount of memory and at most one pending main-loop source: only the
// latest ready URL is kept, and update requests and ready messages are
// counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/dispatch.h"
#include "backend/ready_url.h"
#include "platform/main_loop_poster.h"

namespace velto::backend {

struct ReaderBatch {
    std::optional<AcceptedReadyUrl> latest_ready;
    std::uint64_t ready_messages = 0;
    std::uint64_t update_requests = 0;
    bool output_ended = false;
};

class ReaderMailbox final : public ReaderSink, public std::enable_shared_from_this<ReaderMailbox> {
public:
    // `deliver` runs on the main thread with everything gathered since its
    // last call.
    using Deliver = std::function<void(ReaderBatch)>;

    static std::shared_ptr<ReaderMailbox> create(SharedMainLoopPoster main, Deliver deliver);

    // Any thread.
    void ready(AcceptedReadyUrl url) override;
    void update_requested() override;
    void output_ended();

private:
    ReaderMailbox(SharedMainLoopPoster main, Deliver deliver)
        : m_main(std::move(main)), m_deliver(std::move(deliver)) {}
    void schedule_locked();
    void drain();

    const SharedMainLoopPoster m_main;
    const Deliver m_deliver;  // called on the main thread only
    std::mutex m_mutex;
    ReaderBatch m_batch;
    bool m_scheduled = false;
};

}  // namespace velto::backend
