// What the start page's status line says while a package downloads, and the
// script that writes it: the words, the units at their edges, and what the
// update service could put in the version.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "studio/start_progress.h"

namespace velto {
namespace {

TEST(StartProgressText, SaysWhatIsDownloadingAndHowFar) {
    struct Case {
        const char* name;
        updates::DownloadProgress progress;
        std::string text;
    };
    const std::string long_version(100, '7');
    const Case cases[] = {
        {"megabytes of a known total",
         {"0.3.7", 12'400'000, 48'000'000},
         "Downloading Studio 0.3.7: 12.4 MB of 48.0 MB"},
        {"unknown total", {"0.3.7", 12'400'000, std::nullopt}, "Downloading Studio 0.3.7: 12.4 MB"},
        {"nothing yet", {"1.0.0", 0, 1}, "Downloading Studio 1.0.0: 0 bytes of 1 byte"},
        {"below a kilobyte",
         {"1.0.0", 999, 1'000},
         "Downloading Studio 1.0.0: 999 bytes of 1.0 kB"},
        {"rounds up into the next unit",
         {"1.0.0", 999'950, 999'949},
         "Downloading Studio 1.0.0: 1.0 MB of 999.9 kB"},
        {"gigabytes", {"1.0.0", 1'260'000'000, std::nullopt}, "Downloading Studio 1.0.0: 1.3 GB"},
        {"the largest count",
         {"1.0.0", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
         "Downloading Studio 1.0.0: 18446744.1 TB"},
        {"no version", {"", 2'000, std::nullopt}, "Downloading the Studio update: 2.0 kB"},
        {"a version cut to its length",
         {long_version, 1'000, std::nullopt},
         "Downloading Studio " + long_version.substr(0, k_max_shown_version) + "\u2026: 1.0 kB"},
        {"a cut that would split a character",
         {std::string(k_max_shown_version - 1, '1') + "\u00e9tail", 1'000, std::nullopt},
         "Downloading Studio " + std::string(k_max_shown_version - 1, '1') + "\u2026: 1.0 kB"},
        {"a version that is not UTF-8",
         {"0.3.7\xff", 1'000, std::nullopt},
         "Downloading Studio 0.3.7\ufffd: 1.0 kB"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(download_progress_text(row.progress), row.text);
    }
}

TEST(StartProgressText, TheScriptCarriesTheTextAsOneEscapedLiteral) {
    // Nothing the text holds can end the string or the script, and every
    // character outside ASCII goes as an escape.
    const auto script = status_line_script("a\"b'c\\d</script>\u2028\xff");
    const std::string literal = R"(("a\"b'c\\d</script>\u2028\ufffd"))";
    ASSERT_GE(script.size(), literal.size());
    EXPECT_EQ(script.substr(script.size() - literal.size()), literal);
    for (const char c : script) EXPECT_GT(static_cast<unsigned char>(c), 0) << script;
    for (const char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << script;
}

}  // namespace
}  // namespace velto
