// The kinds of failure of the URL parser.
#pragma once

#include "platform/result.h"

namespace velto::url {

enum class UrlError {
    // The URL Standard's parser rejects the input (against the base, when
    // one is given), or the input is a URL whose serialization is longer
    // than this parser's offsets can address (4 GiB). The message names the
    // first rule it breaks; callers treat every such input alike.
    Invalid,
};

}  // namespace velto::url

template <>
struct velto::ErrorKindDomain<velto::url::UrlError> {
    static constexpr std::string_view name = "url";
};
