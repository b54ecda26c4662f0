// Content built into the program: a read-only map from asset key (a path
// beginning with "/") to Brotli-compressed bytes. Immutable, so any thread
// may read it without a lock; every read decompresses into a new buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::config {

using Bytes = std::vector<std::uint8_t>;

struct AssetEntry {
    std::string_view key;                      // begins with "/"
    std::span<const std::uint8_t> compressed;  // Brotli stream
};

class AssetTable {
public:
    // The table refers to the entries' bytes; they must outlive it.
    explicit AssetTable(std::vector<AssetEntry> entries);

    // The table generated from the web-content directory at build time. It
    // lives until the process ends, exit included.
    [[nodiscard]] static const AssetTable& builtin();

    // The decompressed bytes of the entry, or nothing when there is no such
    // entry or its bytes do not decompress. "index.html" and "/index.html"
    // name the same entry.
    [[nodiscard]] std::optional<Bytes> get(std::string_view key) const;

    [[nodiscard]] std::vector<std::string> keys() const;

private:
    std::vector<AssetEntry> m_entries;  // sorted by key
};

// Decompresses one complete Brotli stream; nothing when the bytes are not
// exactly one valid stream.
[[nodiscard]] std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace velto::config
