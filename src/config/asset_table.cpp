#include "config/asset_table.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "config/generated.h"

namespace velto::config {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    Bytes output;
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = 0;
        std::uint8_t* next_out = nullptr;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // With no buffer of ours the decoder keeps the output in its own;
        // take it all, which may come in more than one piece.
        for (;;) {
            std::size_t size = 0;
            const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &size);
            if (size == 0) break;
            output.insert(output.end(), chunk, chunk + size);
        }

        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is damaged.
                if (available_in != 0) return std::nullopt;
                return output;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
        return std::nullopt;
    }
}

AssetTable::AssetTable(std::vector<AssetEntry> entries) : m_entries(std::move(entries)) {
    std::sort(m_entries.begin(), m_entries.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

const AssetTable& AssetTable::builtin() {
    // Never destroyed: answers run on detached workers that may still be
    // reading the table while the process exits.
    static const AssetTable& table =
        *new AssetTable({generated::asset_entries().begin(), generated::asset_entries().end()});
    return table;
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
    std::string full_key;
    if (!key.starts_with('/')) {
        full_key.reserve(key.size() + 1);
        full_key += '/';
        full_key += key;
        key = full_key;
    }
    auto found = std::lower_bound(
        m_entries.begin(), m_entries.end(), key,
        [](const AssetEntry& entry, std::string_view wanted) { return entry.key < wanted; });
    if (found == m_entries.end() || found->key != key) return std::nullopt;
    return brotli_decompress(found->compressed);
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const AssetEntry& entry : m_entries) keys.emplace_back(entry.key);
    return keys;
}

}  // namespace velto::config
