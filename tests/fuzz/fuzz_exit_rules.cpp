// close_buy and close_sell over raw 52-byte argument areas: 0 or 1, and the
// same deciding test as the formulation in words, for every count but
// -2147483648 on the sell side.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "argument_area.h"
#include "orvanta.h"
#include "signal_rules/exit_rules.h"

namespace {

using orvanta::signal_rules::ExitArguments;
using orvanta::signal_rules::ExitTest;

// The words forms return the deciding test together with the answer, so a rule that gives the
// right answer for the wrong reason still fails the comparison below.
struct InWords {
    ExitTest decided_by;
    bool close;
};

// The order of the tests matters, since the first that fails becomes decided_by. Each is written
// as a negated comparison, so a NaN operand makes it fail instead of slipping through. With price
// 105, reference 100 and point 0.5, a distance of 8 closes (5 > 4), while 10 does not (5 > 5 is
// false).
InWords close_buy_in_words(const ExitArguments& a) {
    if (!(a.signal > a.signal_level)) return {ExitTest::signal_level, false};
    if (!(a.signal > a.signal_limit)) return {ExitTest::signal_limit, false};
    if (!(a.price - a.reference_price > static_cast<double>(a.distance_points) * a.point))
        return {ExitTest::reference_distance, false};
    return {ExitTest::every_test_held, true};
}

// The mirror of the buy side, except that signal_limit is compared as it stands: the caller gives
// it its own sign, while signal_level is negated here.
InWords close_sell_in_words(const ExitArguments& a) {
    if (!(a.signal < -a.signal_level)) return {ExitTest::signal_level, false};
    if (!(a.signal < a.signal_limit)) return {ExitTest::signal_limit, false};
    if (!(a.reference_price - a.price > static_cast<double>(a.distance_points) * a.point))
        return {ExitTest::reference_distance, false};
    return {ExitTest::every_test_held, true};
}

// Equal, or both NaN.
bool same_value(double a, double b) { return a == b || (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvanta::fuzzing::ArgumentArea area(data, size);
    // A shorter input would have its missing arguments read as zero, so it is skipped.
    if (!area.holds(orvanta::core::argument_area_bytes<orvanta::signal_rules::exit_argument_table>)) return 0;
    // The doubles are raw bits, so NaN, infinities and subnormals all reach the rules.
    const ExitArguments a = area.arguments<orvanta::signal_rules::exit_argument_table>();

    const auto buy = orvanta::signal_rules::decide_close_buy(a);
    const auto sell = orvanta::signal_rules::decide_close_sell(a);
    using orvanta::core::call_with;
    using orvanta::signal_rules::exit_argument_table;
    // The exported functions get the same struct as the decide functions, so the two ways in are
    // checked against each other.
    const std::int32_t buy_answer = call_with<exit_argument_table>(close_buy, a);
    const std::int32_t sell_answer = call_with<exit_argument_table>(close_sell, a);

    FUZZ_CHECK(buy_answer == (buy.yes ? 1 : 0));
    FUZZ_CHECK(sell_answer == (sell.yes ? 1 : 0));
    // The decision carries the operands it compared: for the distance test
    // (and when every test held) the difference and the threshold.
    if (buy.decided_by == ExitTest::reference_distance || buy.decided_by == ExitTest::every_test_held) {
        // This must be the same subtraction and product as the rule's, because the comparison
        // below has no tolerance. Infinite prices can make the difference NaN, which is why
        // same_value is used and not ==.
        const double difference = a.price - a.reference_price;
        const double threshold = static_cast<double>(a.distance_points) * a.point;
        FUZZ_CHECK(same_value(buy.quantity, difference) && same_value(buy.bound, threshold));
    }
    const InWords buy_words = close_buy_in_words(a);
    FUZZ_CHECK(buy.decided_by == buy_words.decided_by && buy.yes == buy_words.close);
    // Negating -2147483648 in 32 bits gives the same number back, so a threshold formed from a
    // negated count has the opposite sign to the one in words. The buy side needs no such
    // exception.
    if (a.distance_points != std::numeric_limits<std::int32_t>::min()) {
        const InWords sell_words = close_sell_in_words(a);
        FUZZ_CHECK(sell.decided_by == sell_words.decided_by && sell.yes == sell_words.close);
    }
    return 0;
}
