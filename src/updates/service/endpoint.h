// Endpoint URL templates: the placeholders a service may put in its URL so
// that one address answers every version, system and package type.
#pragma once

#include <string>
#include <string_view>

#include "platform/semver.h"

namespace velto::updates::service {

struct TemplateValues {
    std::string_view current_version;  // already encoded, see encode_version
    std::string_view target;
    std::string_view arch;
    std::string_view bundle_type;
};

// The version text with control characters, "+", DEL and every non-ASCII
// byte percent-encoded: "0.3.6+1" becomes "0.3.6%2B1". A "+" left alone
// would read as a space in a query.
[[nodiscard]] std::string encode_version(std::string_view version);

// Replaces every occurrence of each placeholder, first in its
// percent-encoded form ("%7B%7Btarget%7D%7D"), then in its plain form
// ("{{target}}"): a URL parser encodes braces in a path but not in a query,
// so a template may hold either.
[[nodiscard]] std::string expand_endpoint(std::string_view endpoint, const TemplateValues& values);

}  // namespace velto::updates::service
