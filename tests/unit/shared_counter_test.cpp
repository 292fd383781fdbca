// The shared counter through its exports, started anywhere through the
// internal seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "boundary/shared_counter.h"
#include "module_state_seam.h"
#include "orvanta.h"

namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

class SharedCounter : public testing::Test {
protected:
    void SetUp() override { orvanta::test_support::set_shared_count(0); }
    void TearDown() override { orvanta::test_support::set_shared_count(0); }
};

struct CounterCase {
    std::int32_t start;
    std::string_view steps;  // '+' increment, '-' decrement
    std::int32_t expected;
    const char* why;
};

TEST_F(SharedCounter, SequencesFromAnyStart) {
    const CounterCase cases[] = {
        {0, "", 0, "a new library counts 0"},
        {0, "++-", 1, "two up, one down"},
        {0, "-", 0, "the floor at 0"},
        {0, "-+", 1, "a decrement at 0 is not remembered"},
        {0, "+++++-------+", 1, "five up, seven down, one up"},
        {5, "-", 4, "an ordinary decrement"},
        {int32_max, "+", int32_min, "increment wraps past the top"},
        {int32_max, "+-", int32_max, "decrement wraps back from the bottom"},
        {int32_max, "++-", 0, "a negative result is floored"},
        {-1, "-", 0, "from -1 to the floor"},
        {int32_min, "-", int32_max, "from -2147483648 the subtraction wraps and stays"},
    };
    for (const auto& c : cases) {
        orvanta::test_support::set_shared_count(c.start);
        for (const char step : c.steps) step == '+' ? increment() : decrement();
        EXPECT_EQ(quantity(), c.expected) << c.why;
        EXPECT_EQ(quantity(), c.expected) << "quantity changes nothing: " << c.why;
    }
}

void run_threads(int count, void (*body)()) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(body);
    for (auto& thread : threads) thread.join();
}

TEST_F(SharedCounter, ConcurrentIncrementsAreNeverLost) {
    run_threads(8, [] {
        for (int i = 0; i < 100000; ++i) increment();
    });
    EXPECT_EQ(quantity(), 800000);
}

// Each thread lowers only what it raised itself, so the floor is never
// reached and every pair cancels exactly; a lost update shows as a non-zero
// remainder.
TEST_F(SharedCounter, ConcurrentPairsCancel) {
    run_threads(8, [] {
        for (int i = 0; i < 100000; ++i) {
            increment();
            decrement();
        }
    });
    EXPECT_EQ(quantity(), 0);
}

// Decrements far outnumber the count: the floor is hit again and again, and a
// reader must never see the negative value that the subtraction gives before
// the floor replaces it.
TEST_F(SharedCounter, FloorIsPartOfTheSameStep) {
    orvanta::test_support::set_shared_count(1000);
    std::atomic<bool> done{false};
    std::atomic<std::int32_t> lowest{0};
    std::thread observer([&] {
        while (!done.load()) {
            const std::int32_t seen = quantity();
            if (seen < lowest.load()) lowest.store(seen);
        }
    });
    run_threads(7, [] {
        for (int i = 0; i < 50000; ++i) {
            decrement();
            if (i % 4 == 0) increment();
        }
    });
    done.store(true);
    observer.join();
    EXPECT_EQ(lowest.load(), 0);
    EXPECT_GE(quantity(), 0);
}

}  // namespace
