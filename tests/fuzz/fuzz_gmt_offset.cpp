// GetGmtOffset over a raw 12-byte argument area, followed by the local
// clock's reading, optionally a time-source report to make first, and the
// offset stored before the call. The process state is reset at the start of
// every input, so that each input, saved on its own, reproduces its run. The
// answer is 1 or 4; the double written is a whole multiple of 0.25; on the
// reference way it is the stored offset, within -12..14; and wherever the
// seconds involved are small enough for exact integer arithmetic to stand in
// for the double steps, the figure is the nearest quarter hour, half-way up.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "argument_area.h"
#include "boundary/gmt_offset_call.h"
#include "boundary/module_state.h"
#include "time_source/time_source.h"
#include "fake_local_clock.h"
#include "module_state_seam.h"
#include "orvanta.h"

namespace {

using orvanta::boundary::module_state;

// floor((seconds + 450) / 900), in integers: quarter hours, half-way up.
std::int64_t quarter_hours(std::int64_t seconds) {
    const std::int64_t shifted = seconds + 450;
    return shifted / 900 - (shifted % 900 < 0 ? 1 : 0);
}

std::int64_t seconds_between(std::int64_t later, std::int64_t earlier) {
    return later < 0 || earlier < 0 ? 0 : later - earlier;
}

bool whole_quarters(double hours) { return std::isfinite(hours) && std::floor(hours * 4) == hours * 4; }

// Up to 2^40 seconds the double steps cannot round across a quarter hour's
// edge; beyond, only the multiple-of-0.25 property is checked.
constexpr std::int64_t exact_limit = std::int64_t{1} << 40;
bool small(std::int64_t seconds) { return seconds > -exact_limit && seconds < exact_limit; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvanta::fuzzing::ArgumentArea area(data, size);
    if (!area.holds(34)) return 0;
    const auto [server_time, use_reference] = area.arguments<orvanta::boundary::gmt_offset_argument_table>();
    const bool null_offset_out = area.u32() == 0;
    const std::int64_t now = area.i64();
    const std::uint8_t report = area.u8();
    const std::int32_t reported_utc = area.i32();
    const std::int64_t local_at_request = area.i64();
    const auto stored_quarters = static_cast<std::int8_t>(area.u8());  // [-128, 127]

    orvanta::test_support::reset_module_state();
    // An offset accepted by an earlier call, within -12..14.
    if (report & 2) module_state.last_gmt_offset.store(static_cast<double>(stored_quarters % 49) * 0.25 + 2.0);
    // 64-bit reports, as the time source makes them.
    if (report & 1) {
        const std::int64_t reported = (report & 4) ? local_at_request ^ reported_utc : reported_utc;
        orvanta::time_source::report_reference_time({reported, local_at_request});
    }
    orvanta::test_support::set_local_clock(now);
    const auto clock = module_state.reference_clock.read();
    const double stored_before = module_state.last_gmt_offset.load();

    double written = std::nan("");
    const std::int32_t result = GetGmtOffset(server_time, use_reference, null_offset_out ? nullptr : &written);
    const double stored_after = module_state.last_gmt_offset.load();

    const bool reference_way =
        use_reference != 0 && server_time != 0 && clock.local_utc_at_request > 0 && clock.reference_utc > 0;
    FUZZ_CHECK(result == (reference_way ? 1 : 4));
    FUZZ_CHECK(null_offset_out ? std::isnan(written) : whole_quarters(written));
    FUZZ_CHECK(stored_after >= -12.0 && stored_after <= 14.0);
    if (!reference_way) {
        FUZZ_CHECK(stored_after == stored_before);
        const std::int64_t difference = seconds_between(server_time, now);
        if (!null_offset_out && small(difference))
            FUZZ_CHECK(written == static_cast<double>(quarter_hours(difference)) * 0.25);
        return 0;
    }
    if (!null_offset_out) FUZZ_CHECK(written == stored_after);
    const std::int64_t elapsed = seconds_between(now, clock.local_utc_at_request);
    if (!small(elapsed) || !small(clock.reference_utc)) return 0;
    const std::int64_t difference = seconds_between(server_time, clock.reference_utc + elapsed);
    if (!small(difference)) return 0;
    const double figure = static_cast<double>(quarter_hours(difference)) * 0.25;
    FUZZ_CHECK(stored_after == (figure >= -12.0 && figure <= 14.0 ? figure : stored_before));
    return 0;
}
