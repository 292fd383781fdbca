// GetGmtOffset's call: its arguments, and its steps from the clock read to
// the stored offset, written once for the export and the command.
#pragma once

#include <cstdint>
#include <tuple>

#include "boundary/last_gmt_offset.h"
#include "boundary/module_state.h"
#include "core/argument_table.h"
#include "core/reference_clock.h"
#include "time_filters/gmt_offset.h"
#include "time_source/time_source.h"

namespace orvanta::boundary {

// The two values of GetGmtOffset, in export-table order; its third argument,
// offset_out, is where the answer goes.
struct GmtOffsetArguments {
    std::uint32_t server_time;
    std::int32_t use_reference;  // host boolean
};

// GetGmtOffset's values: export name, member, kind, meaning.
inline constexpr auto gmt_offset_argument_table = [] {
    using A = GmtOffsetArguments;
    using enum core::ArgumentKind;
    using core::Argument;
    return std::tuple{
        Argument<&A::server_time, server_time>{"server_time",
                                               "the trading server's clock, whose offset from GMT is measured"},
        Argument<&A::use_reference, host_boolean>{
            "use_reference", "non-zero measures against the time servers' UTC once it is known; 0 the local clock"},
    };
}();

// What one call found: the rule's figure, the clocks it was made from, and
// the offset that goes to offset_out.
struct GmtOffsetCall {
    time_filters::GmtOffsetFigure figure;
    core::ReferenceClock reference;  // as read; both 0 where the reference way was not wanted
    std::int64_t now;                // the local clock's reading
    double offset;                   // the figure's offset on the local way; the stored one on the reference way
};

// The export's way with the time source: a caller that wants the reference
// way keeps it fresh, so a request to a time server starts in the background
// when one is due. Answers whether it waited for the request (it never does).
inline constexpr auto keep_fresh_in_background = [](std::int64_t now) noexcept {
    time_source::keep_reference_fresh(now);
    return false;
};

// GetGmtOffset's steps: the local clock's reading from `read_clock`; where
// the reference way is wanted, `refresh` (keep_fresh_in_background for the
// export) and the reference clock's read; the rule's figure; on the
// reference way the store of an in-range offset and the separate read-back
// of the stored one. A `refresh` that waited for a request answers true, and
// the clock is read again after it, so that its run since the request
// counts the wait.
template <typename ReadClock, typename Refresh>
[[nodiscard, gnu::always_inline]] inline GmtOffsetCall call_gmt_offset(const GmtOffsetArguments& in,
                                                                       ReadClock read_clock, Refresh refresh) noexcept {
    std::int64_t now = read_clock();
    core::ReferenceClock reference{};
    if (time_filters::may_take_reference_way(in.server_time, in.use_reference)) {
        if (refresh(now)) now = read_clock();
        reference = module_state.reference_clock.read();
    }
    const time_filters::GmtOffsetFigure figure =
        time_filters::find_gmt_offset(in.server_time, in.use_reference, now, reference);
    return {figure, reference, now, settle_gmt_offset(figure)};
}

}  // namespace orvanta::boundary
