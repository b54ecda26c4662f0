// URLs per second over the conformance inputs, each parsed against its base
// the way `new URL(input, base)` does it: the base text is parsed too.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "testdata.h"

namespace {

using velto::url::Url;

// One conformance test. An empty base means the input is parsed alone, and valid is the data's
// verdict, not the parser's.
struct Case {
    std::string input;
    std::optional<std::string> base;
    bool valid = false;
};

// Loads the data on the first call and keeps it until the program ends, so parse_cases can hold
// pointers to its elements.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> result;
        auto data = velto::url::testing::load_json(velto::url::testing::testdata_dir() /
                                                   "urltestdata.json");
        // Unreadable data gives an empty list, which parse_cases reports as a skipped benchmark.
        if (!data) return result;
        for (const auto& test : *data) {
            // The data mixes plain comment strings with the test objects.
            if (!test.is_object()) continue;
            Case item;
            item.input = test["input"].get<std::string>();
            if (test["base"].is_string()) item.base = test["base"].get<std::string>();
            // Only failing tests carry the "failure" key, so a test without it counts as valid.
            item.valid = !test.value("failure", false);
            result.push_back(std::move(item));
        }
        return result;
    }();
    return all;
}

void parse_cases(benchmark::State& state, bool valid_only) {
    // Selecting before the timed loop keeps the filtering out of the measurement.
    std::vector<const Case*> selected;
    for (const Case& item : cases()) {
        if (!valid_only || item.valid) selected.push_back(&item);
    }
    if (selected.empty()) {
        state.SkipWithError("no conformance data (set VELTO_URL_TESTDATA)");
        return;
    }
    for (auto _ : state) {
        for (const Case* item : selected) {
            if (item->base) {
                // Parsed again for every case, since the cost of the base belongs to the figure.
                // When the base fails, the input is not parsed.
                const auto base = Url::parse(*item->base);
                if (base) {
                    auto url = Url::parse(item->input, &*base);
                    benchmark::DoNotOptimize(url);
                }
            } else {
                auto url = Url::parse(item->input);
                benchmark::DoNotOptimize(url);
            }
        }
    }
    // Counts cases, not parser calls: 10 iterations over 800 cases give 8000 items, even though a
    // case with a base may parse twice.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(selected.size()));
}

void BM_ParseAllConformanceInputs(benchmark::State& state) {
    parse_cases(state, false);
}
void BM_ParseValidConformanceInputs(benchmark::State& state) {
    parse_cases(state, true);
}

// A typical href and its origin, as the navigation policy needs them.
void BM_ParseTypicalUrlAndOrigin(benchmark::State& state) {
    for (auto _ : state) {
        const auto url = Url::parse("http://127.0.0.1:8765/studio/projects?id=42#top");
        // The origin keeps the scheme, the host and port 8765, and drops path, query and fragment.
        std::string origin = url->origin_ascii();
        benchmark::DoNotOptimize(origin);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ParseAllConformanceInputs);
BENCHMARK(BM_ParseValidConformanceInputs);
BENCHMARK(BM_ParseTypicalUrlAndOrigin);

BENCHMARK_MAIN();
