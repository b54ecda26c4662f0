// Data that the build generates from the source tree: the asset table's
// entries from the web-content directory and the default window icon from
// icons/32x32.png.
#pragma once

#include <span>

#include "config/builtin_context.h"

namespace velto::config::generated {

[[nodiscard]] std::span<const AssetEntry> asset_entries();
[[nodiscard]] WindowIcon window_icon();

}  // namespace velto::config::generated
