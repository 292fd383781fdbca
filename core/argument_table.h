// The form of a function's argument table: each argument's export name, the
// member of the rule's argument struct that holds it, its kind and its
// meaning in one line, in the export table's order.
//
// Each rule header writes its function's table once, beside its argument
// struct; every reader takes the arguments from there: the command (its
// options, help and replay columns), the array passes of the Python package
// (and their docstrings) and the fuzz readers. The exports' signatures are
// written by hand, as the contract in orvanta.h is; a static_assert beside
// them checks them against the table, type by type in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvanta::core {

// The kinds of argument the exports take, each held by one C type.
enum class ArgumentKind : std::uint8_t {
    float64,       // double
    int32,         // signed 32-bit integer (a count of points, a day, an hour, a weekday)
    host_boolean,  // signed 32-bit integer: 0 is false, any other value true
    server_time,   // unsigned 32-bit count of seconds since 1970 of the server's clock
    // A signed 64-bit count of seconds since 1970 of a true UTC: no export
    // takes one; it is the reference that GetGmtOffset's figure over arrays
    // is given beside each server_time.
    whole_seconds,
};

template <ArgumentKind Kind>
struct kind_storage;
template <>
struct kind_storage<ArgumentKind::float64> {
    using type = double;
};
template <>
struct kind_storage<ArgumentKind::int32> {
    using type = std::int32_t;
};
template <>
struct kind_storage<ArgumentKind::host_boolean> {
    using type = std::int32_t;
};
template <>
struct kind_storage<ArgumentKind::server_time> {
    using type = std::uint32_t;
};
template <>
struct kind_storage<ArgumentKind::whole_seconds> {
    using type = std::int64_t;
};

// The C type an argument of `Kind` has, in the export and in its struct.
template <ArgumentKind Kind>
using stored_as = typename kind_storage<Kind>::type;

// The kind as orvanta.h names it.
[[nodiscard]] constexpr std::string_view kind_words(ArgumentKind kind) noexcept {
    switch (kind) {
        case ArgumentKind::float64: return "double";
        case ArgumentKind::int32: return "signed 32-bit integer";
        case ArgumentKind::host_boolean: return "host boolean";
        case ArgumentKind::server_time: return "server_time";
        case ArgumentKind::whole_seconds: return "whole seconds since 1970, in 64 bits";
    }
    return "?";
}

template <typename MemberPointer>
struct member_pointer_parts;
template <typename Object, typename Value>
struct member_pointer_parts<Value Object::*> {
    using object = Object;
    using value = Value;
};

// One argument: its export name, its meaning, and where it lives in the
// argument struct: `Member` of the struct, or, for an argument that belongs
// to one of a group of like records (can_open's hour windows), `Member` of
// element `Index` of the struct's array `Group`.
template <auto Member, ArgumentKind Kind, auto Group = nullptr, std::size_t Index = 0>
struct Argument {
    std::string_view name;
    std::string_view meaning;  // one line, as a trader reads the contract

    static constexpr ArgumentKind kind = Kind;
    using value_type = stored_as<Kind>;
    static constexpr bool in_group = !std::is_null_pointer_v<decltype(Group)>;
    using arguments_type =
        typename member_pointer_parts<std::conditional_t<in_group, decltype(Group), decltype(Member)>>::object;

    static_assert(std::is_same_v<typename member_pointer_parts<decltype(Member)>::value, value_type>,
                  "the member's type is the one its kind is held by");

    [[nodiscard, gnu::always_inline]] static constexpr value_type& of(arguments_type& arguments) noexcept {
        if constexpr (in_group)
            return (arguments.*Group)[Index].*Member;
        else
            return arguments.*Member;
    }
    [[nodiscard, gnu::always_inline]] static constexpr const value_type& of(const arguments_type& arguments) noexcept {
        if constexpr (in_group)
            return (arguments.*Group)[Index].*Member;
        else
            return arguments.*Member;
    }
};

// ---- Reading a table ----------------------------------------------------------

template <const auto& Table>
using table_type = std::remove_cvref_t<decltype(Table)>;

template <const auto& Table>
inline constexpr std::size_t arity = std::tuple_size_v<table_type<Table>>;

// The I-th argument's description.
template <std::size_t I, const auto& Table>
using argument_at = std::tuple_element_t<I, table_type<Table>>;

// The argument struct the table fills.
template <const auto& Table>
using arguments_of = typename argument_at<0, Table>::arguments_type;

// `visit(argument)` for each argument, in order.
template <const auto& Table, typename Visit>
constexpr void for_each_argument(Visit&& visit) {
    std::apply([&visit](const auto&... argument) { (visit(argument), ...); }, Table);
}

// The table's C types in order, as a tuple type: what an export's parameter
// list must be, type by type.
template <typename Table, typename Indices>
struct value_types_of;
template <typename Table, std::size_t... I>
struct value_types_of<Table, std::index_sequence<I...>> {
    using type = std::tuple<typename std::tuple_element_t<I, Table>::value_type...>;
};
template <const auto& Table>
using value_types = typename value_types_of<table_type<Table>, std::make_index_sequence<arity<Table>>>::type;

// The argument struct from values in table order, as an export receives them.
template <const auto& Table, typename... Values>
[[nodiscard, gnu::always_inline]] constexpr arguments_of<Table> arguments_from(Values... values) noexcept {
    static_assert(std::is_same_v<std::tuple<Values...>, value_types<Table>>,
                  "the values are the table's types, in its order");
    arguments_of<Table> arguments{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((argument_at<I, Table>::of(arguments) = values), ...);
    }(std::index_sequence_for<Values...>{});
    return arguments;
}

// Row `row` of columns given in table order, each a contiguous array of its
// argument's C type: the argument struct as a pass over arrays reads it, one
// plain load an argument. The one row reader of every pass over columns.
template <const auto& Table>
[[nodiscard, gnu::always_inline]] inline arguments_of<Table> row_of(const void* const* columns,
                                                                    std::ptrdiff_t row) noexcept {
    arguments_of<Table> arguments{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((argument_at<I, Table>::of(arguments) =
              static_cast<const typename argument_at<I, Table>::value_type*>(columns[I])[row]),
         ...);
    }(std::make_index_sequence<arity<Table>>{});
    return arguments;
}

// The same row where only the arguments of the bit set `Read` (bit I the
// I-th argument) vary from row to row: those are read from their columns,
// the others taken from `fixed`. A pass whose other arguments are one value
// for all its rows reads them once, and the compiler keeps them in
// registers (broadcast across the vector's lanes) instead of loading a
// column of copies for every row.
template <const auto& Table, std::uint64_t Read>
[[nodiscard, gnu::always_inline]] inline arguments_of<Table> row_over(const arguments_of<Table>& fixed,
                                                                      const void* const* columns,
                                                                      std::ptrdiff_t row) noexcept {
    static_assert(arity<Table> <= 64, "one bit an argument");
    arguments_of<Table> arguments = fixed;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((Read >> I & 1U ? void(argument_at<I, Table>::of(arguments) =
                                    static_cast<const typename argument_at<I, Table>::value_type*>(columns[I])[row])
                         : void()),
         ...);
    }(std::make_index_sequence<arity<Table>>{});
    return arguments;
}

// Reached only for a name the table does not have; not constexpr, so a
// constant evaluation that reaches it fails to compile.
void no_argument_of_that_name() noexcept;

// The bit set of the arguments named `names` (bit I the I-th argument); a
// name the table does not have is a compile-time error where this is
// evaluated as a constant.
template <const auto& Table, std::size_t N>
[[nodiscard]] consteval std::uint64_t arguments_named(const std::array<std::string_view, N>& names) {
    std::uint64_t bits = 0;
    for (const std::string_view name : names) {
        std::uint64_t found = 0;
        std::uint64_t bit = 1;
        for_each_argument<Table>([&](const auto& argument) {
            if (argument.name == name) found = bit;
            bit <<= 1U;
        });
        if (found == 0) no_argument_of_that_name();
        bits |= found;
    }
    return bits;
}

// `function` called with the struct's values in table order, as a host would
// call the export.
template <const auto& Table, typename Function>
[[gnu::always_inline]] constexpr decltype(auto) call_with(Function&& function, const arguments_of<Table>& arguments) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
        return function(argument_at<I, Table>::of(arguments)...);
    }(std::make_index_sequence<arity<Table>>{});
}

// The bytes the arguments take in a 32-bit stdcall argument area.
template <const auto& Table>
inline constexpr std::size_t argument_area_bytes = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + sizeof(typename argument_at<I, Table>::value_type));
}(std::make_index_sequence<arity<Table>>{});

}  // namespace orvanta::core
