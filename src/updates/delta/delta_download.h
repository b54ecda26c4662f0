// The package as a delta: when the installed program is an AppImage and the
// service publishes a zsync control file beside the new one, only the
// blocks the installed file lacks are fetched, with HTTP range requests
// under the same HTTPS rules as the whole package. The assembled file must
// have the control file's SHA-1 and then passes the very signature check a
// full download passes; on any failure the whole package is downloaded
// instead, in the same run and within the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"
#include "updates/install.h"
#include "updates/package_download.h"
#include "updates/service/client.h"
#include "updates/service/settings.h"

namespace velto::updates::delta {

// Requests for the missing pieces of one package at most.
inline constexpr std::size_t k_max_range_requests = 32;

// Assembles the package of `release` at the new file `path` from the file
// `seed` and the pieces the seed lacks, then verifies it as
// `download_verified` does. A control file or range answer that does not
// hold is DeltaSource; the file is removed again on every failure.
[[nodiscard]] Result<VerifiedPackage> download_delta(const service::Release& release,
                                                     const service::ServiceSettings& settings,
                                                     std::string_view public_key_text,
                                                     const std::filesystem::path& seed,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t keep_free_bytes);

// The download step of an update run: the delta when `target` is an AppImage
// and so is the offered package; otherwise, or when the delta fails,
// `full_download`, which fetches the whole package.
[[nodiscard]] Result<VerifiedPackage> delta_or_full(
    const service::Release& release, const service::ServiceSettings& settings,
    const InstallTarget& target, const std::filesystem::path& path, std::uint64_t keep_free_bytes,
    const std::function<Result<VerifiedPackage>()>& full_download);

}  // namespace velto::updates::delta
