/*
 * Tests how Board keeps outputs of one interlock from being on together. check judges a single raw
 * value, while plan turns a step from a current value to a wanted one into latches, each with the
 * wait in ms that comes before it. The plan tables are written as sets of outputs that are on, and
 * raw converts them to register values just before the call, so active-low outputs read like the
 * others.
 */
#include "board/board.h"
#include "tests/board/board_fixture.h"

#include <gtest/gtest.h>

namespace {

// Up and Down drive one motor; Down also releases a brake it must not fight; Left and
// Right (active low) drive a slide. Down is in two groups.
const char* const kMotors = R"(
[output.0]
name = "Up"
[output.1]
name = "Down"
[output.2]
name = "Brake"
[output.3]
name = "Lamp"
[output.4]
name = "Left"
active = "low"
[output.5]
name = "Right"
active = "low"
[interlock.motor]
outputs = ["Up", "Down"]
dead_time_ms = 200
[interlock.brake]
outputs = [1, "Brake"]
dead_time_ms = 500
[interlock.slide]
outputs = ["Left", "Right"]
dead_time_ms = 50
)";

// One bit per output, in the order of the sections in kMotors. Renumbering an output there means
// changing its constant here, and kActiveLow has to match the active = "low" lines.
constexpr std::uint64_t U = 1, D = 2, B = 4, Lamp = 8, Le = 16, Ri = 32;
constexpr std::uint64_t kActiveLow = Le | Ri;

// The raw value in which just these outputs are on.
constexpr std::uint64_t raw(std::uint64_t on)
{
    // XOR flips only the active-low bits: raw(0) is 48, both slide outputs high and so off, and
    // raw(Le) is 32.
    return on ^ kActiveLow;
}

TEST(Interlock, CheckRefusesTwoMembersOn)
{
    const Board board = boardOf(kMotors);
    struct Case {
        std::uint64_t value;
        const char* error;  // empty: allowed
    };
    const Case cases[] = {
        {raw(0), ""},
        {raw(U | B | Lamp | Ri), ""},  // one of each group
        {raw(U | D), "Up and Down of interlock \"motor\" may not be on together"},
        {raw(D | B), "Down and Brake of interlock \"brake\" may not be on together"},
        {0, "Left and Right of interlock \"slide\" may not be on together"},  // active low: 0 is both on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Expected<void> checked = board.check(c.value);
        EXPECT_EQ(checked ? "" : checked.error(), c.error);
    }
}

TEST(Interlock, PlansBreakBeforeMake)
{
    const Board board = boardOf(kMotors);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> current;  // outputs on; empty: unknown
        std::uint64_t wanted;                  // outputs on
        std::vector<Latch> latches;            // in outputs on, waits in ms
    };
    // An output already on gives way to one that comes on, even if both are asked for: from Down
    // to Up and Down, all goes off at once and Up follows after 200 ms. Only groups with a member
    // to switch off first add their dead time, and the longest counts. With Up and Brake on, Down
    // conflicts through motor (200) and brake (500), so it waits 500. With only Up on, brake plays
    // no part and 200 is enough.
    const Case cases[] = {
        {"no member comes on", U, U | Lamp, {{U | Lamp, 0}}},
        {"a member goes off", U, 0, {{0, 0}}},
        {"a member comes on alone", 0, U, {{U, 0}}},
        {"one on while another stays on", D, U | D, {{0, 0}, {U, 200}}},
        {"one on while another goes off at once", D, U, {{0, 0}, {U, 200}}},
        {"the rest of the change goes first", D, U | Lamp, {{Lamp, 0}, {U | Lamp, 200}}},
        {"two groups at once: the longest dead time", U | B, U | D | B, {{0, 0}, {D, 500}}},
        {"only the groups involved count", U, U | D, {{0, 0}, {D, 200}}},
        {"active low", Le, Ri, {{0, 0}, {Ri, 50}}},
        {"active low, asked as both on", Le, Le | Ri, {{0, 0}, {Ri, 50}}},
        {"two groups, two comers", Le | D, U | Ri, {{0, 0}, {U | Ri, 200}}},
        {"unknown: any member may be on", std::nullopt, U, {{0, 0}, {U, 200}}},
        {"unknown, no member", std::nullopt, Lamp, {{Lamp, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An unknown current value has to stay empty: turned into a number, it would claim to know
        // which outputs are on.
        const auto current = c.current ? std::optional<std::uint64_t>(raw(*c.current)) : std::nullopt;
        const Expected<std::vector<Latch>> plan = board.plan(current, raw(c.wanted));
        ASSERT_TRUE(plan) << plan.error();
        std::vector<Latch> expected = c.latches;
        for (Latch& l : expected)
            l.value = raw(l.value);
        EXPECT_EQ(*plan, expected);
    }
}

TEST(Interlock, PlansRefuseWhatHasNoSafeOrder)
{
    const Board board = boardOf(kMotors);
    struct Case {
        std::optional<std::uint64_t> current;
        std::uint64_t wanted;
        const char* error;
    };
    // Here no single newcomer can be picked: both members come on at once, or both are on already.
    // Compare Down to Up and Down above, which is planned since only Up is new. In the second case
    // brake is violated too, and the error names motor.
    const Case cases[] = {
        {0, U | D, "Up and Down of interlock \"motor\" may not be on together"},
        {B, U | D | B, "Up and Down of interlock \"motor\" may not be on together"},
        {U | D, U | D, "Up and Down of interlock \"motor\" may not be on together"},  // already broken
        {std::nullopt, Le | Ri, "Left and Right of interlock \"slide\" may not be on together"},
        {0, D | B, "Down and Brake of interlock \"brake\" may not be on together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto current = c.current ? std::optional<std::uint64_t>(raw(*c.current)) : std::nullopt;
        const Expected<std::vector<Latch>> plan = board.plan(current, raw(c.wanted));
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), c.error);
    }
}

TEST(Interlock, WithoutInterlocksEveryChangeIsOneLatch)
{
    const Board plain(8);
    // Even with the current value unknown there is no intermediate latch, as there is no group
    // whose members would have to go off first.
    const Expected<std::vector<Latch>> plan = plain.plan(std::nullopt, 0xFF);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (std::vector<Latch>{{0xFF, 0}}));
    EXPECT_TRUE(plain.check(0xFF));
}

}  // namespace
