// Eight rows at once: a rule's own text evaluated over vectors of eight rows'
// doubles, for the answers of a pass over arrays on a processor with AVX-512.
//
// The rules are written over a `Real` (signal_and_distance.h, entry_rules.h,
// exit_rules.h): a double for one row, or here `Reals`, eight rows' doubles
// in one register. Every operation the rule text makes on them is the IEEE
// operation it makes on a double (a subtraction, a negation, a product
// rounded once, a quiet comparison that is false on NaN), in each lane, so
// each row's answer is the answer of the row alone. The compiler may mask a
// row's later comparisons by its earlier tests' results, leaving them out
// for a row that has already failed: the answers are the same, and the
// floating-point status flags may differ from another walk's, as the one-row
// call, which stops at the first failure, already differs. What the lanes
// add is where the answers go: a row's yes or no is a bit of a mask
// register, 64 rows' bits are one mask, and one masked store writes their 64
// bool bytes. The compiler's own vectorisation of the scalar text moves each
// group of eight answers through the integer registers and narrows them from
// 64 bits to 8, which costs a third more while the rows fit in the cache.
//
// Built with GCC for x86-64 ELF alone (`ORVANTA_ENGINE_LANES`); elsewhere
// the passes use the compiled clones of the scalar text. The operations
// carry the AVX-512 target themselves, and the pass that uses them is
// flattened into one function of that target: the rule text between them is
// compiled for it there, and never on its own.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define ORVANTA_ENGINE_LANES 1

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/argument_table.h"

#define ORVANTA_LANES_TARGET gnu::target("avx512f")
#define ORVANTA_LANES_PASS gnu::target("arch=x86-64-v4"), gnu::flatten

namespace orvanta::engine::lanes {

inline constexpr std::ptrdiff_t width = 8;

// Eight rows' doubles.
struct Reals {
    __m512d values;
};

// Eight rows' yes or no, bit k for row k.
struct Truths {
    std::uint8_t bits;
};

[[nodiscard, ORVANTA_LANES_TARGET]] inline Reals operator-(const Reals& left, const Reals& right) noexcept {
    return {_mm512_sub_pd(left.values, right.values)};
}
// The sign flipped, as -x flips a double's (NaN and zero too): not 0 - x.
[[nodiscard, ORVANTA_LANES_TARGET]] inline Reals operator-(const Reals& value) noexcept {
    return {_mm512_castsi512_pd(
        _mm512_xor_si512(_mm512_castpd_si512(value.values), _mm512_set1_epi64(std::int64_t{-0x7fff'ffff'ffff'ffff} - 1)))};
}
// A product of doubles, one rounding, as points_to_price(double, double).
[[nodiscard, ORVANTA_LANES_TARGET]] inline Reals points_to_price(const Reals& count, const Reals& point) noexcept {
    return {_mm512_mul_pd(count.values, point.values)};
}
// Not equal, true on NaN, as != is for a double, and quiet.
[[nodiscard, ORVANTA_LANES_TARGET]] inline Truths operator!=(const Reals& left, double right) noexcept {
    return {_mm512_cmp_pd_mask(left.values, _mm512_set1_pd(right), _CMP_NEQ_UQ)};
}
[[nodiscard]] constexpr Truths operator!(Truths value) noexcept { return {static_cast<std::uint8_t>(~value.bits)}; }
[[nodiscard]] constexpr Truths operator|(Truths left, Truths right) noexcept {
    return {static_cast<std::uint8_t>(left.bits | right.bits)};
}
// Quiet comparisons, false on NaN, as above() and below() are for a double.
[[nodiscard, ORVANTA_LANES_TARGET]] inline Truths above(const Reals& left, const Reals& right) noexcept {
    return {_mm512_cmp_pd_mask(left.values, right.values, _CMP_GT_OQ)};
}
[[nodiscard, ORVANTA_LANES_TARGET]] inline Truths below(const Reals& left, const Reals& right) noexcept {
    return {_mm512_cmp_pd_mask(left.values, right.values, _CMP_LT_OQ)};
}
// A count of points as a price distance: the count converts exactly, the
// product is one rounding.
[[nodiscard, ORVANTA_LANES_TARGET]] inline Reals points_to_price(std::int32_t count, const Reals& point) noexcept {
    return {_mm512_mul_pd(_mm512_set1_pd(static_cast<double>(count)), point.values)};
}

// The conjunction of a rule's tests over eight rows: the lanes' counterpart
// of AllHeld (rule_steps.h).
template <typename TestEnum>
class AllHeld {
  public:
    using Test = TestEnum;
    using result_type = Truths;

    template <typename Operand>
    [[nodiscard]] constexpr bool stop(Test, Truths holds, const Operand&, const Operand&) noexcept {
        held_ &= holds.bits;
        return false;
    }
    // A test of a value that is one for every row (a switch).
    template <typename Operand>
    [[nodiscard]] constexpr bool stop(Test, bool holds, const Operand&, const Operand&) noexcept {
        if (!holds) held_ = 0;
        return false;
    }
    [[nodiscard]] constexpr Truths result() const noexcept { return {held_}; }
    template <typename Operands>
    [[nodiscard]] constexpr Truths held(const Operands&) const noexcept {
        return {held_};
    }

  private:
    std::uint8_t held_ = 0xff;
};

// Whether this processor runs the lanes' passes; asked once.
[[nodiscard]] inline bool available() noexcept {
    static const bool present = __builtin_cpu_supports("x86-64-v4") != 0;
    return present;
}

// A rule's arguments in its lanes' form `Of<Reals>`, whose members are the
// table's in the table's order: the members of `Varying` read from their
// columns at `row` (eight rows of each), the others `fixed`'s, a double
// broadcast to every lane and a count as it is.
template <const auto& Table, std::uint64_t Varying, std::size_t I>
[[nodiscard, ORVANTA_LANES_TARGET]] inline auto lane_value(const core::arguments_of<Table>& fixed,
                                                           const void* const* columns, std::ptrdiff_t row) noexcept {
    using A = core::argument_at<I, Table>;
    constexpr bool varies = ((Varying >> I) & 1U) != 0;
    if constexpr (A::kind == core::ArgumentKind::float64) {
        if constexpr (varies)
            return Reals{_mm512_loadu_pd(static_cast<const double*>(columns[I]) + row)};
        else
            return Reals{_mm512_set1_pd(A::of(fixed))};
    } else {
        static_assert(!varies, "only doubles vary over the lanes");
        return A::of(fixed);
    }
}

template <const auto& Table, template <typename> class Of, std::uint64_t Varying, std::size_t... I>
[[nodiscard, ORVANTA_LANES_TARGET]] inline Of<Reals> lanes_at(const core::arguments_of<Table>& fixed,
                                                              const void* const* columns, std::ptrdiff_t row,
                                                              std::index_sequence<I...>) noexcept {
    return Of<Reals>{lane_value<Table, Varying, I>(fixed, columns, row)...};
}

template <const auto& Table, template <typename> class Of, std::uint64_t Varying>
[[nodiscard, ORVANTA_LANES_TARGET]] inline Of<Reals> lanes_over(const core::arguments_of<Table>& fixed,
                                                                const void* const* columns,
                                                                std::ptrdiff_t row) noexcept {
    return lanes_at<Table, Of, Varying>(fixed, columns, row, std::make_index_sequence<core::arity<Table>>{});
}

// Whether `Of<double>`'s members are the table's in the table's order, so
// that lanes_over may fill `Of<Reals>` by position.
template <const auto& Table, template <typename> class Of>
[[nodiscard]] consteval bool members_in_table_order() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        const Of<double> numbered{static_cast<typename core::argument_at<I, Table>::value_type>(I + 1)...};
        return ((core::argument_at<I, Table>::of(numbered) ==
                 static_cast<typename core::argument_at<I, Table>::value_type>(I + 1)) &&
                ...);
    }(std::make_index_sequence<core::arity<Table>>{});
}

// The answers of `count` rows as bool bytes, `holds(fixed, columns, row)`
// giving eight rows' Truths from `row` on; the rows past the last whole
// eight are `tail`'s, one at a time.
template <typename Holds, typename Tail, typename Args>
[[ORVANTA_LANES_PASS]] inline void answers(const Args& fixed, const void* const* __restrict columns, std::ptrdiff_t count,
                                           bool* __restrict out, Holds holds, Tail tail) noexcept {
    constexpr std::ptrdiff_t group = 8 * width;
    const __m512i ones = _mm512_set1_epi8(1);
    std::ptrdiff_t row = 0;
    for (; row + group <= count; row += group) {
        __mmask64 bits = 0;
        for (std::ptrdiff_t lane = 0; lane < group; lane += width)
            bits |= static_cast<__mmask64>(holds(fixed, columns, row + lane).bits) << lane;
        _mm512_storeu_si512(out + row, _mm512_maskz_mov_epi8(bits, ones));
    }
    for (; row + width <= count; row += width) {
        const __m128i bytes = _mm_maskz_mov_epi8(holds(fixed, columns, row).bits, _mm_set1_epi8(1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + row), bytes);
    }
    for (; row < count; ++row) out[row] = tail(row);
}

}  // namespace orvanta::engine::lanes

#endif
