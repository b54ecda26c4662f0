// Helpers shared by the installation tests: scratch directories, whole-file
// reads and writes, and running a program to collect its output.
#pragma once

#include "support/temp_dir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::updates::install_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ScratchDir : public velto::testing::TempDir {
public:
    explicit ScratchDir(const fs::path& under = fs::temp_directory_path())
        : velto::testing::TempDir("velto-install-test", under) {}
};

[[nodiscard]] Bytes bytes_of(std::string_view text);
[[nodiscard]] std::string read_file(const fs::path& path);
// Creates the parent directories too.
void write_file(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644));
// The permission bits, 0 for a missing file.
[[nodiscard]] mode_t mode_of(const fs::path& path);
// Every path below `root`, relative and sorted.
[[nodiscard]] std::set<std::string> tree(const fs::path& root);

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs argv[0] by its path with `environment` (the test's own when empty)
// and collects its standard output.
[[nodiscard]] ProgramRun run(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment = {});

}  // namespace velto::updates::install_test
