// open_buy and open_sell over raw 120-byte argument areas. Each rule must
// answer 0 or 1, and must stop at the same test as its formulation in words
// (the distances written the other way round, the double counts not negated),
// for every count but -2147483648, whose 32-bit negation is itself.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "argument_area.h"
#include "orvanta.h"
#include "signal_rules/entry_rules.h"

namespace {

using orvanta::signal_rules::EntryArguments;
using orvanta::signal_rules::EntryTest;

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

bool anchor_applies(const EntryArguments& a) { return a.use_anchor != 0 && a.anchor_price != 0.0; }

EntryTest buy_in_words(const EntryArguments& a) {
    if (!(a.change1_end - a.change1_start > a.change1_points * a.point)) return EntryTest::first_change;
    if (!(a.change2_end - a.change2_start > a.change2_points * a.point)) return EntryTest::second_change;
    if (!(a.reference_price > a.change1_end)) return EntryTest::reference_against_change1_end;
    if (!(a.signal < -a.signal_level)) return EntryTest::signal_level;
    if (!(a.signal < a.signal_limit)) return EntryTest::signal_limit;
    if (!(a.reference_price - a.price > static_cast<double>(a.distance_points) * a.point))
        return EntryTest::reference_distance;
    if (anchor_applies(a) && !(a.anchor_price - a.price > static_cast<double>(a.anchor_points) * a.point))
        return EntryTest::anchor_distance;
    return a.allowed != 0 ? EntryTest::every_test_held : EntryTest::allowed;
}

EntryTest sell_in_words(const EntryArguments& a) {
    if (!(a.change1_start - a.change1_end > a.change1_points * a.point)) return EntryTest::first_change;
    if (!(a.change2_start - a.change2_end > a.change2_points * a.point)) return EntryTest::second_change;
    if (!(a.change1_end > a.reference_price)) return EntryTest::reference_against_change1_end;
    if (!(a.signal > a.signal_level)) return EntryTest::signal_level;
    if (!(a.signal > a.signal_limit)) return EntryTest::signal_limit;
    if (!(a.price - a.reference_price > static_cast<double>(a.distance_points) * a.point))
        return EntryTest::reference_distance;
    if (anchor_applies(a) && !(a.price - a.anchor_price > static_cast<double>(a.anchor_points) * a.point))
        return EntryTest::anchor_distance;
    return a.allowed != 0 ? EntryTest::every_test_held : EntryTest::allowed;
}

// The words form and the formula part ways only where a count of
// -2147483648 is negated: the buy side's distance and anchor tests.
bool buy_words_apply(const EntryArguments& a) {
    return a.distance_points != int32_min && !(anchor_applies(a) && a.anchor_points == int32_min);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvanta::fuzzing::ArgumentArea area(data, size);
    if (!area.holds(orvanta::core::argument_area_bytes<orvanta::signal_rules::entry_argument_table>)) return 0;
    const EntryArguments a = area.arguments<orvanta::signal_rules::entry_argument_table>();

    const auto buy = orvanta::signal_rules::decide_open_buy(a);
    const auto sell = orvanta::signal_rules::decide_open_sell(a);
    using orvanta::core::call_with;
    using orvanta::signal_rules::entry_argument_table;
    const std::int32_t buy_answer = call_with<entry_argument_table>(open_buy, a);
    const std::int32_t sell_answer = call_with<entry_argument_table>(open_sell, a);

    FUZZ_CHECK(buy_answer == 0 || buy_answer == 1);
    FUZZ_CHECK(sell_answer == 0 || sell_answer == 1);
    FUZZ_CHECK(buy_answer == (buy.yes ? 1 : 0));
    FUZZ_CHECK(sell_answer == (sell.yes ? 1 : 0));
    FUZZ_CHECK(buy.yes == (buy.decided_by == EntryTest::every_test_held));
    FUZZ_CHECK(sell.yes == (sell.decided_by == EntryTest::every_test_held));
    // The operands of a failed signal test are the signal and its bound.
    if (sell.decided_by == EntryTest::signal_limit) FUZZ_CHECK(sell.quantity == a.signal || a.signal != a.signal);
    // Test 3 asks for the reference above change1_end to buy, below it to sell.
    FUZZ_CHECK(!(buy.yes && sell.yes));
    if (buy_words_apply(a)) FUZZ_CHECK(buy.decided_by == buy_in_words(a));
    FUZZ_CHECK(sell.decided_by == sell_in_words(a));
    return 0;
}
