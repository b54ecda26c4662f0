#include "main/context_thread.h"
#include "main/errors.h"

#include <pthread.h>

#include <cstring>

namespace velto {

namespace {

struct Start {
    const ThreadOptions* options;
    std::function<void()>* body;
};

void* run_body(void* data) noexcept {
    const auto& start = *static_cast<Start*>(data);
    // The thread names itself before any work, so the name is in place for
    // all of it. Naming is cosmetic: a failure to name is not a failure.
    (void)pthread_setname_np(pthread_self(), start.options->name.c_str());
    (*start.body)();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread(const ThreadOptions& options, std::function<void()> body,
                           const std::function<void()>& meanwhile) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, options.stack_bytes);
    Start start{&options, &body};
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attributes, run_body, &start);
    pthread_attr_destroy(&attributes);
    // The system's text alone: the caller puts it after its own sentence.
    if (error != 0) return fail(MainError::SetUp, std::strerror(error));
    if (meanwhile) meanwhile();
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace velto
