// Runs one piece of start-up work on a dedicated, named thread with a stack
// of its own size, lets the caller do other work meanwhile, and waits for it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace velto {

struct ThreadOptions {
    std::string name;  // at most 15 bytes, the kernel's limit
    std::size_t stack_bytes;
};

// The thread that produces the built-in context.
inline const ThreadOptions k_context_thread{"velto-context", std::size_t{8} * 1024 * 1024};

// Starts `body` on a thread made to `options`, runs `meanwhile` (when given)
// on the calling thread while `body` runs, and joins the thread. Fails only
// when the thread cannot be started; then neither `body` nor `meanwhile`
// runs.
[[nodiscard]] Result<void> run_on_thread(const ThreadOptions& options, std::function<void()> body,
                                         const std::function<void()>& meanwhile = {});

}  // namespace velto
