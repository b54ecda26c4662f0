#include "updates/resumed_download.h"

#include <errno.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/download_reporter.h"
#include "updates/last_install.h"
#include "updates/service/content_range.h"

namespace velto::updates {
namespace {

using service::ResponseHead;
using service::UpdateServiceError;

// The validator that tells one file of the service from another: the
// strong or weak ETag, else the modification time.
std::string validator_of(const ResponseHead& head) {
    return head.etag.empty() ? head.last_modified : head.etag;
}

// Appends the body to the kept part, once the response's head has shown
// whether it continues the part or starts it again.
class PartSink final : public service::BodySink {
public:
    PartSink(KeptDownload& kept, std::uint64_t asked_from, std::uint64_t limit,
             std::uint64_t keep_free)
        : m_kept(kept),
          m_asked_from(asked_from),
          m_limit(limit),
          m_keep_free(keep_free),
          m_size(asked_from),
          m_total(kept.file() ? std::optional(kept.file()->total) : std::nullopt) {}

    [[nodiscard]] bool begin(const ResponseHead& head) noexcept override {
        if (head.status == 206) {
            if (continues(head)) return true;
            m_mismatched = true;
            return refuse(UpdateServiceError::Transport,
                          "the service answered with another range than the one asked for");
        }
        // Any other success is the whole file, from its first byte: the
        // service ignored the range or its file has changed.
        if (auto emptied = m_kept.restart(); !emptied) {
            m_worthless = true;
            m_refusal = emptied.error();
            return false;
        }
        m_size = 0;
        m_total = head.content_length;
        if (m_total && *m_total > m_limit) {
            m_worthless = true;
            return refuse(UpdatesError::Io,
                          "the package is larger than " + std::to_string(m_limit) + " bytes");
        }
        // Only a file the service names can be resumed; another part is
        // not worth keeping.
        const std::string validator = validator_of(head);
        std::optional<KeptFile> file;
        if (!validator.empty() && m_total) file = KeptFile{validator, *m_total};
        if (auto recorded = m_kept.record(file); !recorded) {
            m_worthless = true;
            m_refusal = recorded.error();
            return false;
        }
        return true;
    }

    [[nodiscard]] bool append(std::string_view bytes) noexcept override {
        if (m_total && bytes.size() > *m_total - m_size) {
            m_worthless = true;
            return refuse(UpdateServiceError::Transport, "the service sent more than it announced");
        }
        if (bytes.size() > m_limit - m_size) {
            m_worthless = true;
            return refuse(UpdatesError::Io,
                          "the package is larger than " + std::to_string(m_limit) + " bytes");
        }
        if (!has_room(m_kept.fd(), bytes.size(), m_keep_free)) {
            m_worthless = true;
            return refuse(UpdatesError::NoRoom, "the file system has no room for the package");
        }
        while (!bytes.empty()) {
            const ssize_t wrote =
                ::pwrite(m_kept.fd(), bytes.data(), bytes.size(), static_cast<off_t>(m_size));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                m_worthless = true;
                m_refusal = fail_errno(UpdatesError::Io, "cannot store the package", errno).error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
            m_size += static_cast<std::uint64_t>(wrote);
        }
        return true;
    }

    [[nodiscard]] Error refusal() const override { return m_refusal; }

    [[nodiscard]] std::uint64_t size() const { return m_size; }
    [[nodiscard]] std::optional<std::uint64_t> total() const { return m_total; }
    // The service answered a range that does not continue the part.
    [[nodiscard]] bool mismatched() const { return m_mismatched; }
    // The part cannot become the package.
    [[nodiscard]] bool worthless() const { return m_worthless; }

private:
    // Whether a partial answer is exactly the rest of the kept file.
    [[nodiscard]] bool continues(const ResponseHead& head) const {
        const auto& file = m_kept.file();
        if (m_asked_from == 0 || !file) return false;
        const auto range = service::parse_content_range(head.content_range);
        if (!range || range->first != m_asked_from || range->total != file->total ||
            range->last + 1 != file->total) {
            return false;
        }
        if (head.content_length && *head.content_length != file->total - m_asked_from) {
            return false;
        }
        return validator_of(head) == file->validator;
    }

    template <class Kind>
    bool refuse(Kind kind, std::string message) {
        m_refusal = make_error(kind, std::move(message));
        return false;
    }

    KeptDownload& m_kept;
    std::uint64_t m_asked_from;
    std::uint64_t m_limit;
    std::uint64_t m_keep_free;
    std::uint64_t m_size;
    std::optional<std::uint64_t> m_total;
    bool m_mismatched = false;
    bool m_worthless = false;
    Error m_refusal;
};

enum class Fetched { Complete, Mismatched };

// Brings the kept part to the whole package, asking only for what is
// missing when the part is the start of a file the service named.
Result<Fetched> fetch_rest(KeptDownload& kept, const service::Release& release,
                           const service::ServiceSettings& settings, std::uint64_t keep_free,
                           DownloadReporter& reporter) {
    const std::uint64_t from = kept.file() ? kept.size() : 0;
    const auto total = kept.file() ? std::optional(kept.file()->total) : std::nullopt;
    if (total && from == *total) {
        reporter.report(from, total);
        return Fetched::Complete;
    }
    reporter.report(from, total);
    if (reporter.stopped()) {
        return fail(UpdateServiceError::Transport, "the download was stopped before it began");
    }
    PartSink sink(kept, from, settings.request.max_package_bytes, keep_free);
    service::DownloadControl control;
    control.range_from = from;
    if (from > 0) control.if_range = kept.file()->validator;
    control.keep_going = [&] { return reporter.tick(sink.size(), sink.total()); };
    auto done = service::download(release, settings, sink, control);
    if (sink.mismatched()) {
        if (auto emptied = kept.restart(); !emptied) return pass_on(emptied);
        return Fetched::Mismatched;
    }
    if (!done) {
        if (sink.worthless() || !kept.file()) (void)kept.restart();
        return pass_on(std::move(done));
    }
    if (sink.total() && sink.size() != *sink.total()) {
        return fail(UpdateServiceError::Transport, "the package ended before its announced length");
    }
    reporter.report(sink.size(), sink.size());
    return Fetched::Complete;
}

// A copy that failed for want of room or a system call says nothing about
// the part, which stays; any other failure is the part's.
bool part_is_bad(const Error& error) {
    const auto kind = error.kind<UpdatesError>();
    return !(kind == UpdatesError::NoRoom || kind == UpdatesError::Io);
}

}  // namespace

KeptRelease kept_release(const service::Release& release) {
    return {release.version_text, std::string(release.download_url.href_without_fragment()),
            package_signature_id(release.signature).value_or(release.signature)};
}

Result<VerifiedPackage> download_resumed(const service::Release& release,
                                         const service::ServiceSettings& settings,
                                         std::string_view public_key_text,
                                         const std::filesystem::path& path,
                                         std::uint64_t keep_free_bytes) {
    auto signed_by = read_release_signature(release, settings, public_key_text);
    if (!signed_by) return pass_on(std::move(signed_by));
    auto kept = KeptDownload::open(settings.request.kept_download_dir, kept_release(release));
    if (!kept) {
        // The update need not wait for a folder that cannot keep anything.
        log::warning(log::k_updates, "the download cannot be kept: " + kept.error().message);
        service::ServiceSettings afresh = settings;
        afresh.request.kept_download_dir.clear();
        return download_verified(release, afresh, public_key_text, path, keep_free_bytes);
    }
    DownloadReporter reporter(settings.request);
    // A part that does not fit what the service says now is started again,
    // once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool resuming = kept->file() && kept->size() > 0;
        auto fetched = fetch_rest(*kept, release, settings, keep_free_bytes, reporter);
        if (!fetched) return pass_on(std::move(fetched));
        if (*fetched == Fetched::Mismatched) {
            log::info(log::k_updates, "the service did not continue the kept download");
            continue;
        }
        auto package = copy_verified(kept->fd(), path, *signed_by, keep_free_bytes);
        if (package || !part_is_bad(package.error())) return package;
        if (auto emptied = kept->restart(); !emptied) return pass_on(emptied);
        if (!resuming) return package;
        log::info(log::k_updates, "the resumed package did not verify: " + package.error().message +
                                      "; starting again");
    }
    return fail(UpdateServiceError::Transport, "the service did not give the whole package");
}

}  // namespace velto::updates
