// The web-platform-tests URL data, case by case. A case may be excused only
// when it fails because ICU's UTS #46 tables are older than the ones the data
// was written for; each such case is listed with its reason, and a listed case
// that passes is reported, so the list stays exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "platform/url/url.h"
#include "testdata.h"

namespace velto::url {
namespace {

using nlohmann::json;

// Conformance cases excused because ICU 72's UTS #46 tables are older than
// the ones the data follows: icu72_idna_differences.json, one entry per case
// with the file, the input (before any encoding the harness adds) and the
// code points whose mapping differs.
class Tally {
public:
    Tally(std::string file, const json& excused) : m_file(std::move(file)) {
        for (const json& entry : excused) {
            if (entry["file"] == m_file) {
                m_excused[entry["input"].get<std::string>()] = entry["reason"].get<std::string>();
            }
        }
    }

    void pass() { ++m_passed; }

    void fail(const std::string& input, const std::string& detail) {
        if (m_excused.count(input) != 0) {
            m_excused_failures.insert(input);
            return;
        }
        ++m_failed;
        ADD_FAILURE() << m_file << ": " << json(input).dump(-1, ' ', true) << ": " << detail;
    }

    void report() const {
        for (const auto& [input, reason] : m_excused) {
            if (m_excused_failures.count(input) == 0) {
                ADD_FAILURE() << m_file << ": listed as an ICU difference but passes: "
                              << json(input).dump(-1, ' ', true);
            }
        }
        std::cout << m_file << ": " << m_passed << " of "
                  << m_passed + m_failed + m_excused_failures.size() << " pass, "
                  << m_excused_failures.size() << " excused (older ICU UTS #46 tables), "
                  << m_failed << " fail" << std::endl;
    }

private:
    std::string m_file;
    std::map<std::string, std::string> m_excused;
    std::set<std::string> m_excused_failures;
    std::size_t m_passed = 0, m_failed = 0;
};

json load_file(const std::filesystem::path& path) {
    auto data = testing::load_json(path);
    if (!data) {
        ADD_FAILURE() << data.error().message;
        return json::array();
    }
    return std::move(data).value();
}

const json& icu_differences() {
    static const json list =
        load_file(std::filesystem::path(VELTO_URL_TEST_SOURCE_DIR) / "icu72_idna_differences.json");
    return list;
}

json load(const char* name) {
    return load_file(testing::testdata_dir() / name);
}

// Differences between what the parse gave and what the case expects.
std::string compare(const json& expected, const json& actual) {
    if (expected.value("failure", false)) {
        return actual.contains("failure") ? "" : "parsed as " + actual["href"].get<std::string>();
    }
    if (actual.contains("failure")) return "failed to parse";
    std::string differences;
    for (const char* member : {"href", "origin", "protocol", "username", "password", "host",
                               "hostname", "port", "pathname", "search", "hash"}) {
        if (!expected.contains(member)) continue;
        if (expected[member] != actual[member]) {
            differences += std::string(member) + " " + actual[member].dump(-1, ' ', true) +
                           " (want " + expected[member].dump(-1, ' ', true) + ") ";
        }
    }
    return differences;
}

TEST(UrlConformance, UrlTestData) {
    Tally tally("urltestdata.json", icu_differences());
    for (const json& test : load("urltestdata.json")) {
        if (!test.is_object()) continue;
        const std::string input = test["input"].get<std::string>();
        std::string base;
        if (test["base"].is_string()) base = test["base"].get<std::string>();
        const json actual =
            testing::describe_parse(input, test["base"].is_string() ? &base : nullptr);
        const std::string differences = compare(test, actual);
        if (differences.empty()) {
            tally.pass();
        } else {
            tally.fail(input, differences);
        }
    }
    tally.report();
}

// The host of "https://" + host + "/x", or failure when `output` is null.
void check_host(Tally& tally, const std::string& input, const std::string& host,
                const json& output) {
    const auto url = Url::parse("https://" + host + "/x");
    if (output.is_null()) {
        if (url) {
            tally.fail(input, "parsed as " + std::string(url->href()));
        } else {
            tally.pass();
        }
        return;
    }
    const std::string want = output.get<std::string>();
    if (!url) {
        tally.fail(input, "failed to parse (want " + want + ")");
    } else if (url->host() != want || url->hostname() != want || url->pathname() != "/x" ||
               url->href() != "https://" + want + "/x") {
        tally.fail(input, "gave " + std::string(url->href()) + " (want host " + want + ")");
    } else {
        tally.pass();
    }
}

TEST(UrlConformance, ToAscii) {
    Tally tally("toascii.json", icu_differences());
    for (const json& test : load("toascii.json")) {
        if (!test.is_object()) continue;
        const std::string input = test["input"].get<std::string>();
        check_host(tally, input, input, test["output"]);
    }
    tally.report();
}

TEST(UrlConformance, IdnaTestV2) {
    Tally tally("IdnaTestV2.json", icu_differences());
    for (const json& test : load("IdnaTestV2.json")) {
        if (!test.is_object()) continue;
        const std::string input = test["input"].get<std::string>();
        if (input.empty()) continue;
        // Characters that would end the host are percent-encoded, as the
        // data's own harness does with encodeURIComponent.
        std::string host;
        for (const char c : input) {
            switch (c) {
                case ':':
                    host += "%3A";
                    break;
                case '/':
                    host += "%2F";
                    break;
                case '?':
                    host += "%3F";
                    break;
                case '#':
                    host += "%23";
                    break;
                case '\\':
                    host += "%5C";
                    break;
                default:
                    host += c;
            }
        }
        check_host(tally, input, host, test["output"]);
    }
    tally.report();
}

}  // namespace
}  // namespace velto::url
