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

}  // namespace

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
