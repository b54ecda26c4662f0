// A package download that goes on where an earlier one stopped. The bytes
// arrive into the part kept for the release (kept_download.h); an
// interrupted transfer leaves them there for the next start, which asks the
// service for the rest only while its file is still the same one. The
// complete part is then copied into the install's working directory and
// the copy verified whole, as download_verified verifies a fresh package.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "updates/kept_download.h"
#include "updates/package_download.h"

namespace velto::updates {

// What names the part of `release`.
[[nodiscard]] KeptRelease kept_release(const service::Release& release);

// As download_verified, resuming from and keeping to the settings'
// `kept_download_dir` (which must be set), reporting to their `progress`
// and ending once their `stop` is set.
// The part stays after a transfer that did not finish (stopped, cut short,
// stalled) when the service named its file; it is emptied when it turns out
// worthless (too large, no room, a signature that does not hold) and kept
// after success, until discarded once the release is installed.
[[nodiscard]] Result<VerifiedPackage> download_resumed(const service::Release& release,
                                                       const service::ServiceSettings& settings,
                                                       std::string_view public_key_text,
                                                       const std::filesystem::path& path,
                                                       std::uint64_t keep_free_bytes);

}  // namespace velto::updates
