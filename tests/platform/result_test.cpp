#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/result.h"

// Two modules' kinds whose enumerators have the same numbers, as every
// module's first kind does.
namespace velto::test_kinds {
enum class Ours { General, Special };
enum class Theirs { General, Special };
}  // namespace velto::test_kinds

template <>
struct velto::ErrorKindDomain<velto::test_kinds::Ours> {
    static constexpr std::string_view name = "ours";
};
template <>
struct velto::ErrorKindDomain<velto::test_kinds::Theirs> {
    static constexpr std::string_view name = "theirs";
};

namespace velto {
namespace {

using test_kinds::Ours;
using test_kinds::Theirs;

TEST(ErrorKind, IsTheKindItWasMadeWithAndNoOtherModulesKind) {
    struct Case {
        const char* label;
        Error error;
        std::optional<Ours> ours;
        std::optional<Theirs> theirs;
    };
    const Case cases[] = {
        {"ours, general", make_error(Ours::General, "m"), Ours::General, std::nullopt},
        {"ours, special", make_error(Ours::Special, "m"), Ours::Special, std::nullopt},
        {"theirs, general", make_error(Theirs::General, "m"), std::nullopt, Theirs::General},
        {"theirs, special", make_error(Theirs::Special, "m"), std::nullopt, Theirs::Special},
        {"no kind", Error{}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind<Ours>(), c.ours) << c.label;
        EXPECT_EQ(c.error.kind<Theirs>(), c.theirs) << c.label;
        for (const Ours kind : {Ours::General, Ours::Special}) {
            EXPECT_EQ(c.error.is(kind), c.ours == kind) << c.label;
        }
        for (const Theirs kind : {Theirs::General, Theirs::Special}) {
            EXPECT_EQ(c.error.is(kind), c.theirs == kind) << c.label;
        }
    }
}

// A kind's name is compared by its text, so an error made where another
// copy of the name lives, such as a module loaded at run time, keeps its
// kind.
TEST(ErrorKind, IsToldByTheNameOfItsEnumNotWhereTheNameLives) {
    const std::string elsewhere(ErrorKindDomain<Theirs>::name);
    const Error error{"m", elsewhere, static_cast<int>(Theirs::Special)};
    EXPECT_TRUE(error.is(Theirs::Special));
    EXPECT_FALSE(error.is(Ours::Special));
}

Result<int> number(bool succeeds) {
    if (!succeeds) return fail(Theirs::Special, "no number");
    return 7;
}

Result<void> step(bool succeeds) {
    if (!succeeds) return fail(Theirs::Special, "no step");
    return {};
}

// Each step's failure becomes its caller's, kind and message, whether the
// step gives a value or none, and whether its result is moved or not.
Result<std::string> both(bool number_succeeds, bool step_succeeds) {
    auto got = number(number_succeeds);
    if (!got) return pass_on(std::move(got));
    const auto done = step(step_succeeds);
    if (!done) return pass_on(done);
    return std::to_string(*got);
}

TEST(PassOn, KeepsTheKindAndTheMessage) {
    struct Case {
        bool number_succeeds;
        bool step_succeeds;
        const char* message;
    };
    const Case cases[] = {
        {false, true, "no number"},
        {true, false, "no step"},
        {false, false, "no number"},
        {true, true, nullptr},
    };
    for (const Case& c : cases) {
        const auto result = both(c.number_succeeds, c.step_succeeds);
        if (c.message == nullptr) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, "7");
            continue;
        }
        ASSERT_FALSE(result) << c.message;
        EXPECT_TRUE(result.error().is(Theirs::Special)) << c.message;
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
}  // namespace velto
