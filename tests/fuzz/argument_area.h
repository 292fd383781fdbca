// Reads a raw argument area the way a stdcall callee finds it: first argument
// at the lowest address, each taking its export-table size, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/argument_table.h"

namespace orvanta::fuzzing {

class ArgumentArea {
public:
    ArgumentArea(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool holds(std::size_t bytes) const { return size_ >= bytes; }

    std::int32_t i32() { return take<std::int32_t>(); }
    std::uint32_t u32() { return take<std::uint32_t>(); }
    std::int64_t i64() { return take<std::int64_t>(); }
    double f64() { return take<double>(); }
    std::uint8_t u8() { return take<std::uint8_t>(); }

    // A rule's argument struct, each argument read in its table's order at
    // its kind's size.
    template <const auto& Table>
    core::arguments_of<Table> arguments() {
        core::arguments_of<Table> arguments{};
        core::for_each_argument<Table>([&](const auto& argument) {
            using Argument = std::remove_cvref_t<decltype(argument)>;
            Argument::of(arguments) = take<typename Argument::value_type>();
        });
        return arguments;
    }

private:
    template <typename T>
    T take() {
        T value{};
        if (offset_ + sizeof(T) <= size_) std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace orvanta::fuzzing

// A failed property aborts, which libFuzzer reports with the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            __builtin_trap();                                                                  \
        }                                                                                      \
    } while (false)
