// The engine's pool: every row of a pass is worked exactly once, by workers
// that never run two pieces at once, on at most the threads asked for; a
// stop hook that says stop ends the pass early, with the pieces begun
// finished and no helper still running.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/pool.h"

namespace {

namespace engine = orvanta::engine;

TEST(Pool, WorksEveryRowOnceWithWorkersThatNeverOverlap) {
    const int capacity = engine::Pool::instance().capacity();
    for (const std::ptrdiff_t rows : {std::ptrdiff_t{0}, std::ptrdiff_t{1}, std::ptrdiff_t{100'000},
                                      std::ptrdiff_t{3'000'001}}) {
        for (const int threads : {1, 2, capacity}) {
            std::vector<std::uint8_t> seen(static_cast<std::size_t>(rows), 0);
            std::vector<std::atomic<int>> busy(static_cast<std::size_t>(capacity) + 1);
            std::atomic<int> overlaps{0}, highest{0};
            const bool finished = engine::split(rows, 1, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end, int worker) {
                if (busy[static_cast<std::size_t>(worker)].fetch_add(1) != 0) overlaps.fetch_add(1);
                int seen_worker = highest.load();
                while (worker > seen_worker && !highest.compare_exchange_weak(seen_worker, worker)) {
                }
                for (std::ptrdiff_t row = begin; row < end; ++row) ++seen[static_cast<std::size_t>(row)];
                busy[static_cast<std::size_t>(worker)].fetch_sub(1);
            });
            EXPECT_TRUE(finished);
            EXPECT_EQ(overlaps.load(), 0);
            EXPECT_LT(highest.load(), threads) << "no more workers than threads asked for";
            std::ptrdiff_t once = 0;
            for (const std::uint8_t count : seen) once += count == 1 ? 1 : 0;
            EXPECT_EQ(once, rows) << rows << " rows on " << threads << " threads";
        }
    }
}

TEST(Pool, AStopHookEndsThePassAfterThePiecesBegun) {
    const int threads = std::max(2, engine::Pool::instance().capacity());
    std::atomic<std::ptrdiff_t> worked{0};
    std::atomic<int> running{0}, asked{0};
    struct Hook {
        std::atomic<int>* asked;
    } context{&asked};
    const auto stop_at_once = [](void* raw) {
        static_cast<Hook*>(raw)->asked->fetch_add(1);
        return true;
    };
    const std::ptrdiff_t rows = std::ptrdiff_t{1} << 26;  // far more pieces than a stop lets run
    const bool finished = engine::split(
        rows, 1, threads,
        [&](std::ptrdiff_t begin, std::ptrdiff_t end, int) {
            running.fetch_add(1);
            // Long enough a piece that the hook's interval has passed.
            const auto until = std::chrono::steady_clock::now() + 2 * engine::stop_interval;
            while (std::chrono::steady_clock::now() < until) {
            }
            worked.fetch_add(end - begin);
            running.fetch_sub(1);
        },
        engine::StopHook{+stop_at_once, &context});
    EXPECT_FALSE(finished);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(running.load(), 0) << "split returned with a piece still running";
    EXPECT_GT(worked.load(), 0);
    EXPECT_LT(worked.load(), rows);
}

TEST(Pool, TakesNoMoreThreadsThanTheWorkIsWorthOrWasAskedFor) {
    const int capacity = engine::Pool::instance().capacity();
    EXPECT_EQ(engine::threads_for(1, 1, 0), 1);
    EXPECT_EQ(engine::threads_for(engine::work_per_thread, 1, 0), 1);
    EXPECT_EQ(engine::threads_for(std::ptrdiff_t{1} << 40, 1, 0), capacity);
    EXPECT_EQ(engine::threads_for(std::ptrdiff_t{1} << 40, 1, 1), 1);
    EXPECT_EQ(engine::threads_for(engine::work_per_thread, 64, 0), std::min(64, capacity));
}

}  // namespace
