// The reference clock's value: a pair of UTC second counts that a time source
// reports together.
#pragma once

#include <cstdint>

namespace orvanta::core {

struct ReferenceClock {
    std::int64_t reference_utc;         // true UTC as the time source reported it
    std::int64_t local_utc_at_request;  // the local clock when that request started

    friend constexpr bool operator==(const ReferenceClock&, const ReferenceClock&) = default;
};

}  // namespace orvanta::core
