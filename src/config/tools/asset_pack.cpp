// Build tool: packs every file of the web-content directory into a C++
// source file holding the asset table's entries, each compressed with
// Brotli at its highest quality.
//
//   velto_asset_pack <web-content directory> <output .cpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace {

namespace fs = std::filesystem;

struct Asset {
    std::string key;
    std::vector<std::uint8_t> compressed;
};

bool read_file(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool compress(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) return false;  // too large to bound
    output.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               input.size(), input.data(), &size, output.data())) {
        return false;
    }
    output.resize(size);
    return true;
}

// A C++ string literal for `text`. Octal escapes, because a hex escape
// would swallow hex digits that follow it.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string render(const std::vector<Asset>& assets) {
    std::ostringstream out;
    out << "// Generated at build time from the web-content directory. Do not edit.\n"
           "#include \"config/generated.h\"\n\n"
           "namespace velto::config::generated {\n"
           "namespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "const std::uint8_t k_asset_" << i << "[] = {";
        const auto& bytes = assets[i].compressed;
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            out << (j % 16 == 0 ? "\n   " : "") << ' ' << static_cast<unsigned>(bytes[j]) << ',';
        }
        out << "\n};\n\n";
    }
    out << "const AssetEntry k_entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "    {" << literal(assets[i].key) << ", {k_asset_" << i << ", sizeof k_asset_" << i
            << "}},\n";
    }
    if (assets.empty()) out << "    {\"\", {}},\n";  // arrays may not be empty
    out << "};\n\n"
           "}  // namespace\n\n"
           "std::span<const AssetEntry> asset_entries() {\n"
        << "    return std::span<const AssetEntry>(k_entries, " << assets.size() << ");\n"
        << "}\n\n"
           "}  // namespace velto::config::generated\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <web-content directory> <output .cpp>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::error_code error;
    std::vector<Asset> assets;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file()) continue;
        Asset asset;
        asset.key = "/" + it->path().lexically_relative(root).generic_string();
        std::vector<std::uint8_t> bytes;
        if (!read_file(it->path(), bytes) || !compress(bytes, asset.compressed)) {
            std::fprintf(stderr, "cannot pack %s\n", it->path().c_str());
            return 1;
        }
        assets.push_back(std::move(asset));
    }
    if (error) {
        std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), error.message().c_str());
        return 1;
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.key < b.key; });

    fs::create_directories(output.parent_path(), error);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << render(assets);
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
