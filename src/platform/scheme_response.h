// Content built into the program reaches the web view through the internal
// scheme. The shell owns the scheme's plumbing; what each request receives
// is decided by the program that assembles the shell, through an answer
// function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

struct SchemeResponse {
    int status = 0;
    // Sent in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;  // the value of the "Content-Type" header
    std::vector<std::uint8_t> body;
};

// Answers one request: `url` is the request's full URL, `window_origin` the
// origin of the window whose web view asked. Runs on task-runtime threads,
// several at once, and may still be running when the shell is gone: the
// shell keeps the function, and so whatever it captured, alive until every
// answer in flight has returned.
using SchemeAnswer =
    std::function<SchemeResponse(std::string_view url, std::string_view window_origin)>;

}  // namespace velto
