// A downloaded update package. The bytes live in anonymous memory (a
// memfd), never in a file system, until the signature has been checked and
// the installer takes them; the memory is sealed once the download ends, so
// the bytes that are verified are the bytes that get installed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"
#include "updates/service/body_sink.h"

namespace velto::updates::service {

class Package {
public:
    Package() = default;
    Package(Package&& other) noexcept;
    Package& operator=(Package&& other) noexcept;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(m_data), m_size};
    }
    [[nodiscard]] std::size_t size() const { return m_size; }
    // The sealed memfd holding the bytes (read-only), for callers that copy
    // them with the kernel's help; -1 for a default-made package.
    [[nodiscard]] int fd() const { return m_fd; }

private:
    friend class PackageWriter;
    Package(int fd, const void* data, std::size_t size) : m_fd(fd), m_data(data), m_size(size) {}
    void release() noexcept;

    int m_fd = -1;
    const void* m_data = nullptr;
    std::size_t m_size = 0;
};

// Receives a package body of at most `limit` bytes.
class PackageWriter final : public BodySink {
public:
    [[nodiscard]] static Result<PackageWriter> create(std::uint64_t limit);
    PackageWriter(PackageWriter&& other) noexcept;
    PackageWriter& operator=(PackageWriter&&) = delete;
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;
    ~PackageWriter() override;

    [[nodiscard]] bool append(std::string_view bytes) noexcept override;
    [[nodiscard]] std::string refusal() const override;

    // Seals the memory and maps it for reading. The writer is empty after.
    [[nodiscard]] Result<Package> finish();

private:
    PackageWriter(int fd, std::uint64_t limit) : m_fd(fd), m_limit(limit) {}

    int m_fd = -1;
    std::uint64_t m_limit = 0;
    std::uint64_t m_size = 0;
    int m_error = 0;  // errno of a failed write
};

}  // namespace velto::updates::service
