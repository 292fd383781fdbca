// Bounded stress runs of the state that threads share: the counter under a
// mix of increments and decrements, and the reference clock under a writer
// that never stops while readers count their reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "boundary/module_state.h"
#include "boundary/shared_counter.h"
#include "time_source/time_source.h"
#include "module_state_seam.h"
#include "orvanta.h"

namespace {

using orvanta::boundary::module_state;

// ThreadSanitizer builds run fewer operations: it slows each one tenfold.
constexpr long divisor = ORVANTA_STRESS_DIVISOR;

// Sixteen threads: eight repeat "up, up, down", so they never take more than
// they gave; eight only go down and keep running into the floor. Whatever the
// interleaving, the sequential semantics allow a final count from
// max(0, ups - downs) to ups, and a reader never sees a negative count.
TEST(Stress, SixteenThreadsMixingIncrementsAndDecrements) {
    orvanta::test_support::reset_module_state();
    constexpr int rounds = static_cast<int>(200000 / divisor);
    std::atomic<bool> running{true};
    std::atomic<std::int32_t> lowest{0};
    std::thread observer([&] {
        while (running.load(std::memory_order_relaxed)) {
            const std::int32_t seen = quantity();
            if (seen < lowest.load(std::memory_order_relaxed)) lowest.store(seen);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < rounds; ++i) {
                increment();
                increment();
                decrement();
            }
        });
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < rounds; ++i) decrement();
        });
    for (auto& thread : threads) thread.join();
    running.store(false);
    observer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    constexpr std::int64_t ups = 8LL * rounds * 2;
    constexpr std::int64_t downs = 8LL * rounds + 8LL * rounds;
    const std::int32_t final_count = quantity();
    EXPECT_GE(final_count, std::max<std::int64_t>(0, ups - downs));
    EXPECT_LE(final_count, ups);
    EXPECT_EQ(lowest.load(), 0);
    std::printf("counter: %lld operations on 16 threads in %.3f s, final count %d\n",
                static_cast<long long>(ups + downs), seconds, final_count);
    orvanta::test_support::reset_module_state();
}

// Ten million reads (a tenth under ThreadSanitizer) of the reference clock while a writer replaces
// it; the pair is tied by local = 3 * reported + 7, so a torn read shows.
TEST(Stress, ReferenceClockReadsAgainstANonStopWriterSeeNoTornPair) {
    orvanta::test_support::reset_module_state();
    constexpr long wanted_reads = 10'000'000 / divisor;
    constexpr int reader_count = 3;
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    std::atomic<long> reports{0};
    std::atomic<bool> writing{true};
    const auto started = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::int32_t reported = 2147483647;
        long written = 0;
        while (writing.load(std::memory_order_relaxed)) {
            orvanta::time_source::report_reference_time({reported, 3 * static_cast<std::int64_t>(reported) + 7});
            reported = reported > 1000 ? reported - 997 : 2147483647;
            ++written;
        }
        reports.store(written);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; ++r)
        readers.emplace_back([&] {
            for (long i = 0; i < wanted_reads / reader_count + 1; ++i) {
                const auto pair = module_state.reference_clock.read();
                if (!(pair.reference_utc == 0 && pair.local_utc_at_request == 0) &&
                    pair.local_utc_at_request != 3 * pair.reference_utc + 7)
                    torn.fetch_add(1);
            }
            reads.fetch_add(wanted_reads / reader_count + 1);
        });
    for (auto& reader : readers) reader.join();
    writing.store(false);
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_GE(reads.load(), wanted_reads);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reports.load(), 0);
    std::printf("reference clock: %ld reads on %d threads against %ld reports in %.3f s, %ld torn\n", reads.load(),
                reader_count, reports.load(), seconds, torn.load());
    orvanta::test_support::reset_module_state();
}

}  // namespace
