// Arbitrary bytes from the backend through the line reader and the message
// dispatch, with a recording window and a recording sender. Besides the
// sanitizers, every run checks that the lines match a plain split of the
// input and that whatever the window was asked to show is an acceptable
// backend address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/dispatch.h"
#include "backend/line_reader.h"
#include "backend/notices.h"
#include "platform/utf8.h"
#include "backend/wire.h"
#include "platform/url/url.h"

namespace {

using namespace velto;

class FakeWindow final : public WindowPort {
public:
    bool evaluate_script(std::string script) override {
        scripts.push_back(std::move(script));
        return true;
    }
    bool navigate(std::string url) override {
        navigations.push_back(std::move(url));
        return true;
    }
    bool request_focus() override { return true; }

    std::vector<std::string> scripts;
    std::vector<std::string> navigations;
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

    auto window = std::make_shared<FakeWindow>();
    std::vector<std::string> sent;
    std::size_t update_requests = 0;
    backend::ReaderTargets targets{
        std::make_shared<BackendOrigin>(),
        window,
        "start-time status",
        std::make_shared<backend::ReadyFlag>(false),
        [&](const nlohmann::ordered_json& value) { sent.push_back(backend::serialize_line(value)); },
        [&] { ++update_requests; },
    };

    const auto lines = expected_lines(stream);
    std::size_t index = 0;
    std::size_t action_lines = 0;
    while (const auto line = reader.next_line()) {
        if (index >= lines.size() || *line != lines[index]) fault("the reader cut a different line");
        if (line->find("check_update") != std::string_view::npos) ++action_lines;
        backend::dispatch_line(*line, targets);
        ++index;
    }
    if (index != lines.size()) fault("the reader stopped early");
    reader.release();

    const std::string status_line = backend::serialize_line(backend::status_message(false, "start-time status"));
    if (sent.size() != window->navigations.size()) fault("one status message per accepted ready URL");
    for (const auto& line : sent) {
        if (line != status_line) fault("a status message other than the start-time status");
    }
    if (update_requests > action_lines) fault("an update request without a check_update line");
    if (targets.ready->load() != !window->navigations.empty()) fault("the ready flag disagrees");
    if (!window->scripts.empty()) fault("dispatch evaluated a script");

    for (const auto& navigation : window->navigations) {
        auto url = url::Url::parse(navigation);
        if (!url || url->scheme() != "http" || url->hostname() != "127.0.0.1" || !url->port_number() ||
            url->href() != navigation) {
            fault("navigated to an address that is not the backend's");
        }
    }
    std::lock_guard lock(targets.origin->mutex);
    if (window->navigations.empty() != !targets.origin->text.has_value()) fault("origin without navigation");
    if (targets.origin->text &&
        url::Url::parse(window->navigations.back())->origin_ascii() != *targets.origin->text) {
        fault("the origin is not the last navigation's");
    }
    return 0;
}
