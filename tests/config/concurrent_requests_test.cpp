// Requests of the internal scheme are answered on the task runtime's
// workers, several at once, from one shared table and context.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "config/builtin_context.h"
#include "config/internal_scheme.h"
#include "source_files.h"

namespace velto::config {
namespace {

TEST(ConcurrentRequests, AnswerFromTheSharedTableWithoutInterference) {
    const std::string page = test::read_source_file("ui/index.html");
    const char* const paths[] = {"/", "/index.html", "/settings?x=1", "/index%2Ehtml#top"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // The first calls race to produce the context and the table.
            auto context = make_builtin_context();
            if (!context) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 40; ++i) {
                std::string url = std::string(k_internal_origin) + paths[(t + i) % 4];
                SchemeResponse response =
                    answer_internal_request(url, k_internal_origin, *(*context)->assets);
                if (response.status != 200 ||
                    std::string(response.body.begin(), response.body.end()) != page)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velto::config
