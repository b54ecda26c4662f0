// Answers requests of the internal scheme from the asset table. Pure and
// thread-safe: the window layer calls it from the task runtime and hands
// the answer to the web view.
#pragma once

#include <string_view>

#include "config/asset_table.h"
#include "platform/scheme_response.h"

namespace velto::config {

// `request_url` is the full URL of the request; `window_origin` is the
// origin of the URL the window was created with ("velto://localhost" for the
// start page). Query and fragment are ignored, and every path falls back on
// the start page, so a missing asset is answered with 500 only when the
// table holds no "index.html". The answer's headers are, in order,
// "Access-Control-Allow-Origin" and "Content-Type".
[[nodiscard]] SchemeResponse answer_internal_request(std::string_view request_url,
                                                     std::string_view window_origin,
                                                     const AssetTable& assets);

}  // namespace velto::config
