// The export table: each exported function makes its values into the rule's
// argument struct (by the rule's argument table), asks the rule, and maps the
// decision to the host's 1 or 0. No rule is written here.
#include "orvanta.h"

#include <tuple>
#include <type_traits>

#include "boundary/gmt_offset_call.h"
#include "boundary/local_clock.h"
#include "boundary/shared_counter.h"
#include "core/floating_point_environment.h"
#include "signal_rules/entry_rules.h"
#include "signal_rules/exit_rules.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace {

using orvanta::core::call_in_library_environment;
using orvanta::core::library_environment_in_place;
using orvanta::signal_rules::EntryArguments;
using orvanta::signal_rules::ExitArguments;
namespace core = orvanta::core;

// Fixes the answer at exactly 1 or 0, so a host may compare it with 1 instead of testing for
// non-zero.
constexpr std::int32_t host_answer(bool yes) noexcept { return yes ? 1 : 0; }

// A signal rule's export: the values, in the library's floating-point
// environment, made into the rule's argument struct by its table and
// decided. In the caller's environment already, that is one read and one
// compare before the rule (see floating_point_environment.h).
template <auto Export, const auto& Table, auto Decide, typename... Values>
[[gnu::always_inline]] inline std::int32_t signal_rule_answer(Values... values) noexcept {
    // Export is the address of the very function that is asking, handed on with the same values.
    // It must belong to the same rule as Decide: open_buy and open_sell share one signature, so a
    // mismatched pair would compile and show only for callers whose environment differs.
    if (!library_environment_in_place()) [[unlikely]]
        return call_in_library_environment<Export>(values...);
    // The struct is built after the check, so any arithmetic in making it also runs in the
    // library's environment. The values are matched to the table by position, not by name.
    return host_answer(Decide(core::arguments_from<Table>(values...)).yes);
}

// The signatures below are orvanta.h's, written by hand as the contract is;
// each is checked here against its rule's argument table, type by type in
// order, so that neither can move without the other.
template <typename Export>
struct parameters_of;
// Takes a function type apart into the tuple of its parameter types. The primary template has no
// body, so a type that does not fit this pattern, calling convention included, stops the build
// instead of passing unchecked.
template <typename Result, typename... Parameters>
struct parameters_of<Result ORVANTA_CALL(Parameters...)> {
    using type = std::tuple<Parameters...>;
};
// Outputs are parameters that the table does not hold, and they must come after its values. The
// comparison is exact, so std::int32_t against std::uint32_t fails. It sees types only: two
// neighbouring doubles in the wrong order still pass, and their order has to be checked by eye.
template <typename Export, const auto& Table, typename... Outputs>
inline constexpr bool signature_follows =
    std::is_same_v<typename parameters_of<Export>::type,
                   decltype(std::tuple_cat(core::value_types<Table>{}, std::tuple<Outputs...>{}))>;

using orvanta::boundary::gmt_offset_argument_table;
using orvanta::signal_rules::entry_argument_table;
using orvanta::signal_rules::exit_argument_table;
using orvanta::time_filters::calendar_argument_table;
using orvanta::time_filters::hours_argument_table;

// Fixes one unsigned time, four 32-bit integers and three doubles, in that order.
static_assert(signature_follows<decltype(can_trade), calendar_argument_table>,
              "can_trade: its table's types, in order");
static_assert(signature_follows<decltype(can_open), hours_argument_table>, "can_open: its table's types, in order");
// The pointer is named as an output because it is where the answer goes, not a value the table
// describes; the table covers the first two parameters only.
static_assert(signature_follows<decltype(GetGmtOffset), gmt_offset_argument_table, double*>,
              "GetGmtOffset: the table's values, then offset_out");
// The two open exports are held to one table, so a change to its types must be made in both
// signatures; the close exports share theirs in the same way.
static_assert(signature_follows<decltype(open_buy), entry_argument_table>, "open_buy: its table's types, in order");
static_assert(signature_follows<decltype(open_sell), entry_argument_table>, "open_sell: its table's types, in order");
static_assert(signature_follows<decltype(close_buy), exit_argument_table>, "close_buy: its table's types, in order");
static_assert(signature_follows<decltype(close_sell), exit_argument_table>, "close_sell: its table's types, in order");

}  // namespace

extern "C" {

// The three doubles are handed on although no step reads them, because the table lists them and
// the values are matched by position.
ORVANTA_API std::int32_t ORVANTA_CALL can_trade(std::uint32_t server_time, std::int32_t use_weekday_filter,
                                                std::int32_t blocked_weekday1, std::int32_t blocked_weekday2,
                                                std::int32_t use_month_start_filter, double lot_size,
                                                double traded_volume, double account_balance) {
    // No step reads the doubles: no floating-point work, and so no
    // environment to set up.
    const auto in = core::arguments_from<calendar_argument_table>(server_time, use_weekday_filter, blocked_weekday1,
                                                                  blocked_weekday2, use_month_start_filter, lot_size,
                                                                  traded_volume, account_balance);
    return host_answer(orvanta::time_filters::decide_can_trade(in).yes);
}

// After the time come twelve parameters of one type, three of them for each window: switch, start,
// end. The check of the signature cannot notice two of them swapped, so the order in the call
// below must be kept by hand.
ORVANTA_API std::int32_t ORVANTA_CALL can_open(std::uint32_t server_time, std::int32_t day_after,
                                               std::int32_t day_before, std::int32_t use_hours,
                                               std::int32_t use_window1, std::int32_t window1_start,
                                               std::int32_t window1_end, std::int32_t use_window2,
                                               std::int32_t window2_start, std::int32_t window2_end,
                                               std::int32_t use_window3, std::int32_t window3_start,
                                               std::int32_t window3_end) {
    // Integers alone: no floating-point environment either.
    const auto in = core::arguments_from<hours_argument_table>(server_time, day_after, day_before, use_hours,
                                                               use_window1, window1_start, window1_end, use_window2,
                                                               window2_start, window2_end, use_window3, window3_start,
                                                               window3_end);
    // Only the yes or no of the decision crosses to the host.
    return host_answer(orvanta::time_filters::decide_can_open(in).yes);
}

// Has two results: the offset goes out through the pointer and the way it was found is returned.
// This is why it does not go through signal_rule_answer, which returns only yes or no.
ORVANTA_API std::int32_t ORVANTA_CALL GetGmtOffset(std::uint32_t server_time, std::int32_t use_reference,
                                                   double* offset_out) {
    // The pointer is passed on unchanged, null included, so the null test further down holds for
    // callers in a foreign environment as well.
    if (!library_environment_in_place()) [[unlikely]]
        return call_in_library_environment<&GetGmtOffset>(server_time, use_reference, offset_out);
    namespace boundary = orvanta::boundary;
    // The clock read and the background refresh are passed in as functions, so this is the place
    // where the call is tied to the real clock and the real refresh.
    const boundary::GmtOffsetCall call =
        boundary::call_gmt_offset(core::arguments_from<gmt_offset_argument_table>(server_time, use_reference),
                                  boundary::local_utc_seconds, boundary::keep_fresh_in_background);
    // A null offset_out would crash the host's whole process; the call then
    // writes nothing but otherwise does exactly what it would have done.
    if (offset_out != nullptr) *offset_out = call.offset;
    // The number behind `way` is what the host receives, so renumbering its values would change
    // the exported contract without any change to the signature.
    return static_cast<std::int32_t>(call.figure.way);
}

// No environment check is needed here, since signal_rule_answer makes it before the rule runs. The
// 17 values must be passed in the table's order, in which most neighbours are doubles and a swap
// would not be caught.
ORVANTA_API std::int32_t ORVANTA_CALL open_buy(double price, double point, std::int32_t allowed, double reference_price,
                                               double change1_end, double change1_start, double change1_points,
                                               double change2_end, double change2_start, double change2_points,
                                               std::int32_t distance_points, double signal_limit, double signal,
                                               double signal_level, std::int32_t use_anchor, std::int32_t anchor_points,
                                               double anchor_price) {
    return signal_rule_answer<&open_buy, entry_argument_table, orvanta::signal_rules::decide_open_buy>(
        price, point, allowed, reference_price, change1_end, change1_start, change1_points, change2_end, change2_start,
        change2_points, distance_points, signal_limit, signal, signal_level, use_anchor, anchor_points, anchor_price);
}

// Takes the same values in the same order as open_buy and differs only in the two template
// arguments, the export and the rule, which have to be changed together.
ORVANTA_API std::int32_t ORVANTA_CALL open_sell(double price, double point, std::int32_t allowed,
                                                double reference_price, double change1_end, double change1_start,
                                                double change1_points, double change2_end, double change2_start,
                                                double change2_points, std::int32_t distance_points,
                                                double signal_limit, double signal, double signal_level,
                                                std::int32_t use_anchor, std::int32_t anchor_points,
                                                double anchor_price) {
    return signal_rule_answer<&open_sell, entry_argument_table, orvanta::signal_rules::decide_open_sell>(
        price, point, allowed, reference_price, change1_end, change1_start, change1_points, change2_end, change2_start,
        change2_points, distance_points, signal_limit, signal, signal_level, use_anchor, anchor_points, anchor_price);
}

// `point` comes last here but second in the open exports, so an argument list copied from those
// would put values in the wrong places, and where both are doubles it would still compile.
ORVANTA_API std::int32_t ORVANTA_CALL close_buy(double price, double signal_limit, double signal, double signal_level,
                                                double reference_price, std::int32_t distance_points, double point) {
    return signal_rule_answer<&close_buy, exit_argument_table, orvanta::signal_rules::decide_close_buy>(
        price, signal_limit, signal, signal_level, reference_price, distance_points, point);
}

// Shares close_buy's table and parameter order; the direction lies entirely in the rule named
// below.
ORVANTA_API std::int32_t ORVANTA_CALL close_sell(double price, double signal_limit, double signal, double signal_level,
                                                 double reference_price, std::int32_t distance_points, double point) {
    return signal_rule_answer<&close_sell, exit_argument_table, orvanta::signal_rules::decide_close_sell>(
        price, signal_limit, signal, signal_level, reference_price, distance_points, point);
}

// Gives the count at one moment. If other threads are changing it, the value may be out of date by
// the time the host uses it, so it should not decide whether a later step is allowed.
ORVANTA_API std::int32_t ORVANTA_CALL quantity(void) { return orvanta::boundary::shared_count_value(); }

// The three counter exports work on one shared count and do no floating-point work, so they skip
// the environment check. Nothing is returned; the host reads the result through quantity.
ORVANTA_API void ORVANTA_CALL increment(void) { orvanta::boundary::raise_shared_count(); }

ORVANTA_API void ORVANTA_CALL decrement(void) { orvanta::boundary::lower_shared_count_floored(); }

}  // extern "C"
