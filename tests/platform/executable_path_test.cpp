// The running executable's path, read by a real child process whose program
// file is removed or replaced while it runs.
#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "platform/executable_path.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// When the child cannot be started, exited_zero stays false and errors holds GLib's message
// instead of the child's standard error, so a failed assertion can print errors in both cases.
struct ProbeRun {
    bool exited_zero = false;
    std::string output;
    std::string errors;
};

ProbeRun run_probe(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // g_spawn_sync needs a null-terminated vector. The pointers borrow from arguments, which
    // outlives the call.
    argv.push_back(nullptr);
    g_autofree char* output = nullptr;
    g_autofree char* errors = nullptr;
    int wait_status = 0;
    g_autoptr(GError) error = nullptr;
    ProbeRun run;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &output,
                      &errors, &wait_status, &error)) {
        run.errors = error->message;
        return run;
    }
    // A successful spawn says nothing of how the child ended; a non-zero exit or a death by signal
    // shows only here.
    run.exited_zero = g_spawn_check_wait_status(wait_status, nullptr);
    run.output = output;
    run.errors = errors;
    return run;
}

TEST(RunningExecutable, NamesTheProgramFileAfterItWasRemovedOrReplaced) {
    enum class Change { None, Remove, ReplaceByRename };
    const struct {
        const char* name;
        const char* file_name;
        Change change;
    } cases[] = {
        {"as started", "probe", Change::None},
        {"removed", "probe", Change::Remove},
        // What a package manager does to the program it upgrades.
        {"replaced by a rename", "probe", Change::ReplaceByRename},
        // The note is the program's own name here, and the file exists.
        {"named like the kernel's note", "probe (deleted)", Change::None},
        {"named like the note and removed", "probe (deleted)", Change::Remove},
    };
    const testing::TempDir scratch("velto-executable");
    // Symbolic links are resolved first, since the path the kernel gives for a running program has
    // none and the comparison below is by text.
    const fs::path root = fs::canonical(scratch.path());
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a file name, and copy_file fails on an existing target.
        const fs::path dir = root / std::to_string(index++);
        fs::create_directories(dir);
        const fs::path program = dir / c.file_name;
        fs::copy_file(VELTO_EXECUTABLE_PROBE, program);
        std::vector<std::string> arguments{program.native()};
        if (c.change == Change::Remove) {
            arguments.insert(arguments.end(), {"remove", program.native()});
        } else if (c.change == Change::ReplaceByRename) {
            // In the same directory the rename stays within one file system, which std::rename
            // needs.
            const fs::path upgrade = dir / "probe.new";
            fs::copy_file(VELTO_EXECUTABLE_PROBE, upgrade);
            arguments.insert(arguments.end(), {"rename", upgrade.native(), program.native()});
        }
        const ProbeRun run = run_probe(arguments);
        ASSERT_TRUE(run.exited_zero) << run.errors;
        // In the last case the expected output is root/4/probe (deleted): one note belongs to the
        // name and must stay, while a second one added by the kernel must not appear.
        EXPECT_EQ(run.output, program.native() + "\n");
        // Confirms that the probe really made the change; after a rename the new file stands at
        // the path.
        EXPECT_EQ(fs::exists(program), c.change != Change::Remove);
    }
}

}  // namespace
}  // namespace velto
