// Stands in for the platform clock (boundary/local_clock.cpp), which the
// tests do not link. It reads a value the test set, or the system clock moved
// by a fixed amount: a local clock that is wrong by that much.
#include "fake_local_clock.h"

#include <atomic>
#include <chrono>

#include "boundary/local_clock.h"

namespace {
std::atomic<std::int64_t> fixed_seconds{0};
std::atomic<bool> following{false};
std::atomic<std::int64_t> shift_seconds{0};
std::atomic<std::int64_t> step{0};
}  // namespace

void orvanta::test_support::step_local_clock(std::int64_t step_nanoseconds) noexcept { step.store(step_nanoseconds); }

std::int64_t orvanta::test_support::system_nanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void orvanta::test_support::set_local_clock(std::int64_t utc_seconds) noexcept {
    fixed_seconds.store(utc_seconds);
    following.store(false);
}

void orvanta::test_support::follow_system_clock(std::int64_t wrong_by_seconds) noexcept {
    shift_seconds.store(wrong_by_seconds);
    following.store(true);
}

std::int64_t orvanta::boundary::local_utc_nanoseconds() noexcept {
    if (!following.load()) return fixed_seconds.load() * 1'000'000'000;
    const std::int64_t exact = orvanta::test_support::system_nanoseconds() + shift_seconds.load() * 1'000'000'000;
    const std::int64_t every = step.load();
    if (every <= 0) return exact;
    const std::int64_t into = exact % every;
    return exact - (into < 0 ? into + every : into);
}

std::int64_t orvanta::boundary::local_utc_seconds() noexcept {
    if (!following.load()) return fixed_seconds.load();
    const std::int64_t ns = local_utc_nanoseconds();
    return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
}
