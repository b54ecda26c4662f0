// Arbitrary bytes from the backend through the line reader and the message
// dispatch, with a recording sink. Besides the sanitizers, every run checks
// that the lines match a plain split of the input, that every accepted
// announcement is an acceptable backend address with its own origin, and
// that update requests come only from lines that ask for them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/dispatch.h"
#include "backend/line_reader.h"
#include "platform/url/url.h"
#include "platform/utf8.h"

namespace {

using namespace velto;

class RecordingSink final : public backend::ReaderSink {
public:
    void ready(backend::AcceptedReadyUrl url) override { accepted.push_back(std::move(url)); }
    void update_requested() override { ++update_requests; }

    std::vector<backend::AcceptedReadyUrl> accepted;
    std::size_t update_requests = 0;
};

// The lines a plain split gives: cut at line feeds, one carriage return
// before a line feed removed, a last line without line feed kept, and
// nothing from the first line that is not valid UTF-8 on.
std::vector<std::string> expected_lines(std::string_view stream) {
    std::vector<std::string> lines;
    while (!stream.empty()) {
        const auto end = stream.find('\n');
        std::string line(stream.substr(0, end));
        if (!velto::is_valid_utf8(line)) break;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        stream.remove_prefix(end + 1);
    }
    return lines;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "backend fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how many bytes each read delivers, so that lines
    // and characters fall across read boundaries in every way.
    const std::size_t chunk = 1 + data[0] % 97;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::size_t offset = 0;
    backend::LineReader reader([&](std::span<char> buffer) -> std::ptrdiff_t {
        const std::size_t count = std::min({chunk, buffer.size(), stream.size() - offset});
        std::memcpy(buffer.data(), stream.data() + offset, count);
        offset += count;
        return static_cast<std::ptrdiff_t>(count);
    });

    RecordingSink sink;
    const auto lines = expected_lines(stream);
    std::size_t index = 0;
    std::size_t action_lines = 0;
    while (const auto line = reader.next_line()) {
        if (index >= lines.size() || *line != lines[index])
            fault("the reader cut a different line");
        if (line->find("check_update") != std::string_view::npos) ++action_lines;
        if (line->find('\0') != std::string_view::npos) {
            const std::size_t before = sink.accepted.size() + sink.update_requests;
            backend::dispatch_line(*line, sink);
            if (sink.accepted.size() + sink.update_requests != before)
                fault("acted on a line with a NUL");
        } else {
            backend::dispatch_line(*line, sink);
        }
        ++index;
    }
    if (index != lines.size()) fault("the reader stopped early");
    reader.release();

    if (sink.update_requests > action_lines) fault("an update request without a check_update line");
    for (const auto& accepted : sink.accepted) {
        auto url = url::Url::parse(accepted.navigation);
        if (!url || url->scheme() != "http" || url->hostname() != "127.0.0.1" ||
            !url->port_number() || url->href() != accepted.navigation) {
            fault("accepted an address that is not the backend's");
        }
        if (url->origin_ascii() != accepted.origin) fault("the origin is not the address's");
    }
    return 0;
}
