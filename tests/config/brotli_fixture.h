// Builds small asset tables for tests from plain bytes.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "config/asset_table.h"

namespace velto::test {

inline config::Bytes brotli_compress(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    config::Bytes out(size);
    bool ok = BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data());
    out.resize(ok ? size : 0);
    return out;
}

// Owns the keys and bytes that an AssetTable refers to.
class AssetStore {
public:
    // Adds an entry holding `text` compressed.
    AssetStore& add(std::string key, std::string_view text) {
        return add_raw(std::move(key), brotli_compress(text));
    }

    // Adds an entry holding `compressed` as stored, valid or not.
    AssetStore& add_raw(std::string key, config::Bytes compressed) {
        m_keys.push_back(std::move(key));
        m_bytes.push_back(std::move(compressed));
        return *this;
    }

    [[nodiscard]] config::AssetTable table() const {
        std::vector<config::AssetEntry> entries;
        for (std::size_t i = 0; i < m_keys.size(); ++i) entries.push_back({m_keys[i], m_bytes[i]});
        return config::AssetTable(std::move(entries));
    }

private:
    std::deque<std::string> m_keys;  // a deque keeps the views stable
    std::deque<config::Bytes> m_bytes;
};

inline std::string as_text(const config::Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace velto::test
