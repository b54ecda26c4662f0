// Helpers shared by the installation tests: scratch directories, whole-file
// reads and writes, and running a program to collect its output.
#pragma once

#include "support/scoped_mount.h"
#include "support/temp_dir.h"
#include "updates/package_download.h"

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
using velto::testing::ScopedMount;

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

// Packages as the updater holds them once they are downloaded and verified:
// files signed by the real minisign tool with a key pair made for the test.
class SignedPackages {
public:
    explicit SignedPackages(const fs::path& key_dir);
    // Writes `bytes` to `path`, signs them and verifies the file.
    [[nodiscard]] VerifiedPackage make(const fs::path& path, std::string_view bytes) const;

private:
    fs::path m_key_dir;
};

}  // namespace velto::updates::install_test
