// The part of a package download that did not finish, kept for the next
// start in a folder of this user's alone, with what says which release it
// belongs to and which file of the service it is the start of. Nothing in
// it is trusted: a resumed package is verified whole, as a fresh one is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "updates/errors.h"

namespace velto::updates {

// Which release a part belongs to: the offer's version, package address and
// signature. Another offer is another release.
struct KeptRelease {
    std::string version;
    std::string url;
    std::string signature_id;
    bool operator==(const KeptRelease&) const = default;
};

// Which file of the service the part is the start of: the validator the
// service gave (its ETag, else its Last-Modified) and the whole length.
struct KeptFile {
    std::string validator;
    std::uint64_t total = 0;
    bool operator==(const KeptFile&) const = default;
};

class KeptDownload {
public:
    // Opens the part for `release` in `dir`, making the folder (mode 0700)
    // and the part (mode 0600) when missing. A folder or file that is a
    // link, not this user's, or not of its kind is refused with Io. A part
    // of another release is emptied.
    [[nodiscard]] static Result<KeptDownload> open(const std::filesystem::path& dir,
                                                   const KeptRelease& release);

    // Removes what `dir` keeps unless it belongs to `release` (with none,
    // whatever it keeps). Failures are logged.
    static void discard_unless(const std::filesystem::path& dir, const KeptRelease* release);

    [[nodiscard]] int fd() const { return m_part.get(); }
    // The bytes kept so far.
    [[nodiscard]] std::uint64_t size() const;
    // The file the part is the start of, when the service named one.
    [[nodiscard]] const std::optional<KeptFile>& file() const { return m_file; }

    // Records that the part is now the start of `file`, or of a file that
    // cannot be resumed (none).
    [[nodiscard]] Result<void> record(const std::optional<KeptFile>& file);
    // Empties the part, which starts again from the first byte.
    [[nodiscard]] Result<void> restart();

private:
    KeptDownload(UniqueFd dir, UniqueFd part, KeptRelease release)
        : m_dir(std::move(dir)), m_part(std::move(part)), m_release(std::move(release)) {}

    UniqueFd m_dir;
    UniqueFd m_part;
    KeptRelease m_release;
    std::optional<KeptFile> m_file;
};

}  // namespace velto::updates
