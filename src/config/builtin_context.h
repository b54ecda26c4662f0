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
    std::string product_name;        // "Velto Studio"
    std::string version;             // the project version set by the build
    std::string identifier;          // the application identifier, a build setting
    std::vector<std::string> icons;  // package icons, in order
    nlohmann::json plugins;          // exactly {"updater": {"endpoints": [], "pubkey": ""}}
};

struct PackageInfo {
    std::string name;  // the product name
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;  // "velto-studio-desktop"
    // Where the resources are below the installation prefix, a build
    // setting: "lib/Velto Studio".
    std::filesystem::path resource_subdir;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct BuiltinContext {
    Configuration config;
    PackageInfo package;
    WindowIcon window_icon;
    const AssetTable* assets = nullptr;
};

[[nodiscard]] Result<std::shared_ptr<const BuiltinContext>> make_builtin_context();

// The configuration values alone, as make_builtin_context() fills them in.
[[nodiscard]] Configuration builtin_configuration();

// Directories. Each reads the environment when called.
//
// The application data directory is the data home joined with the
// identifier: $XDG_DATA_HOME when it holds an absolute path, otherwise
// .local/share in the home directory. The home directory is $HOME when it
// holds an absolute path, otherwise the user's entry in the user database
// (velto::home_directory). Without either the data directory fails with
// ConfigError::NoDataHome. The web view keeps its data in the same directory.
[[nodiscard]] Result<std::filesystem::path> application_data_dir(const Configuration& config);
[[nodiscard]] Result<std::filesystem::path> webview_data_dir(const Configuration& config);

// The installed resources, by the rule of config/resource_dir.h with the
// package's resource_subdir. Fails with PlatformError::Io when the running
// executable's path cannot be read, and with ConfigError::NoResourceDir
// when the answer is too long a path.
[[nodiscard]] Result<std::filesystem::path> resource_dir(const PackageInfo& package);
// The same for a given executable path instead of the running one.
[[nodiscard]] Result<std::filesystem::path> resource_dir(const PackageInfo& package,
                                                         const std::filesystem::path& executable);

}  // namespace velto::config
