// Reads files of the source tree, for comparing built-in data with the
// files it was generated from.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velto::test {

inline std::filesystem::path source_path(const std::string& relative) {
    return std::filesystem::path(VELTO_SOURCE_DIR) / relative;
}

inline std::string read_source_file(const std::string& relative) {
    std::ifstream in(source_path(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velto::test
