// How a rule's ordered tests are walked. Each signal rule is written once, as
// its tests in order, each handed to `steps.stop(test, holds, quantity,
// bound)`; the rule returns `steps.result()` when that says stop, and
// `steps.held(...)` after the last test. Two walks share that one text:
//
// - StopAtFirstFailure, for one call (the exports, the explanations): stops at
//   the first test that fails and keeps its operands. The fewest instructions
//   for a call, which is what a host calling once per tick pays for.
// - EveryTest, for passes over arrays of rows: never stops, makes every test
//   and keeps which ones failed as bits. No branch depends on the values, so
//   a pass over millions of rows pays no misprediction per row; the first set
//   bit is the test that StopAtFirstFailure would have stopped at. What
//   explains a pass (decide_*, the counts of a sweep) reads these bits.
// - AllHeld, for the answers of a pass over arrays: makes every test too, but
//   keeps only their conjunction, one bool. The operands and the bits are
//   dead, so a row compiles to the comparisons and one "and" each, and a
//   vectorised loop stores the answer bytes directly; the answer is the same
//   as the other walks', since every comparison is the same text. The
//   engine has the same conjunction over several rows at once
//   (engine/lanes.h), the rule text walked over vectors of rows' doubles.
#pragma once

#include <bit>
#include <cstdint>

namespace orvanta::signal_rules {

// The operands of one comparison, as the rule compared them: the quantity
// tested and the bound it had to pass. `Real` is a double, or a vector of
// rows' doubles where a pass evaluates several rows at once.
template <typename Real = double>
struct Operands {
    Real quantity;
    Real bound;
};

template <typename Decision>
class StopAtFirstFailure {
  public:
    using Test = decltype(Decision::decided_by);
    using result_type = Decision;

    [[nodiscard]] constexpr bool stop(Test test, bool holds, double quantity, double bound) noexcept {
        if (holds) return false;
        decision_ = {test, false, quantity, bound};
        return true;
    }
    [[nodiscard]] constexpr Decision result() const noexcept { return decision_; }
    [[nodiscard]] constexpr Decision held(Operands<> last) const noexcept {
        return {Test::every_test_held, true, last.quantity, last.bound};
    }

  private:
    Decision decision_{};
};

// The tests of a rule's enum are numbered in the order they are made, so bit
// k of the result is test k.
template <typename TestEnum>
class EveryTest {
  public:
    using Test = TestEnum;
    using result_type = std::uint32_t;

    [[nodiscard]] constexpr bool stop(Test test, bool holds, double, double) noexcept {
        failed_ |= static_cast<std::uint32_t>(!holds) << static_cast<unsigned>(test);
        return false;
    }
    [[nodiscard]] constexpr std::uint32_t result() const noexcept { return failed_; }
    [[nodiscard]] constexpr std::uint32_t held(Operands<>) const noexcept { return failed_; }

  private:
    std::uint32_t failed_ = 0;
};

template <typename TestEnum>
class AllHeld {
  public:
    using Test = TestEnum;
    using result_type = bool;

    [[nodiscard]] constexpr bool stop(Test, bool holds, double, double) noexcept {
        // An "or" of the failures in a word, as EveryTest keeps them but
        // without their places: no branch depends on the values, and the
        // vector unit keeps the word in its mask registers.
        failed_ |= static_cast<std::uint32_t>(!holds);
        return false;
    }
    [[nodiscard]] constexpr bool result() const noexcept { return failed_ == 0; }
    [[nodiscard]] constexpr bool held(Operands<>) const noexcept { return failed_ == 0; }

  private:
    std::uint32_t failed_ = 0;
};

// The test that decided, from EveryTest's bits: the first that failed, or
// every_test_held.
template <typename Test>
[[nodiscard]] constexpr Test first_failed_test(std::uint32_t failed) noexcept {
    return failed == 0 ? Test::every_test_held : static_cast<Test>(std::countr_zero(failed));
}

}  // namespace orvanta::signal_rules
