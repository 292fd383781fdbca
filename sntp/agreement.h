// Which of a refresh's measurements to believe: the servers must agree.
//
// Up to three servers are measured each refresh. Two measurements agree when
// their offsets differ by at most `agreement_tolerance_nanoseconds`. With
// three, the truechimers are the ones that agree with the median measurement
// (the median among them), and a falseticker is one that does not; at least
// two truechimers are needed, a majority, as in the selection step of NTP.
// Their median is reported. Two measurements that agree report their median
// (their mean); two that disagree, with no third to decide, report nothing.
// One measurement alone is reported as it is: only one server was listed, or
// only one answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sntp/ntp_packet.h"

namespace orvanta::sntp {

inline constexpr std::size_t most_measured = 3;

// 3 s: a reply that passes every check is within 1.5 s of true time (half
// the 1 s wait plus the 1 s root distance), so two honest servers are within
// 3 s of each other. A server further off than that is wrong, whatever it says.
inline constexpr std::int64_t agreement_tolerance_nanoseconds = 3 * nanoseconds_per_second;

struct Agreement {
    bool reported;       // a value is reported
    std::int64_t offset;  // when reported: the local clock's offset from the agreeing servers
    std::array<bool, most_measured> falseticker;  // dropped for disagreeing with the agreeing ones
    std::size_t agreeing;                          // how many measurements the value rests on
};

namespace detail {
[[nodiscard]] constexpr std::int64_t distance(std::int64_t a, std::int64_t b) noexcept {
    return a > b ? a - b : b - a;
}
// The mean of two, without overflow, rounded towards the lower.
[[nodiscard]] constexpr std::int64_t midpoint(std::int64_t a, std::int64_t b) noexcept {
    return a < b ? a + (b - a) / 2 : b + (a - b) / 2;
}
}  // namespace detail

[[nodiscard]] constexpr Agreement agree(const std::int64_t* offsets, std::size_t count) noexcept {
    Agreement out{false, 0, {false, false, false}, 0};
    if (count == 0) return out;
    if (count == 1) return {true, offsets[0], {false, false, false}, 1};
    if (count == 2) {
        if (detail::distance(offsets[0], offsets[1]) > agreement_tolerance_nanoseconds) return out;
        return {true, detail::midpoint(offsets[0], offsets[1]), {false, false, false}, 2};
    }
    // Three (more are never measured): the median by value.
    std::size_t order[3] = {0, 1, 2};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = i + 1; j < 3; ++j)
            if (offsets[order[j]] < offsets[order[i]]) {
                const std::size_t t = order[i];
                order[i] = order[j];
                order[j] = t;
            }
    const std::int64_t median = offsets[order[1]];
    const bool low_agrees = detail::distance(offsets[order[0]], median) <= agreement_tolerance_nanoseconds;
    const bool high_agrees = detail::distance(offsets[order[2]], median) <= agreement_tolerance_nanoseconds;
    if (!low_agrees && !high_agrees) return out;  // no two agree: no majority
    out.reported = true;
    out.falseticker[order[0]] = !low_agrees;
    out.falseticker[order[2]] = !high_agrees;
    if (low_agrees && high_agrees) {
        out.offset = median;
        out.agreeing = 3;
    } else {
        out.offset = detail::midpoint(median, offsets[low_agrees ? order[0] : order[2]]);
        out.agreeing = 2;
    }
    return out;
}

}  // namespace orvanta::sntp
