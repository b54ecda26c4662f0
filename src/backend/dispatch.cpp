#include "backend/dispatch.h"

#include <mutex>
#include <utility>

#include "backend/message.h"
#include "backend/ready_url.h"
#include "backend/wire.h"
#include "updates/check.h"

namespace velto::backend {
namespace {

void accept_ready(std::string_view url_text, ReaderTargets& targets) {
    auto accepted = accept_ready_url(url_text);
    if (!accepted) return;
    // The origin is replaced before the navigation is requested, so the
    // navigation hook already admits it. Its lock is released before
    // `send` takes the backend's: no code holds both.
    if (targets.origin) {
        std::lock_guard lock(targets.origin->mutex);
        targets.origin->text = std::move(accepted->origin);
    }
    if (targets.send) targets.send(status_message(updates::k_signed_updates, targets.start_status));
    if (targets.window && targets.window->navigate(std::move(accepted->navigation))) {
        if (targets.ready) targets.ready->store(true);
    }
}

}  // namespace

void dispatch_line(std::string_view line, ReaderTargets& targets) {
    Message message = parse_message(line);
    switch (message.kind) {
        case MessageKind::Ready:
            accept_ready(message.ready_url, targets);
            break;
        case MessageKind::CheckUpdate:
            if (targets.request_update) targets.request_update();
            break;
        case MessageKind::Ignored:
            break;
    }
}

void read_lines(LineReader& reader, ReaderTargets& targets) noexcept {
    try {
        while (const auto line = reader.next_line()) dispatch_line(*line, targets);
    } catch (...) {
        // Running out of memory on a huge line ends reading like a read
        // error does.
    }
    reader.release();
}

}  // namespace velto::backend
