/*
 * Pins the exact bytes of a status message once serialized: one line of JSON without spaces,
 * `configured` before `status`, ended by a newline. Comparing whole strings means that a change in
 * key order, spacing or escaping fails here.
 */
#include "backend/wire.h"

#include <string>

#include <gtest/gtest.h>

namespace velto::backend {
namespace {

TEST(Wire, StatusMessageIsCompactWithConfiguredFirst) {
    EXPECT_EQ(serialize_line(status_message(
                  false, "Unsigned preview: signed updates are not configured yet.")),
              "{\"configured\":false,\"status\":\"Unsigned preview: signed updates are not "
              "configured yet.\"}\n");
    EXPECT_EQ(serialize_line(status_message(true, "Your Studio is up to date.")),
              "{\"configured\":true,\"status\":\"Your Studio is up to date.\"}\n");
}

TEST(Wire, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    const struct {
        std::string sentence;
        std::string escaped;
    } cases[] = {
        {controls,
         "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u0"
         "00f"
         "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u00"
         "1c"
         "\\u001d\\u001e\\u001f"},
        {"say \"hi\" \\ now", "say \\\"hi\\\" \\\\ now"},
        {"a/b </script>", "a/b </script>"},
        {"\x7f", "\x7f"},
        {"Studio 1.2.0 \xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
         "Studio 1.2.0 \xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_line(status_message(false, c.sentence)),
                  "{\"configured\":false,\"status\":\"" + c.escaped + "\"}\n");
    }
}

}  // namespace
}  // namespace velto::backend
