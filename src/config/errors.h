// The kinds of failure of the built-in configuration.
#pragma once

#include "platform/result.h"

namespace velto::config {

enum class ConfigError {
    // Neither XDG_DATA_HOME nor the home directory gives a data home, so the
    // application has nowhere to keep its data.
    NoDataHome,
    // The resource directory's path is longer than a path may be.
    NoResourceDir,
};

}  // namespace velto::config

template <>
struct velto::ErrorKindDomain<velto::config::ConfigError> {
    static constexpr std::string_view name = "config";
};
