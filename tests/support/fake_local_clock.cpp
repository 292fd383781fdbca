// Stands in for the platform clock (boundary/local_clock.cpp), which the
// tests do not link.
#include "fake_local_clock.h"

#include <atomic>

#include "boundary/local_clock.h"

namespace {
std::atomic<std::int64_t> now{0};
}

void orvanta::test_support::set_local_clock(std::int64_t utc_seconds) noexcept { now.store(utc_seconds); }

std::int64_t orvanta::boundary::local_utc_seconds() noexcept { return now.load(); }
