// A whole file read or written in one call, for tests that make their
// fixtures on disk and read back what a program left there.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velto::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content,
                       std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<long>(content.size()));
    std::filesystem::permissions(path, mode);
}

}  // namespace velto::testing
