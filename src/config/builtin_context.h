// The built-in context: configuration compiled into the program, produced
// once at start and read from any thread without locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.h"
#include "platform/result.h"
#include "platform/semver.h"

namespace velto::config {

// The scheme under which the web view loads content built into the program;
// the internal origin is this scheme with the host localhost.
inline constexpr std::string_view k_internal_scheme = "velto";
inline constexpr std::string_view k_internal_origin = "velto://localhost";

struct Configuration {
    std::string product_name;             // "Velto Studio"
    std::string version;                  // "0.3.6"
    std::string identifier;               // the application identifier, a build setting
    std::vector<std::string> icons;       // package icons, in order
    nlohmann::json plugins;               // exactly {"updater": {"endpoints": [], "pubkey": ""}}
};

struct PackageInfo {
    std::string name;                     // the product name
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;             // "velto-studio-desktop"
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;   // rows top to bottom, 4 bytes a pixel
};

struct BuiltinContext {
    Configuration config;
    PackageInfo package;
    WindowIcon window_icon;
    const AssetTable* assets = nullptr;
};

[[nodiscard]] Result<std::shared_ptr<const BuiltinContext>> make_builtin_context();

// Directories. Each reads the environment when called.
[[nodiscard]] Result<std::filesystem::path> application_data_dir(const Configuration& config);
[[nodiscard]] Result<std::filesystem::path> webview_data_dir(const Configuration& config);
[[nodiscard]] Result<std::filesystem::path> resource_dir(const PackageInfo& package);

}  // namespace velto::config
