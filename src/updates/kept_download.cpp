/*
 * Keeps an unfinished package and a small JSON record side by side in one private directory, and
 * decides whether the bytes can be continued. KeptDownload::open checks the directory and the
 * part, then compares the record with the wanted release; unless both fit, it empties the part and
 * writes a record that names no file. Once the directory is open, the files in it are reached by
 * fixed names relative to its descriptor, so a path replaced later does not redirect them. A part
 * is resumable only after record has stored a validator and a total for it.
 */
#include "updates/kept_download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include <nlohmann/json.hpp>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/install_files.h"

namespace velto::updates {
namespace {

constexpr const char* k_part_name = "package.part";
constexpr const char* k_record_name = "package.json";
// A new record is built under this name and then renamed over the real one, so a reader never
// meets a half-written record.
constexpr const char* k_record_draft_name = "package.json.new";
constexpr std::size_t k_max_record_size = 16 * 1024;

Error refusal(const std::filesystem::path& path, const char* why) {
    return make_error(UpdatesError::Io, path.native() + " " + why);
}

// The folder, only when it is a real folder of this user's; a folder that
// others could read is narrowed to its owner.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir, bool make) {
    // An error from the parent directories is dropped because mkdir then fails and reports it.
    // EEXIST passes here: the checks on the opened descriptor decide whether what already stands
    // there is acceptable.
    if (make) {
        std::error_code ignored;
        std::filesystem::create_directories(dir.parent_path(), ignored);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail_errno(UpdatesError::Io, "cannot make " + dir.native(), errno);
        }
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(UpdatesError::Io, "cannot open " + dir.native(), errno);
    struct stat seen {};
    if (::fstat(fd.get(), &seen) != 0) {
        return fail_errno(UpdatesError::Io, "cannot look at " + dir.native(), errno);
    }
    if (seen.st_uid != ::geteuid()) return Unexpected(refusal(dir, "is not this user's"));
    // The mask picks the group and other bits: 0755 & 077 is 055, so the mode becomes 0700, while
    // 0700 gives 0 and needs no call. Ownership was checked just before, so only this user's
    // directory is changed.
    if ((seen.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
        return fail_errno(UpdatesError::Io, "cannot make " + dir.native() + " private", errno);
    }
    return fd;
}

// A regular file of this user's with no other name.
Result<void> check_own_file(int fd, const std::filesystem::path& path) {
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
        return fail_errno(UpdatesError::Io, "cannot look at " + path.native(), errno);
    }
    if (!S_ISREG(seen.st_mode)) {
        return fail(UpdatesError::Io, path.native() + " is not a regular file");
    }
    // A second hard link would let truncating or writing the part change a file that is also
    // reachable under another name.
    if (seen.st_uid != ::geteuid() || seen.st_nlink != 1) {
        return Unexpected(refusal(path, "is not this updater's own file"));
    }
    return {};
}

// A record without a file still says which release the part belongs to, but not how to resume it.
struct Record {
    KeptRelease release;
    std::optional<KeptFile> file;
};

std::optional<Record> read_record(int dir) {
    // O_NONBLOCK keeps the open from waiting on a FIFO placed under this name; check_own_file then
    // turns it away.
    UniqueFd fd(::openat(dir, k_record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !check_own_file(fd.get(), k_record_name)) return std::nullopt;
    // The extra byte tells a full record from an oversized one: 16384 bytes leave used at the
    // limit and pass, while a longer file brings it to 16385 and is refused.
    std::string text(k_max_record_size + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        // A read error ends the loop just as end of file does; an object cut short by it does not
        // parse and counts as no record.
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > k_max_record_size) return std::nullopt;
    text.resize(used);
    // With exceptions turned off, malformed text gives a discarded value, which is not an object.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = document.find(key);
        if (found == document.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto version = text_of("version");
    auto url = text_of("url");
    auto signature = text_of("signature");
    if (!version || !url || !signature) return std::nullopt;
    Record record{{std::move(*version), std::move(*url), std::move(*signature)}, std::nullopt};
    auto validator = text_of("validator");
    const auto total = document.find("total");
    // An empty validator or a negative, fractional or missing total leaves the file unset without
    // rejecting the record. open then restarts the part, while discard_unless still recognises the
    // release.
    if (validator && !validator->empty() && total != document.end() &&
        total->is_number_unsigned()) {
        record.file = KeptFile{std::move(*validator), total->get<std::uint64_t>()};
    }
    return record;
}

Result<void> write_record(int dir, const Record& record) {
    nlohmann::json document = {{"version", record.release.version},
                               {"url", record.release.url},
                               {"signature", record.release.signature_id}};
    if (record.file) {
        document["validator"] = record.file->validator;
        document["total"] = record.file->total;
    }
    const std::string text = document.dump() + "\n";
    ::unlinkat(dir, k_record_draft_name, 0);
    // O_EXCL insists on creating the file, which is why a draft left by an interrupted run is
    // unlinked first.
    UniqueFd fd(::openat(dir, k_record_draft_name,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail_errno(UpdatesError::Io, "cannot write the download record", errno);
    auto written = detail::write_all(
        fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The flush comes before the rename, so the record's name is not given to contents that have
    // yet to reach the disk.
    if (written && ::fsync(fd.get()) != 0) {
        written = fail_errno(UpdatesError::Io, "cannot flush the download record", errno);
    }
    if (written) written = detail::close_written(fd.release());
    if (written && ::renameat(dir, k_record_draft_name, dir, k_record_name) != 0) {
        written = fail_errno(UpdatesError::Io, "cannot write the download record", errno);
    }
    // Only the draft is removed on failure; the previous record stays in place.
    if (!written) ::unlinkat(dir, k_record_draft_name, 0);
    return written;
}

}  // namespace

Result<KeptDownload> KeptDownload::open(const std::filesystem::path& dir,
                                        const KeptRelease& release) {
    auto folder = open_private_dir(dir, true);
    if (!folder) return pass_on(std::move(folder));
    // There is no O_TRUNC here, since bytes from an earlier start must survive until the record
    // has been compared.
    UniqueFd part(::openat(folder->get(), k_part_name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!part.valid()) return fail_errno(UpdatesError::Io, "cannot open the kept download", errno);
    if (auto own = check_own_file(part.get(), dir / k_part_name); !own) {
        return pass_on(own);
    }
    KeptDownload kept(std::move(*folder), std::move(part), release);
    const auto record = read_record(kept.m_dir.get());
    // A part may be as long as the total but not longer: with a total of 1000, 1000 bytes are kept
    // and 1001 cause a restart.
    if (record && record->release == release && record->file &&
        kept.size() <= record->file->total) {
        kept.m_file = record->file;
        return kept;
    }
    if (auto emptied = kept.restart(); !emptied) return pass_on(emptied);
    return kept;
}

// The folder is opened without being made, so a missing one simply means there is nothing to
// discard. Only the release is compared: a part without a validator is kept too.
void KeptDownload::discard_unless(const std::filesystem::path& dir, const KeptRelease* release) {
    auto folder = open_private_dir(dir, false);
    if (!folder) return;
    if (release) {
        const auto record = read_record(folder->get());
        if (record && record->release == *release) return;
    }
    for (const char* name : {k_part_name, k_record_name}) {
        if (::unlinkat(folder->get(), name, 0) != 0 && errno != ENOENT) {
            log::warning(log::k_updates, "cannot remove the kept download: " + errno_text(errno));
        }
    }
}

// Asks the file each time, because callers write through fd() without telling this object. A
// failed fstat counts as no bytes.
std::uint64_t KeptDownload::size() const {
    struct stat seen {};
    if (::fstat(m_part.get(), &seen) != 0) return 0;
    return static_cast<std::uint64_t>(seen.st_size);
}

// m_file changes only once the record is on disk, so after a failure file() still returns the
// earlier value.
Result<void> KeptDownload::record(const std::optional<KeptFile>& file) {
    if (auto written = write_record(m_dir.get(), {m_release, file}); !written) return written;
    m_file = file;
    return {};
}

Result<void> KeptDownload::restart() {
    // If the run ends between emptying and recording, the old record describes an empty part,
    // which is still a correct start of its file. ftruncate does not move the descriptor's offset.
    if (::ftruncate(m_part.get(), 0) != 0) {
        return fail_errno(UpdatesError::Io, "cannot empty the kept download", errno);
    }
    return record(std::nullopt);
}

}  // namespace velto::updates
