// A rule's arguments over a history of rows, as the engine reads them: each
// argument a column of its C type (one value a row), the rows' clock held as
// 64-bit seconds (for a server_time argument), or one value for every row.
// Rows are read through core::row_of, the one reader of a row of argument
// columns, and nothing here knows where the columns came from (numpy's
// arrays, a CSV file's parsed columns).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/argument_table.h"

// The block passes are compiled for several vector units, and the loader
// picks the widest this processor has; the lanes compute exactly what the
// scalar code computes (IEEE double operations one at a time, no fused
// multiply-add: the build says -ffp-contract=off). Clones need the ELF
// loader's indirect functions; clang, which the static analysis runs on, has
// no clones of templates; and under ThreadSanitizer the loader would run the
// clones' instrumented resolvers before the sanitizer's runtime is up.
#if defined(__clang__) || !defined(__ELF__) || defined(__SANITIZE_THREAD__)
#define ORVANTA_ENGINE_CLONES
#else
#define ORVANTA_ENGINE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "sse4.2", "default")))
#endif

namespace orvanta::engine {

// Rows a block pass reads at once.
inline constexpr std::ptrdiff_t block_rows = 64;

// One argument's values over the rows. `values`, when given, is contiguous
// and at least as long as the rows; `seconds` (server_time arguments alone)
// is the rows' clock as 64-bit seconds already checked to lie from 0 to
// 4294967295, read in place rather than converted first; neither: `scalar`
// at every row.
template <typename T>
struct Column {
    const T* values = nullptr;
    const std::int64_t* seconds = nullptr;
    T scalar{};

    [[nodiscard]] static Column of(const T* values) noexcept { return Column{values, nullptr, T{}}; }
    [[nodiscard]] static Column constant(T value) noexcept { return Column{nullptr, nullptr, value}; }
    [[nodiscard]] bool varies() const noexcept { return values != nullptr || seconds != nullptr; }
    [[nodiscard]] T at(std::ptrdiff_t row) const noexcept {
        if constexpr (std::is_same_v<T, std::uint32_t>)
            if (seconds != nullptr) return static_cast<std::uint32_t>(seconds[row]);
        return values != nullptr ? values[row] : scalar;
    }
};

// The columns of a rule's arguments, in its argument table's order. An
// argument may be marked as the caller's to supply (`from_loop`): a block
// pass reads some fixed value for it, which the caller replaces. Small (a
// pointer and a value an argument), so that a sweep's many sets cost little
// to hand over; the block passes' copies of the constants are the runner's
// (Repeated).
template <const auto& Table>
class RuleColumns {
  public:
    using Arguments = core::arguments_of<Table>;
    static constexpr std::size_t arity = core::arity<Table>;
    template <std::size_t I>
    using value_type = typename core::argument_at<I, Table>::value_type;

    template <std::size_t I>
    [[nodiscard]] Column<value_type<I>>& column() noexcept {
        return std::get<I>(columns_);
    }
    template <std::size_t I>
    [[nodiscard]] const Column<value_type<I>>& column() const noexcept {
        return std::get<I>(columns_);
    }
    void set_from_loop(std::size_t index, bool from_loop) noexcept { from_loop_[index] = from_loop; }
    [[nodiscard]] bool from_loop(std::string_view name) const noexcept {
        const auto index = index_of(name);
        return index < arity && from_loop_[index];
    }
    // The argument's position in the table; `arity` when it has none.
    [[nodiscard]] static constexpr std::size_t index_of(std::string_view name) noexcept {
        std::size_t found = arity;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((found = found == arity && std::get<I>(Table).name == name ? I : found), ...);
        }(std::make_index_sequence<arity>{});
        return found;
    }
    // Sets the named argument to one value for every row.
    template <typename T>
    void set_constant(std::string_view name, T value) noexcept {
        each([&]<std::size_t I>(auto& column) {
            if constexpr (std::is_same_v<value_type<I>, T>)
                if (std::get<I>(Table).name == name) column = Column<T>::constant(value);
        });
    }
    // Whether every argument but `except` is one value for all rows.
    [[nodiscard]] bool fixed_but(std::string_view except) const noexcept {
        bool fixed = true;
        each([&]<std::size_t I>(const auto& column) {
            fixed = fixed && (!column.varies() || std::get<I>(Table).name == except);
        });
        return fixed;
    }

  private:
    template <std::size_t... I>
    static auto repeated_of(std::index_sequence<I...>) -> std::tuple<std::array<value_type<I>, block_rows>...>;

  public:
    // Each constant written out as a block's worth of values, for the block
    // passes, which read every argument as a column of the block's rows.
    // (Left unset until prepare fills them: a set's run makes one for each
    // rule it asks.)
    struct Repeated {
        alignas(64) decltype(repeated_of(std::make_index_sequence<arity>{})) values;
    };
    // Fills `repeated` from the columns as they are set, before any block is
    // read.
    void prepare(Repeated& repeated) const noexcept {
        each([&]<std::size_t I>(const auto& column) { std::get<I>(repeated.values).fill(column.scalar); });
    }

    // A block's columns from row `first`, `count` rows: row r of the block
    // is row first + r. A column of 64-bit seconds is written into
    // `repeated` as the argument's own type for the block's rows.
    struct Block {
        std::array<const void*, arity> column;
        [[nodiscard, gnu::always_inline]] Arguments row(std::ptrdiff_t r) const noexcept {
            return core::row_of<Table>(column.data(), r);
        }
    };
    [[nodiscard]] Block block(std::ptrdiff_t first, std::ptrdiff_t count, Repeated& repeated) const noexcept {
        Block out{};
        each([&]<std::size_t I>(const auto& column) {
            auto& mine = std::get<I>(repeated.values);
            if (column.values != nullptr) {
                out.column[I] = column.values + first;
                return;
            }
            if (column.seconds != nullptr)
                for (std::ptrdiff_t r = 0; r < count; ++r) mine[static_cast<std::size_t>(r)] = column.at(first + r);
            out.column[I] = mine.data();
        });
        return out;
    }

  private:
    template <std::size_t... I>
    static auto columns_of(std::index_sequence<I...>) -> std::tuple<Column<value_type<I>>...>;
    template <typename F>
    void each(F&& f) {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (f.template operator()<I>(std::get<I>(columns_)), ...); }(
            std::make_index_sequence<arity>{});
    }
    template <typename F>
    void each(F&& f) const {
        [&]<std::size_t... I>(std::index_sequence<I...>) { (f.template operator()<I>(std::get<I>(columns_)), ...); }(
            std::make_index_sequence<arity>{});
    }

    decltype(columns_of(std::make_index_sequence<arity>{})) columns_{};
    std::array<bool, arity> from_loop_{};
};

}  // namespace orvanta::engine
