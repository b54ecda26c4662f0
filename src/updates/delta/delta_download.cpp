/*
 * Rebuilds a new package from blocks the installed program already holds plus byte ranges fetched
 * over HTTP. `download_delta` runs the steps in a fixed order: the control file gives the block
 * table, the seed is matched against it, matching blocks are copied to their places in a new file,
 * and range requests fill the gaps. Both kinds of piece are written through one descriptor, and
 * the finished file is hashed before it goes to `verify_package`. Failures travel up as `Result`
 * values, and `delta_or_full` answers a failed attempt by calling `full_download`.
 */
#include "updates/delta/delta_download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/ascii.h"
#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/delta/block_match.h"
#include "updates/delta/range_plan.h"
#include "updates/delta/zsync_control.h"
#include "updates/download_reporter.h"
#include "updates/file_guard.h"
#include "updates/install_files.h"
#include "updates/service/http_get.h"
#include "updates/tree_copy.h"

namespace velto::updates::delta {
namespace {

constexpr std::size_t k_read_chunk = std::size_t{1} << 20;
constexpr std::string_view k_octet_stream = "application/octet-stream";

Unexpected<Error> refused(const std::string& what) {
    return fail(UpdatesError::DeltaSource, what);
}

service::GetRequest request_for(const service::RequestSettings& settings) {
    service::GetRequest request;
    request.accept = k_octet_stream;
    // A timeout given in the settings wins; the default applies only when there is none.
    request.timeout = settings.timeout.value_or(settings.default_download_timeout);
    return request;
}

Result<ControlFile> fetch_control(const url::Url& address,
                                  const service::ServiceSettings& settings) {
    service::TextSink body(k_max_control_bytes);
    const service::GetOutcome outcome =
        service::http_get(address, request_for(settings.request), settings, body);
    if (outcome.failure) return fail(*outcome.failure, "the control file");
    // Only a plain 200 is parsed, so an error page never reaches the parser.
    if (outcome.status != 200) return refused("the control file is not served");
    return parse_control_file(body.text(), settings.request.max_package_bytes);
}

// Where the pieces come from: the control file's address, which may be
// relative to the control file, under the same transport rule.
Result<url::Url> source_of(const ControlFile& control, const url::Url& control_url,
                           const service::Release& release,
                           const service::ServiceSettings& settings) {
    if (!control.url) return release.download_url;
    // With `control_url` as the base, a bare file name resolves to a sibling of the control file.
    // An absolute address may lead to another host, which is why the transport rule is applied
    // again to the result.
    auto resolved = url::Url::parse(*control.url, &control_url);
    if (!resolved) return refused("the control file names an address that is not a URL");
    if (!service::transport_allowed(*resolved, settings.updater) || resolved->has_credentials()) {
        return refused("the control file names an address without `https`");
    }
    return *resolved;
}

// Reads the seed once from start to end in pieces of 1 MiB. The result has one entry for each
// block of the new file: an offset in the seed, or `k_not_found`.
Result<std::vector<std::uint64_t>> match_seed(const ControlFile& control, int seed) {
    BlockMatcher matcher(control);
    std::vector<std::uint8_t> chunk(k_read_chunk);
    for (;;) {
        const ssize_t got = ::read(seed, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno(UpdatesError::Io, "cannot read the installed program", errno);
        }
        if (got == 0) break;
        matcher.feed({chunk.data(), static_cast<std::size_t>(got)});
    }
    // `feed` holds back the last offsets while it waits for more bytes, so without this call a
    // block at the very end of the seed would be missed.
    matcher.finish();
    return matcher.found();
}

Result<void> copy_found(const ControlFile& control, const std::vector<std::uint64_t>& found,
                        int seed, int out) {
    std::vector<std::uint8_t> block(control.block_size);
    for (std::size_t index = 0; index < found.size(); ++index) {
        if (found[index] == k_not_found) continue;
        const std::uint32_t length = control.block_length(index);
        const std::span<std::uint8_t> bytes(block.data(), length);
        std::size_t done = 0;
        while (done < length) {
            // `pread` takes its own offset, so it does not matter that `match_seed` has left the
            // descriptor at the end of the file. A read of zero bytes inside a matched block means
            // that the file has become shorter since then.
            const ssize_t got = ::pread(seed, bytes.data() + done, length - done,
                                        static_cast<off_t>(found[index] + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail_errno(UpdatesError::Io, "cannot read the program", errno);
            if (got == 0) return fail(UpdatesError::Io, "the installed program shrank");
            done += static_cast<std::size_t>(got);
        }
        // The index gives the place in the new file, `found[index]` the place in the seed. With
        // blocks of 4096 bytes, block 3 found at seed offset 5000 is read from 5000 and written at
        // 12288.
        const off_t at = static_cast<off_t>(static_cast<std::uint64_t>(index) * control.block_size);
        if (::lseek(out, at, SEEK_SET) != at) {
            return fail_errno(UpdatesError::Io, "cannot seek in the package", errno);
        }
        if (auto written = detail::write_all(out, bytes); !written) {
            return fail(written.error(), "cannot store the package");
        }
    }
    return {};
}

// Writes one range answer into its place, refusing a byte more than asked.
class RangeSink final : public service::BodySink {
public:
    RangeSink(int fd, ByteRange range) : m_fd(fd), m_range(range) {}
    [[nodiscard]] bool append(std::string_view bytes) noexcept override {
        // `m_received` never exceeds the length, so the subtraction cannot wrap. With a length of
        // 8192 and 8000 bytes received, a piece of 192 bytes is taken and one of 193 is refused
        // before any of it is written.
        if (bytes.size() > m_range.length - m_received) {
            m_refusal = make_error(UpdatesError::DeltaSource, "a range answer is too long");
            return false;
        }
        const off_t at = static_cast<off_t>(m_range.start + m_received);
        // Writing goes on from the descriptor's current position, which an earlier block or range
        // has left elsewhere.
        if (::lseek(m_fd, at, SEEK_SET) != at) {
            m_refusal = make_error(UpdatesError::Io, "cannot seek in the package");
            return false;
        }
        const std::span<const std::uint8_t> piece(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (auto written = detail::write_all(m_fd, piece); !written) {
            m_refusal = written.error();
            return false;
        }
        // Counted only after the write has succeeded, because both `complete` and the progress
        // figures rest on this number.
        m_received += bytes.size();
        return true;
    }
    [[nodiscard]] Error refusal() const override { return m_refusal; }
    [[nodiscard]] bool complete() const { return m_received == m_range.length; }
    [[nodiscard]] std::uint64_t received() const { return m_received; }

private:
    int m_fd;
    ByteRange m_range;
    std::uint64_t m_received = 0;
    Error m_refusal;
};

// Fetches one range; `before` bytes of `total` to fetch came earlier.
Result<void> fetch_range(const url::Url& source, ByteRange range,
                         const service::ServiceSettings& settings, int out,
                         DownloadReporter& reporter, std::uint64_t before, std::uint64_t total) {
    RangeSink sink(out, range);
    service::GetRequest request = request_for(settings.request);
    request.range_from = range.start;
    // HTTP ranges include their last byte: a start of 4096 and a length of 8192 ask for bytes 4096
    // to 12287.
    request.range_last = range.start + range.length - 1;
    // The callback refers to the local `sink`, so it must not be used after this function returns.
    // Adding `before` makes the progress run on across the ranges instead of starting again with
    // each one.
    request.keep_going = [&] { return reporter.tick(before + sink.received(), total); };
    const service::GetOutcome outcome = service::http_get(source, request, settings, sink);
    // A whole file in answer to a range (200) is a service without ranges:
    // its first piece is refused as too long and the full download follows.
    if (outcome.failure) return fail(*outcome.failure, "a range request");
    if (outcome.status != 206) return refused("a range request was not answered with 206");
    // The sink refuses surplus bytes as they arrive, but a short answer shows only once the
    // transfer has ended.
    if (!sink.complete()) return refused("a range answer is too short");
    return {};
}

// Reads the file back instead of hashing while writing: the copied blocks go in first and the
// fetched ranges afterwards, so the bytes are not written in file order.
Result<void> check_sha1(const ControlFile& control, int fd) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
        return fail(UpdatesError::Io, "cannot compute SHA-1");
    }
    std::vector<std::uint8_t> chunk(k_read_chunk);
    std::uint64_t offset = 0;
    while (offset < control.length) {
        // The last read is cut to what remains. A length of 2,500,000 takes two reads of 1,048,576
        // bytes and one of 402,848, if none of them comes back short.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk.size(), control.length - offset));
        const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail_errno(UpdatesError::Io, "cannot read the package", errno);
        if (got == 0) return refused("the assembled package is short");
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // The buffer has room for the largest digest, so the size is checked first; the comparison
    // below looks only at as many bytes as the control file's sum has.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 ||
        size != control.sha1.size()) {
        return fail(UpdatesError::Io, "cannot compute SHA-1");
    }
    if (!std::equal(control.sha1.begin(), control.sha1.end(), digest.begin())) {
        return refused("the assembled package does not have the control file's SHA-1");
    }
    return {};
}

// Only the path's side is lowered, so `k_suffix` must stay in lower case. `Foo.AppImage` and
// `foo.APPIMAGE` both pass. The length test comes first because the subtraction after it would
// wrap on a shorter path.
bool is_appimage_name(std::string_view path) {
    constexpr std::string_view k_suffix = ".appimage";
    if (path.size() < k_suffix.size()) return false;
    const std::string_view tail = path.substr(path.size() - k_suffix.size());
    return std::equal(tail.begin(), tail.end(), k_suffix.begin(),
                      [](char a, char b) { return ascii::to_lower(a) == b; });
}

}  // namespace

Result<VerifiedPackage> download_delta(const service::Release& release,
                                       const service::ServiceSettings& settings,
                                       std::string_view public_key_text,
                                       const std::filesystem::path& seed,
                                       const std::filesystem::path& path,
                                       std::uint64_t keep_free_bytes) {
    const url::Url& package_url = release.download_url;
    if (!service::transport_allowed(package_url, settings.updater)) {
        return refused("the package is not offered over `https`");
    }
    // The suffix is appended to the address as text: `app.AppImage` becomes `app.AppImage.zsync`.
    // Behind a query it would end up in the query instead of the path; a fragment is left off
    // below for the same reason.
    if (package_url.has_query()) return refused("the package address has a query");
    auto control_url = url::Url::parse(std::string(package_url.href_without_fragment()) + ".zsync");
    if (!control_url) return refused("the package address has no control file beside it");
    auto control = fetch_control(*control_url, settings);
    if (!control) return pass_on(std::move(control));
    auto source = source_of(*control, *control_url, release, settings);
    if (!source) return pass_on(std::move(source));

    // One descriptor serves both matching and copying, so the offsets found still belong to the
    // same open file if the path is replaced in between.
    const UniqueFd seed_file(::open(seed.c_str(), O_RDONLY | O_CLOEXEC));
    if (!seed_file.valid()) return detail::io_failure("open", seed.native(), errno);
    auto found = match_seed(*control, seed_file.get());
    if (!found) return pass_on(std::move(found));

    // `O_EXCL` makes the call fail if the path exists, and read access is needed for the SHA-1
    // pass. The guard is set up only after a successful open; any earlier, it could remove a file
    // that this call did not create.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return detail::io_failure("create", path.native(), errno);
    FileGuard guard(path);
    // Asked before the file is sized, because `ftruncate` can succeed without reserving any blocks
    // and a full disk would then show only in the later writes.
    if (!has_room(file.get(), control->length, keep_free_bytes)) {
        return fail(UpdatesError::NoRoom, "the file system has no room for the package");
    }
    if (::ftruncate(file.get(), static_cast<off_t>(control->length)) != 0) {
        return detail::io_failure("size", path.native(), errno);
    }
    if (auto copied = copy_found(*control, *found, seed_file.get(), file.get()); !copied) {
        return pass_on(copied);
    }
    const std::vector<ByteRange> ranges = missing_ranges(*control, *found, k_max_range_requests);
    // The total must be known before the first request so that the progress has a fixed end. With
    // no range missing it stays 0, the loop below does nothing, and the SHA-1 is still checked.
    std::uint64_t to_fetch = 0;
    for (const ByteRange& range : ranges) to_fetch += range.length;
    // The start page shows the pieces' progress as the download's: they
    // are what this download brings.
    DownloadReporter reporter(settings.request);
    reporter.report(0, to_fetch);
    std::uint64_t fetched = 0;
    for (const ByteRange& range : ranges) {
        if (reporter.stopped()) return refused("the download was stopped");
        if (auto piece =
                fetch_range(*source, range, settings, file.get(), reporter, fetched, to_fetch);
            !piece) {
            return pass_on(piece);
        }
        // `fetch_range` succeeds only when the range is complete, so its whole length can be
        // added.
        fetched += range.length;
    }
    reporter.report(fetched, to_fetch);
    if (auto sum = check_sha1(*control, file.get()); !sum) return pass_on(sum);
    if (::fsync(file.get()) != 0) return detail::io_failure("flush", path.native(), errno);

    // The SHA-1 shows only that the pieces agree with the control file; whether the package is
    // accepted is decided here. The descriptor moves into the call, so `file` must not be used
    // afterwards.
    auto verified = verify_package(release, settings, public_key_text, std::move(file), path);
    if (!verified) return pass_on(std::move(verified));
    // Every early return since the guard was set up removes the unfinished file, so this has to
    // stay behind the last step that can fail.
    guard.keep();
    log::info(log::k_updates, "assembled the package from the installed program and " +
                                  std::to_string(fetched) + " fetched bytes of " +
                                  std::to_string(control->length));
    return verified;
}

Result<VerifiedPackage> delta_or_full(
    const service::Release& release, const service::ServiceSettings& settings,
    const InstallTarget& target, const std::filesystem::path& path, std::uint64_t keep_free_bytes,
    const std::function<Result<VerifiedPackage>()>& full_download) {
    // The installed program serves as the seed, so an empty path rules the delta out before any
    // request is made.
    if (target.type == PackageType::AppImage && !target.program.empty() &&
        is_appimage_name(release.download_url.pathname_view())) {
        auto delta = download_delta(release, settings, settings.updater.pubkey, target.program,
                                    path, keep_free_bytes);
        if (delta) return delta;
        // A file that `download_delta` created is already gone by now, so `full_download` does not
        // meet a half-built package at `path`.
        log::info(log::k_updates,
                  "no delta update (" + delta.error().message + "); downloading the package");
    }
    return full_download();
}

}  // namespace velto::updates::delta
