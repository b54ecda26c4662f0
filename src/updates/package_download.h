// An update package on its way from the service to the installer. It is
// written to a file in the install's working directory as it arrives, never
// held whole in memory, hashed on the way and verified before anybody reads
// it: a hostile service can make the shell store at most the size limit, and
// never more than the file system can spare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "updates/errors.h"
#include "updates/minisign.h"
#include "updates/service/client.h"
#include "updates/service/settings.h"

namespace velto::updates {

// Room left on a file system after anything the updater writes there: the
// downloaded package, an unpacked program, a backup. Below it the user's
// next save could fail.
inline constexpr std::uint64_t k_default_keep_free_bytes = std::uint64_t{64} << 20;

// A package whose signature holds, in a file that only this process holds
// open for reading.
class VerifiedPackage {
public:
    VerifiedPackage(UniqueFd fd, std::filesystem::path path, std::uint64_t size,
                    const minisign::MessageHash& digest, minisign::Signature signature,
                    const minisign::PublicKey& key)
        : m_fd(std::move(fd)),
          m_path(std::move(path)),
          m_size(size),
          m_digest(digest),
          m_signature(std::move(signature)),
          m_key(key) {}

    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    // The BLAKE2b-512 hash of the bytes, which tells one package from another.
    [[nodiscard]] const minisign::MessageHash& digest() const { return m_digest; }
    // What the bytes were verified with, for a copy that is checked again.
    [[nodiscard]] const minisign::Signature& signature() const { return m_signature; }
    [[nodiscard]] const minisign::PublicKey& key() const { return m_key; }

private:
    UniqueFd m_fd;
    std::filesystem::path m_path;
    std::uint64_t m_size = 0;
    minisign::MessageHash m_digest{};
    minisign::Signature m_signature;
    minisign::PublicKey m_key;
};

// Downloads the package of `release` into the new file `path` (which must
// not exist), then checks its signature with `public_key_text` (the base64
// of a minisign public key file). A pre-hashed signature is checked against
// the hash taken while the bytes arrived; a legacy one, which covers the
// bytes themselves, against the file mapped read-only. The signature's
// trusted comment must name the release's version ("version:X"): one that
// names another is Signature, and so is one that names none, unless the
// updater settings accept unversioned signatures. A package larger than the
// settings allow is Io, one the file system has no room for NoRoom; the
// signature's refusals keep their kinds.
// The file is removed again on every failure. With a `kept_download_dir` in
// the request settings the download resumes and keeps its part instead
// (resumed_download.h).
[[nodiscard]] Result<VerifiedPackage> download_verified(const service::Release& release,
                                                        const service::ServiceSettings& settings,
                                                        std::string_view public_key_text,
                                                        const std::filesystem::path& path,
                                                        std::uint64_t keep_free_bytes);

// Checks a package that reached `path` by another way than
// `download_verified` (a delta assembled from the installed program and
// fetched pieces) exactly as a download is checked: the same key, the same
// signature with the same version binding, over every byte of the file.
[[nodiscard]] Result<VerifiedPackage> verify_package(const service::Release& release,
                                                     const service::ServiceSettings& settings,
                                                     std::string_view public_key_text,
                                                     UniqueFd file,
                                                     const std::filesystem::path& path);

// The release's signature and the configured key, read and checked before
// any transfer: the signature must name the release's version as
// download_verified says.
struct ReleaseSignature {
    minisign::Signature signature;
    minisign::PublicKey key;
};
[[nodiscard]] Result<ReleaseSignature> read_release_signature(
    const service::Release& release, const service::ServiceSettings& settings,
    std::string_view public_key_text);

// Copies the complete package in the open file `source` into the new file
// `path` (which must not exist) and verifies the copy whole: what is
// installed is exactly what was verified, whoever can still write the
// source. Keeps `keep_free` bytes free; the copy is removed on failure.
[[nodiscard]] Result<VerifiedPackage> copy_verified(int source, const std::filesystem::path& path,
                                                    const ReleaseSignature& signed_by,
                                                    std::uint64_t keep_free_bytes);

// Hashes and verifies the whole of an open file against `signature`: the
// check for bytes that nobody can change any more, such as a sealed copy.
// Gives the file's BLAKE2b-512 hash.
[[nodiscard]] Result<minisign::MessageHash> verify_file(int fd,
                                                        const minisign::Signature& signature,
                                                        const minisign::PublicKey& key);

// Whether the file system holding `fd` keeps `keep_free` bytes free after
// `more` bytes are written to it.
[[nodiscard]] bool has_room(int fd, std::uint64_t more, std::uint64_t keep_free);

}  // namespace velto::updates
