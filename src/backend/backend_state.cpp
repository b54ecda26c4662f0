/*
 * Starts the backend process, writes lines to it and acts on what it prints, with GLib's main loop
 * as the meeting point. `launch` gives the output to a detached reader thread, whose batches
 * return through the mailbox to `deliver`. From there a ready URL goes to the window and update
 * requests go to a background run, whose sentence is written back to the backend. Posted callbacks
 * hold weak pointers, so they may outlive the record; the two GLib sources hold a plain `this` and
 * must be removed before it goes. Once `m_stopped` is set, whatever still arrives has no effect.
 */
#include "backend/backend_state.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/notices.h"
#include "backend/output_reader.h"
#include "backend/spawn.h"
#include "backend/wire.h"
#include "platform/log.h"

namespace velto::backend {

// The constructor is private, which rules out `std::make_shared`. The record must be owned by a
// shared_ptr, or `weak_from_this` would give the callbacks an empty pointer.
std::shared_ptr<Backend> Backend::create(WindowHandle window, SharedBackendOrigin origin,
                                         UpdateRequests updates, TaskRuntime& runtime,
                                         SharedMainLoopPoster main, BackendOptions options) {
    return std::shared_ptr<Backend>(new Backend(std::move(window), std::move(origin),
                                                std::move(updates), runtime, std::move(main),
                                                options));
}

// A null `origin` is replaced by an empty record, so `accept_ready` can write through `m_origin`
// without a test.
Backend::Backend(WindowHandle window, SharedBackendOrigin origin, UpdateRequests updates,
                 TaskRuntime& runtime, SharedMainLoopPoster main, BackendOptions options)
    : m_main(std::move(main)),
      m_window(std::move(window)),
      m_origin(origin ? std::move(origin) : std::make_shared<BackendOrigin>()),
      m_updates(std::move(updates)),
      m_runtime(runtime),
      m_options(options) {}

// An ID other than 0 means the source is still installed and would call back into a destroyed
// object; the callbacks set theirs to 0 when they fire.
Backend::~Backend() {
    if (m_watchdog != 0) g_source_remove(m_watchdog);
    if (m_child_watch != 0) g_source_remove(m_child_watch);
}

// Whether the record is alive and not stopped is tested when the task's turn comes, not when it is
// posted, so true means queued, not run.
bool Backend::post(std::function<void(Backend&)> task) {
    return m_main->post([weak = weak_from_this(), task = std::move(task)] {
        const auto self = weak.lock();
        if (self && !self->m_stopped) task(*self);
    });
}

void Backend::launch(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                     std::string start_status) {
    if (m_launched || m_stopped) return;
    // Set before the spawn, so a failed attempt counts too and is not repeated.
    m_launched = true;
    auto spawned = spawn_backend(program, data_dir);
    if (!spawned) {
        log::debug(log::k_backend, "the backend could not start: " + spawned.error().message);
        if (m_window && !m_window->evaluate_script(std::string(k_launch_failure_notice))) {
            log::debug(log::k_backend, "the window refused the launch-failure notice");
        }
        return;
    }
    m_pid = spawned->pid;
    m_input = std::make_unique<InputWriter>(std::move(spawned->input), m_options.max_pending_input);
    m_start_status = std::move(start_status);
    // Comes before the reader thread, so the exit status is collected even if that thread cannot
    // be created.
    watch_child();

    auto mailbox = ReaderMailbox::create(m_main, [weak = weak_from_this()](ReaderBatch batch) {
        if (auto self = weak.lock()) self->deliver(std::move(batch));
    });
    try {
        // The thread gets the output and the mailbox as its own and no pointer to this record,
        // which is why it can be detached.
        std::thread(read_backend_output, std::move(spawned->output), std::move(mailbox)).detach();
    } catch (const std::system_error& error) {
        // The backend stays recorded, so it still gets its stop line at exit.
        std::fprintf(stderr, "could not start a backend thread: %s\n", error.what());
        return;
    }
    start_watchdog();
}

// One batch can carry all three events. Ready comes first, so its status messages are queued
// before any answer to an update request in the same batch.
void Backend::deliver(ReaderBatch batch) {
    if (m_stopped) return;
    if (batch.latest_ready) accept_ready(std::move(*batch.latest_ready), batch.ready_messages);
    if (batch.update_requests > 0) request_updates(batch.update_requests);
    if (batch.output_ended && m_window && !m_window->end_on_script(std::string(k_stopped_notice))) {
        log::debug(log::k_backend, "the window refused the stopped notice");
    }
}

void Backend::accept_ready(AcceptedReadyUrl url, std::uint64_t messages) {
    // The origin is replaced before the navigation is requested, so the
    // navigation hook already admits it. Ready messages that arrived
    // together each get their status message, but only the latest URL is
    // worth showing.
    m_origin->text = std::move(url.origin);
    send_repeated(status_message(m_updates.configured, m_start_status), messages);
    // Set only when the window accepts the navigation; after a refusal the watchdog can still show
    // the slow-start notice.
    if (m_window && m_window->navigate(std::move(url.navigation))) {
        m_ready = true;
    } else {
        log::debug(log::k_backend, "the window refused to show the backend's page");
    }
}

void Backend::send(const nlohmann::ordered_json& value) {
    send_repeated(value, 1);
}

// `m_input` is null before a launch, after a failed one and after `stop`, which makes sending a
// no-op in all three.
void Backend::send_repeated(const nlohmann::ordered_json& value, std::uint64_t times) {
    if (!m_input || times == 0) return;
    const std::string line = serialize_line(value);
    for (std::uint64_t sent = 0; sent < times; ++sent) {
        // A full queue stays full for the rest of this call.
        if (m_input->write_line(line) == InputWriter::Queued::Dropped) break;
    }
}

// With one request a run starts; two more during it only raise the count, and the next run answers
// both.
void Backend::request_updates(std::uint64_t count) {
    m_waiting_requests += count;
    if (!m_update_running) start_update_run();
}

void Backend::start_update_run() {
    if (m_waiting_requests == 0 || m_stopped) return;
    if (!m_updates.run) {
        log::warning(log::k_backend, "the backend asked for an update check, and no run is set up");
        m_waiting_requests = 0;
        return;
    }
    // Takes the waiting requests over for this run; those that arrive while it goes count from 0
    // again.
    const std::uint64_t answers = std::exchange(m_waiting_requests, 0);
    m_update_running = true;
    // The run works on a copy of the function and does not touch the record, since it is off the
    // main thread. The reply comes back through `m_main` and finds the record only if it still
    // exists.
    const bool started = post_task_and_reply(
        m_runtime, m_main, [run = m_updates.run] { return run(); },
        [self = weak_from_this(), answers](std::string sentence) {
            if (auto backend = self.lock())
                backend->finish_update_run(answers, std::move(sentence));
        });
    if (!started) {
        m_update_running = false;
        log::warning(log::k_backend, "the task runtime refused an update run");
    }
}

void Backend::finish_update_run(std::uint64_t answers, std::string sentence) {
    // Has to precede `start_update_run`, which sets the flag again when more requests wait.
    m_update_running = false;
    send_repeated(status_message(m_updates.configured, std::move(sentence)), answers);
    start_update_run();
}

void Backend::start_watchdog() {
    m_watchdog =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(m_options.watchdog_delay.count()),
                           &Backend::on_watchdog, this, nullptr);
}

gboolean Backend::on_watchdog(gpointer data) noexcept {
    auto* self = static_cast<Backend*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so its ID must not be left for `stop` or the
    // destructor to remove again.
    self->m_watchdog = 0;
    if (!self->m_ready && self->m_window &&
        !self->m_window->evaluate_script(std::string(k_slow_start_notice))) {
        log::debug(log::k_backend, "the window refused the slow-start notice");
    }
    return G_SOURCE_REMOVE;
}

void Backend::watch_child() {
    // Collects the exit status, so a backend that ends does not stay a
    // zombie; the shell learns of the end through the output, not here.
    m_child_watch = g_child_watch_add_full(G_PRIORITY_DEFAULT, *m_pid, &Backend::on_child_exited,
                                           this, nullptr);
}

// GLib drops a child watch by itself once it has fired, so only the ID is forgotten; `m_pid` stays
// set until `stop`.
void Backend::on_child_exited(GPid, gint, gpointer data) noexcept {
    static_cast<Backend*>(data)->m_child_watch = 0;
}

// The child watch is left in place, so a backend that ends while the main loop still runs is
// collected. Resetting `m_input` after the stop line turns later sends into no-ops.
void Backend::stop() noexcept {
    if (m_stopped) return;
    m_stopped = true;
    if (m_watchdog != 0) {
        g_source_remove(m_watchdog);
        m_watchdog = 0;
    }
    if (m_input) {
        m_input->finish(k_stop_line, m_options.exit_flush_limit);
        m_input.reset();
    }
    // The process is let go: not waited for, not signalled.
    m_pid.reset();
}

std::size_t Backend::pending_input() const noexcept {
    return m_input ? m_input->pending() : 0;
}

}  // namespace velto::backend
