#include "backend/spawn.h"

#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

extern char** environ;

namespace velto::backend {
namespace {

Error system_error(const char* what, int error) {
    return Error{std::string(what) + ": " + std::system_category().message(error)};
}

// Moves a descriptor to 3 or above, so that placing the child's ends onto
// 0, 1 and 2 can never overwrite one another, even when the shell itself
// was started with some of its standard streams closed.
[[nodiscard]] bool raise_above_stdio(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (raised < 0) return false;
    fd.reset(raised);
    return true;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected(system_error("pipe", errno));
    Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (!raise_above_stdio(pipe.read) || !raise_above_stdio(pipe.write)) {
        return Unexpected(system_error("fcntl", errno));
    }
    return pipe;
}

}  // namespace

Result<SpawnedBackend> spawn_backend(const std::filesystem::path& program,
                                     const std::filesystem::path& data_dir) {
    auto input = make_pipe();
    if (!input) return Unexpected(std::move(input).error());
    auto output = make_pipe();
    if (!output) return Unexpected(std::move(output).error());
    UniqueFd null_device(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_device.valid() || !raise_above_stdio(null_device)) {
        return Unexpected(system_error("/dev/null", errno));
    }

    SpawnSetup setup;
    if (int rc = setup.configure(input->read.get(), output->write.get(), null_device.get())) {
        return Unexpected(system_error("posix_spawn set-up", rc));
    }
    std::string data_arg = data_dir.native();
    std::string data_flag = "--data";
    std::string program_arg = program.native();
    char* argv[] = {program_arg.data(), data_flag.data(), data_arg.data(), nullptr};
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv,
                               environ)) {
        return Unexpected(system_error("spawn", rc));
    }
    return SpawnedBackend{pid, std::move(input->write), std::move(output->read)};
}

}  // namespace velto::backend
