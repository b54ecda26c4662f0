// Removes a file being made unless the step that makes it succeeds.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <utility>

namespace velto::updates {

class FileGuard {
public:
    explicit FileGuard(std::filesystem::path path) : m_path(std::move(path)) {}
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;
    ~FileGuard() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    void keep() { m_path.clear(); }

private:
    std::filesystem::path m_path;
};

}  // namespace velto::updates
