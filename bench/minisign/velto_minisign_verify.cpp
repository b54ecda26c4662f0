// Verifies a file against a minisign signature with the shell's verifier, as
// `minisign -V -p pubkey_file -x sig_file -m file` does, so the two can be
// timed as whole processes. The file is mapped, not copied: pre-hashed
// signatures hash it window by window, legacy ones verify it whole.
//
// Usage: velto-minisign-verify -p pubkey_file -x sig_file -m file
// Exit status 0 when the signature verifies, 1 when it does not, 2 on misuse.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "updates/minisign.h"

namespace {

using namespace velto::updates::minisign;
using velto::updates::UpdatesError;

// A multiple of the page size, as mapping offsets must be.
constexpr std::size_t k_window = std::size_t{2} << 20;

class File {
public:
    explicit File(const char* path) : m_fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (m_fd >= 0) ::close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    [[nodiscard]] int fd() const { return m_fd; }

    // Reads up to `size` bytes; fewer only at the end of the file. -1 on error.
    [[nodiscard]] long read_some(std::uint8_t* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::read(m_fd, buffer + done, size - done);
            if (got == 0) break;
            if (got < 0) return -1;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long>(done);
    }

    [[nodiscard]] std::size_t size() const {
        struct stat info {};
        return ::fstat(m_fd, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    }

private:
    int m_fd;
};

// A key or signature file, refused when larger than any real one.
bool read_text(const char* path, std::string& text) {
    File file(path);
    if (!file.is_open()) return false;
    text.resize(k_max_file_text + 1);
    const long got = file.read_some(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (got < 0 || static_cast<std::size_t>(got) > k_max_file_text) return false;
    text.resize(static_cast<std::size_t>(got));
    return true;
}

// A stretch of the file as read-only memory. Mapping hands the page cache
// over without the copy a read would make; the pages are filled in at once,
// which costs fewer faults than touching them one by one.
class Mapping {
public:
    Mapping(const File& file, std::size_t offset, std::size_t size) : m_size(size) {
        if (m_size == 0) return;
        void* address = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(),
                               static_cast<off_t>(offset));
        if (address != MAP_FAILED) m_address = address;
    }
    ~Mapping() {
        if (m_address != nullptr) ::munmap(m_address, m_size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    [[nodiscard]] bool valid() const { return m_size == 0 || m_address != nullptr; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(m_address), m_address != nullptr ? m_size : 0};
    }

private:
    std::size_t m_size;
    void* m_address = nullptr;
};

velto::Result<void> verify_file(const char* path, const Signature& signature,
                                const PublicKey& key) {
    const File file(path);
    if (!file.is_open()) return velto::fail(UpdatesError::Io, "cannot open the file");
    const std::size_t size = file.size();
    if (signature.algorithm == Algorithm::Legacy) {
        const Mapping whole(file, 0, size);
        if (!whole.valid()) return velto::fail(UpdatesError::Io, "cannot map the file");
        return verify(whole.bytes(), signature, key);
    }
    // One window at a time, so the process never holds more than one window
    // of the package, however large the package is.
    auto verifier = Verifier::start(signature, key);
    if (!verifier) return velto::pass_on(std::move(verifier));
    for (std::size_t at = 0; at < size; at += k_window) {
        const Mapping window(file, at, std::min(k_window, size - at));
        if (!window.valid()) return velto::fail(UpdatesError::Io, "cannot map the file");
        verifier->update(window.bytes());
    }
    return verifier->finish();
}

}  // namespace

int main(int argc, char** argv) {
    const char* key_path = nullptr;
    const char* signature_path = nullptr;
    const char* file_path = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "-p") {
            key_path = argv[i + 1];
        } else if (flag == "-x") {
            signature_path = argv[i + 1];
        } else if (flag == "-m") {
            file_path = argv[i + 1];
        }
    }
    if (key_path == nullptr || signature_path == nullptr || file_path == nullptr) {
        std::fprintf(stderr, "usage: %s -p pubkey_file -x sig_file -m file\n", argv[0]);
        return 2;
    }

    std::string key_text;
    std::string signature_text;
    if (!read_text(key_path, key_text) || !read_text(signature_path, signature_text)) {
        std::fprintf(stderr, "cannot read the key or the signature file\n");
        return 1;
    }
    const auto key = parse_public_key(key_text);
    const auto signature = parse_signature(signature_text);
    const char* refusal = !key         ? key.error().message.c_str()
                          : !signature ? signature.error().message.c_str()
                                       : nullptr;
    velto::Result<void> result;
    if (refusal == nullptr) {
        result = verify_file(file_path, *signature, *key);
        if (!result) refusal = result.error().message.c_str();
    }
    if (refusal != nullptr) {
        std::fprintf(stderr, "refused: %s\n", refusal);
        return 1;
    }
    std::printf("Signature and comment signature verified\nTrusted comment: %s\n",
                signature->trusted_comment.c_str());
    return 0;
}
