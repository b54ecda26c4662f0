// url-parse: reads JSON lines {"input": "...", "base": "..." or null} and
// writes one JSON line per input with the members `new URL(input, base)`
// exposes, or {"failure": true}. Lines that are not such objects get
// {"error": "..."}. Made for differential testing against other parsers.
#include <iostream>
#include <string>

#include "testdata.h"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        nlohmann::json answer;
        const auto request = velto::url::testing::parse_json(line);
        if (!request) {
            answer = {{"error", request.error().message}};
        } else if (!request->is_object() || !request->contains("input") ||
                   !(*request)["input"].is_string()) {
            answer = {{"error", "expected an object with a string \"input\""}};
        } else {
            const std::string input = (*request)["input"].get<std::string>();
            const auto base_member = request->find("base");
            if (base_member != request->end() && base_member->is_string()) {
                const std::string base = base_member->get<std::string>();
                answer = velto::url::testing::describe_parse(input, &base);
            } else {
                answer = velto::url::testing::describe_parse(input, nullptr);
            }
        }
        std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << std::endl;
    }
    return 0;
}
