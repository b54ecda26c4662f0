// MD4 (RFC 1320), the strong block checksum of zsync control files. The
// OpenSSL 3 default provider no longer offers it, and the updater only
// compares it with what the control file claims: a collision wastes a
// download at worst, since the whole file is checked with SHA-1 and its
// signature afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velto::updates::delta {

using Md4Digest = std::array<std::uint8_t, 16>;

[[nodiscard]] Md4Digest md4(std::span<const std::uint8_t> bytes);

}  // namespace velto::updates::delta
