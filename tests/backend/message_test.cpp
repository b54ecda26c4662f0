#include "backend/message.h"

#include <string>

#include <gtest/gtest.h>

namespace velto::backend {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// An object holding a ready URL and a value nested `levels` deep in all.
std::string ready_with_nesting(std::size_t levels) {
    return R"({"ready":"u","deep":)" + nested_arrays(levels - 1) + "}";
}

struct MessageCase {
    std::string line;
    MessageKind kind;
    std::string ready_url = {};
};

TEST(ParseMessage, ReadsOnlyOneObjectWithReadyBeforeAction) {
    const MessageCase cases[] = {
        {R"({"ready":"http://127.0.0.1:8765"})", MessageKind::Ready, "http://127.0.0.1:8765"},
        {" \t{\"ready\" : \"u\"}\r \t", MessageKind::Ready, "u"},
        {R"({"ready":"http:\/\/127.0.0.1:1\/\u00e9"})", MessageKind::Ready,
         "http://127.0.0.1:1/\xc3\xa9"},
        {R"({"ready":"a\u0000b"})", MessageKind::Ready, std::string("a\0b", 3)},
        {R"({"action":"check_update"})", MessageKind::CheckUpdate},
        {R"({"other":1,"action":"check_update","more":[1,{"x":null}]})", MessageKind::CheckUpdate},
        // "ready" as a string hides "action", whatever the URL is.
        {R"({"action":"check_update","ready":"not a url"})", MessageKind::Ready, "not a url"},
        // "ready" that is not a string lets "action" through.
        {R"({"ready":true,"action":"check_update"})", MessageKind::CheckUpdate},
        {R"({"ready":{"url":"u"},"action":"check_update"})", MessageKind::CheckUpdate},
        {R"({"ready":null,"action":"check_update"})", MessageKind::CheckUpdate},
        // A repeated key counts with its last value.
        {R"({"ready":"u","ready":2,"action":"check_update"})", MessageKind::CheckUpdate},
        {R"({"ready":2,"ready":"u"})", MessageKind::Ready, "u"},
        // Action values are compared exactly.
        {R"({"action":"check_updates"})", MessageKind::Ignored},
        {R"({"action":"Check_update"})", MessageKind::Ignored},
        {R"({"action":"check_update "})", MessageKind::Ignored},
        {R"({"action":["check_update"]})", MessageKind::Ignored},
        {R"({"Action":"check_update"})", MessageKind::Ignored},
        {R"({"READY":"u"})", MessageKind::Ignored},
        // Only the top-level object counts.
        {R"({"inner":{"ready":"u","action":"check_update"}})", MessageKind::Ignored},
        {R"([{"ready":"u"}])", MessageKind::Ignored},
        {R"("ready")", MessageKind::Ignored},
        {"null", MessageKind::Ignored},
        {"{}", MessageKind::Ignored},
        // Not one complete JSON text.
        {"", MessageKind::Ignored},
        {"   ", MessageKind::Ignored},
        {R"({"ready":"u"} {})", MessageKind::Ignored},
        {R"({"ready":"u"}x)", MessageKind::Ignored},
        // A raw NUL is not JSON: the text must not end early at it.
        {std::string(R"({"action":"check_update"})") + '\0' + "garbage", MessageKind::Ignored},
        {std::string(R"({"ready":"u"})") + '\0', MessageKind::Ignored},
        {std::string("{\"action\":\"check_update\"}\0", 26), MessageKind::Ignored},
        {R"({"ready":"u"})"
         "\n",
         MessageKind::Ready, "u"},
        {R"({"ready":"u",})", MessageKind::Ignored},
        {R"({'ready':'u'})", MessageKind::Ignored},
        {R"({"ready":"u"} // note)", MessageKind::Ignored},
        {R"(/* note */{"ready":"u"})", MessageKind::Ignored},
        {"\xEF\xBB\xBF{\"ready\":\"u\"}", MessageKind::Ignored},
        {"{\"ready\":\"\xff\"}", MessageKind::Ignored},
        {R"({"ready":"\ud800"})", MessageKind::Ignored},
        {"{\"ready\":\"a\tb\"}", MessageKind::Ignored},
        // Nesting: 128 levels are fine, 129 are not.
        {ready_with_nesting(128), MessageKind::Ready, "u"},
        {ready_with_nesting(129), MessageKind::Ignored},
        {nested_arrays(129), MessageKind::Ignored},
        {std::string(1'000'000, '['), MessageKind::Ignored},
    };
    for (const auto& c : cases) {
        const Message message = parse_message(c.line);
        const auto shown = ::testing::PrintToString(c.line.substr(0, 80));
        EXPECT_EQ(message.kind, c.kind) << shown;
        EXPECT_EQ(message.ready_url, c.ready_url) << shown;
    }
}

}  // namespace
}  // namespace velto::backend
