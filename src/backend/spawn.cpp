/*
 * Opens two pipes and the null device, sets them up as the child's standard streams, starts the
 * program and returns the parent's pipe ends with the pid. The first step that fails returns its
 * error.
 */
#include "backend/spawn.h"

#include "backend/errors.h"
#include "platform/errno_error.h"
#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace velto::backend {

Result<SpawnedBackend> spawn_backend(const std::filesystem::path& program,
                                     const std::filesystem::path& data_dir) {
    auto input = make_child_pipe();
    if (!input) return pass_on(std::move(input));
    auto output = make_child_pipe();
    if (!output) return pass_on(std::move(output));
    auto null_device = open_for_child("/dev/null", O_WRONLY);
    if (!null_device) return pass_on(std::move(null_device));

    SpawnSetup setup;
    if (int rc = setup.configure(input->read.get(), output->write.get(), null_device->get())) {
        return fail_errno(BackendError::Io, "posix_spawn set-up", rc);
    }
    // argv needs writable char pointers, so these local copies must live until the call returns.
    std::string data_arg = data_dir.native();
    std::string data_flag = "--data";
    std::string program_arg = program.native();
    char* argv[] = {program_arg.data(), data_flag.data(), data_arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv,
                               environ)) {
        return fail_errno(BackendError::Io, "spawn", rc);
    }
    // Only the parent's ends move out. If the parent kept the output's write end open, its reads
    // would never see the end of the stream.
    return SpawnedBackend{pid, std::move(input->write), std::move(output->read)};
}

}  // namespace velto::backend
