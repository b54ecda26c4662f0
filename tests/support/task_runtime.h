// The task runtime of a test process, as the program has one: made on first
// use and never destroyed, since its workers are detached.
#pragma once

#include "platform/task_runtime.h"

namespace velto::testing {

inline TaskRuntime& test_runtime() {
    static auto* const runtime = new TaskRuntime(64);
    return *runtime;
}

}  // namespace velto::testing
