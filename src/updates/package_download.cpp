/*
 * Puts an update package on disk and yields a VerifiedPackage once its signature has held. The
 * bytes come from the network, from another descriptor to copy, or from a file already open.
 * read_release_signature decodes the key and signature and ties them to the offered version; the
 * package is then checked by its BLAKE2b-512 hash, or through a memory mapping when the signature
 * is a legacy one. Files created here stay under a FileGuard until verification succeeds, and the
 * digest travels with the result whichever algorithm was used.
 */
#include "updates/package_download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <limits>
#include <vector>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/file_contents.h"
#include "updates/file_guard.h"
#include "updates/install_files.h"
#include "updates/resumed_download.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

// 1 MiB, the most verify_file() holds in memory at a time for a pre-hashed signature.
constexpr std::size_t k_read_chunk = std::size_t{1} << 20;

// A running hash over pieces given in order. finish() closes the state, so it is called once,
// after the last update().
class Hash {
public:
    // Unkeyed, with the 64-byte output that MessageHash holds. BLAKE2b mixes the output length
    // into its start state, so another length here would give a different hash, not a shortened
    // one.
    Hash() { crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX); }
    void update(const void* data, std::size_t size) {
        crypto_generichash_update(&m_state, static_cast<const unsigned char*>(data), size);
    }
    [[nodiscard]] minisign::MessageHash finish() {
        minisign::MessageHash hash{};
        crypto_generichash_final(&m_state, hash.data(), hash.size());
        return hash;
    }

private:
    crypto_generichash_state m_state{};
};

// Writes the body to the package file, hashing it on the way. Refuses to
// grow past the size limit or into the room the file system must keep.
class PackageFileSink final : public service::BodySink {
public:
    // The descriptor is borrowed and must stay open while the sink is in use. Counting starts at
    // 0, so the file is expected to be empty.
    PackageFileSink(int fd, std::uint64_t limit, std::uint64_t keep_free)
        : m_fd(fd), m_limit(limit), m_keep_free(keep_free) {}

    [[nodiscard]] bool append(std::string_view bytes) noexcept override {
        // Written as a subtraction so that no sum can overflow; m_size never exceeds m_limit, so
        // it cannot wrap. With a limit of 100 and 90 bytes stored, a piece of 10 is taken and one
        // of 11 refused.
        if (bytes.size() > m_limit - m_size) {
            m_refusal = make_error(UpdatesError::Io, "the package is larger than " +
                                                         std::to_string(m_limit) + " bytes");
            return false;
        }
        // Asked again for each piece, since other programs can use up the space during a long
        // transfer.
        if (!has_room(m_fd, bytes.size(), m_keep_free)) {
            m_refusal =
                make_error(UpdatesError::NoRoom, "the file system has no room for the package");
            return false;
        }
        const std::span<const std::uint8_t> piece(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (auto written = detail::write_all(m_fd, piece); !written) {
            m_refusal = fail(written.error(), "cannot store the package").error();
            return false;
        }
        // The hash and the size advance only after the write has succeeded, so both describe the
        // bytes that reached the file.
        m_hash.update(bytes.data(), bytes.size());
        m_size += bytes.size();
        return true;
    }
    // Meaningful only after append() has returned false; until then it is a default Error.
    [[nodiscard]] Error refusal() const override { return m_refusal; }

    [[nodiscard]] std::uint64_t size() const { return m_size; }
    [[nodiscard]] minisign::MessageHash finish() { return m_hash.finish(); }

private:
    int m_fd;
    std::uint64_t m_limit;
    std::uint64_t m_keep_free;
    std::uint64_t m_size = 0;
    Hash m_hash;
    Error m_refusal;
};

// A legacy signature covers the bytes themselves, and Ed25519 needs them in
// one piece: the file is mapped read-only, so the pages stay the page cache's
// and are not copied into the shell's own memory.
Result<minisign::MessageHash> verify_mapped(int fd, std::uint64_t size,
                                            const minisign::Signature& signature,
                                            const minisign::PublicKey& key) {
    // Matters where size_t is narrower than 64 bits: the cast below would cut the size, and only
    // part of the file would be verified.
    if (size > std::numeric_limits<std::size_t>::max()) {
        return fail(UpdatesError::Io, "the package is too large");
    }
    const auto length = static_cast<std::size_t>(size);
    const void* data = nullptr;
    // mmap() refuses a length of 0, so an empty file is verified as an empty span without a
    // mapping.
    if (length > 0) {
        data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            return fail_errno(UpdatesError::Io, "cannot map the package", errno);
        }
        ::madvise(const_cast<void*>(data), length, MADV_SEQUENTIAL);
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), length);
    // The legacy signature does not need this hash. It is computed so that the caller gets the
    // same kind of digest as for a pre-hashed package.
    Hash hash;
    hash.update(bytes.data(), bytes.size());
    auto verified = minisign::verify(bytes, signature, key);
    // Unmapped before the result is looked at, so both outcomes release the mapping. `bytes` must
    // not be used after this; the digest needs only the hash state.
    if (data != nullptr) ::munmap(const_cast<void*>(data), length);
    if (!verified) return pass_on(verified);
    return hash.finish();
}

// Whether a signature must name the version it is offered as.
enum class VersionBinding { Required, Optional };

// Binds the signature to the offer: a signature made for one release must
// not install as another, or any package ever signed with the key could be
// offered again as a newer release.
Result<void> check_signed_version(const minisign::Signature& signature,
                                  const service::Release& release, VersionBinding binding) {
    const auto named = minisign::trusted_comment_value(signature, "version");
    if (!named) {
        // Optional excuses a missing version only. A signature that names a different version is
        // refused below under either binding.
        if (binding == VersionBinding::Optional) return {};
        return fail(UpdatesError::Signature,
                    "the signature names no version; " + release.version_text + " was offered");
    }
    // Leading "v" letters are dropped for the comparison, so "v1.4.0" and "1.4.0" both match
    // release 1.4.0. The error message quotes the text as it was signed.
    std::string_view text = *named;
    while (text.starts_with('v')) text.remove_prefix(1);
    auto version = SemVer::parse(text);
    // Parsed versions are compared rather than their spelling, and a text that does not parse is
    // refused like a wrong version.
    if (!version || *version != release.version) {
        return fail(UpdatesError::Signature, "the signature is for version " + std::string(*named) +
                                                 ", not " + release.version_text);
    }
    return {};
}

}  // namespace

// True when `more` bytes fit and `keep_free` bytes remain. A file system that cannot be queried
// counts as full.
bool has_room(int fd, std::uint64_t more, std::uint64_t keep_free) {
    struct statvfs seen {};
    if (::fstatvfs(fd, &seen) != 0) return false;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The 128-bit
    // type keeps the product and the sum below from wrapping. 1000 blocks of 4096 bytes are
    // 4096000, which just fits 96000 more with 4000000 kept free.
    const auto available = static_cast<unsigned __int128>(seen.f_bavail) * seen.f_frsize;
    return available >= static_cast<unsigned __int128>(more) + keep_free;
}

Result<minisign::MessageHash> verify_file(int fd, const minisign::Signature& signature,
                                          const minisign::PublicKey& key) {
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
        return fail_errno(UpdatesError::Io, "cannot read the package", errno);
    }
    const auto size = static_cast<std::uint64_t>(seen.st_size);
    // Ed25519 needs the whole message at once here, so the chunked loop below cannot serve a
    // legacy signature.
    if (signature.algorithm == minisign::Algorithm::Legacy) {
        return verify_mapped(fd, size, signature, key);
    }
    Hash hash;
    std::vector<std::uint8_t> chunk(k_read_chunk);
    std::uint64_t offset = 0;
    for (;;) {
        // The explicit offset makes reading start at byte 0 wherever the descriptor stands, for
        // example at the end after copy_verified() has written the file, and leaves that position
        // unchanged.
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno(UpdatesError::Io, "cannot read the package", errno);
        }
        // The loop runs to the end of the file, not to the size seen by fstat(), which only the
        // mapped path uses.
        if (got == 0) break;
        hash.update(chunk.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    const minisign::MessageHash digest = hash.finish();
    if (auto verified = minisign::verify_hash(digest, signature, key); !verified) {
        return pass_on(verified);
    }
    return digest;
}

Result<VerifiedPackage> download_verified(const service::Release& release,
                                          const service::ServiceSettings& settings,
                                          std::string_view public_key_text,
                                          const std::filesystem::path& path,
                                          std::uint64_t keep_free_bytes) {
    // With a directory for kept downloads configured, download_resumed() does the whole job and
    // nothing below runs.
    if (!settings.request.kept_download_dir.empty()) {
        return download_resumed(release, settings, public_key_text, path, keep_free_bytes);
    }
    // The signature is read first: one that cannot hold spares the transfer.
    auto signed_by = read_release_signature(release, settings, public_key_text);
    if (!signed_by) return pass_on(std::move(signed_by));
    auto& signature = signed_by->signature;
    auto& key = signed_by->key;

    // O_EXCL with O_NOFOLLOW refuses a path that already exists, even as a symbolic link, so no
    // other file is written through it. Read access is needed as well as write, because a legacy
    // signature is verified by mapping this same descriptor.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return detail::io_failure("create", path.native(), errno);
    // Set up only after the open has succeeded, so a file that was already at this path never
    // comes under the guard.
    FileGuard guard(path);
    PackageFileSink sink(file.get(), settings.request.max_package_bytes, keep_free_bytes);
    if (auto downloaded = service::download(release, settings, sink); !downloaded) {
        return pass_on(downloaded);
    }
    // A write error the kernel held back can surface here, and it then fails the download before
    // the package is reported as verified.
    if (::fsync(file.get()) != 0) return detail::io_failure("flush", path.native(), errno);

    minisign::MessageHash digest{};
    if (signature.algorithm == minisign::Algorithm::Prehashed) {
        // The hash was built while the body was written, so the file is not read a second time.
        // This call spends the sink's hash state.
        digest = sink.finish();
        if (auto verified = minisign::verify_hash(digest, signature, key); !verified) {
            return pass_on(verified);
        }
    } else {
        // The file was created empty and written only by the sink, so sink.size() is the length to
        // map.
        auto verified = verify_mapped(file.get(), sink.size(), signature, key);
        if (!verified) return pass_on(verified);
        digest = *verified;
    }
    // Reached only once the signature has held; every earlier return leaves the guard without
    // keep().
    guard.keep();
    log::debug(log::k_updates, "downloaded and verified " + std::to_string(sink.size()) + " bytes");
    // The result takes over the descriptor that was written and checked, so using it does not
    // depend on what the path names later. `signature` is moved from here, which is why this comes
    // last.
    return VerifiedPackage(std::move(file), path, sink.size(), digest, std::move(signature), key);
}

// Works on texts alone, without network or file access, so it can run before a transfer. The
// version it compares comes from a trusted comment whose global signature is not checked yet: the
// result counts only after verify() or verify_hash() has also succeeded.
Result<ReleaseSignature> read_release_signature(const service::Release& release,
                                                const service::ServiceSettings& settings,
                                                std::string_view public_key_text) {
    auto key = minisign::decode_public_key(public_key_text);
    if (!key) return fail(std::move(key).error(), "the public key");
    auto signature = minisign::decode_signature(release.signature);
    if (!signature) return fail(std::move(signature).error(), "the signature");
    const auto binding = settings.updater.dangerous_accept_unversioned_signatures
                             ? VersionBinding::Optional
                             : VersionBinding::Required;
    if (auto version = check_signed_version(*signature, release, binding); !version) {
        return pass_on(version);
    }
    return ReleaseSignature{std::move(*signature), *key};
}

// The version check is not repeated: it was made when read_release_signature() built `signed_by`,
// so the caller must pass the one that belongs to this release.
Result<VerifiedPackage> copy_verified(int source, const std::filesystem::path& path,
                                      const ReleaseSignature& signed_by,
                                      std::uint64_t keep_free_bytes) {
    struct stat seen {};
    if (::fstat(source, &seen) != 0) {
        return fail_errno(UpdatesError::Io, "cannot read the kept package", errno);
    }
    const auto size = static_cast<std::uint64_t>(seen.st_size);
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return detail::io_failure("create", path.native(), errno);
    FileGuard guard(path);
    // The size is known beforehand, so one check covers the whole copy, unlike the check per piece
    // during a download.
    if (!has_room(file.get(), size, keep_free_bytes)) {
        return fail(UpdatesError::NoRoom, "the file system has no room for the package");
    }
    if (auto copied = detail::copy_contents(source, file.get(), seen); !copied) {
        return fail(copied.error(), "cannot copy the package");
    }
    if (::fsync(file.get()) != 0) return detail::io_failure("flush", path.native(), errno);
    // The new file is verified, not the source, so a source that changed during the copy, or a
    // faulty copy, is refused.
    auto digest = verify_file(file.get(), signed_by.signature, signed_by.key);
    if (!digest) return pass_on(std::move(digest));
    guard.keep();
    return VerifiedPackage(std::move(file), path, size, *digest, signed_by.signature,
                           signed_by.key);
}

// Checks a file that is already in place. It takes over the descriptor but creates nothing, so
// there is no guard and a refusal leaves the file at `path` as it is.
Result<VerifiedPackage> verify_package(const service::Release& release,
                                       const service::ServiceSettings& settings,
                                       std::string_view public_key_text, UniqueFd file,
                                       const std::filesystem::path& path) {
    auto signed_by = read_release_signature(release, settings, public_key_text);
    if (!signed_by) return pass_on(std::move(signed_by));
    auto digest = verify_file(file.get(), signed_by->signature, signed_by->key);
    if (!digest) return pass_on(std::move(digest));
    // The size comes from the verified descriptor, not from a fresh lookup of `path`, which could
    // name another file by now.
    struct stat seen {};
    if (::fstat(file.get(), &seen) != 0) return detail::io_failure("read", path.native(), errno);
    return VerifiedPackage(std::move(file), path, static_cast<std::uint64_t>(seen.st_size), *digest,
                           std::move(signed_by->signature), signed_by->key);
}

}  // namespace velto::updates
