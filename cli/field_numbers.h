// The short numbers of a CSV field read in place, a word at a time: the
// replay's fields by the million. Inline, so that the replay's loop over a
// row's columns reads each without a call; anything but a short plain number
// goes to parse_value_into, the careful way, which gives the same value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/functions.h"

namespace orvanta::cli {

namespace field_numbers {

static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");

// The value of `count` ([1, 8]) decimal digits at `at`, read as one word
// (the 8 bytes from `at` may be read): three multiplications where a loop
// would take a step a digit and a mispredicted exit at a length that varies
// from row to row. The digits are moved to the word's top, the bytes after
// them shifted out; a borrow of those bytes, taking '0' off, runs upwards
// only, out of the word.
inline std::uint64_t digits_value(const char* at, std::size_t count) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    word = (word - 0x3030303030303030) << (8 * (8 - count));
    word = word * 10 + (word >> 8);  // pairs of digits, [0, 99]
    constexpr std::uint64_t pair_mask = 0x000000FF000000FF;
    constexpr std::uint64_t hundreds = 100 + (std::uint64_t{1000000} << 32);
    constexpr std::uint64_t units = 1 + (std::uint64_t{10000} << 32);
    return (((word & pair_mask) * hundreds) + (((word >> 16) & pair_mask) * units)) >> 32;  // [0, 10^8)
}

// A number of at most 16 bytes after an optional minus, of at most 8 digits
// before and 8 after a point, read from a field with 32 bytes readable from
// its first: its digits found sixteen bytes at a time, read a word at a
// time. Its value is then Clinger's as above, and the same double.
// Anything else is left to the careful path (false).
// Inlined once for each kind, so that neither the kind nor a call is paid a
// field.
template <bool whole_only>
[[gnu::always_inline]] inline bool parse_short_decimal(std::string_view field, std::int64_t& whole, double& real,
                                                       bool& shortest) {
    const bool negative = !field.empty() && field[0] == '-';
    const char* const digits = field.data() + (negative ? 1 : 0);
    const std::size_t length = field.size() - (negative ? 1 : 0);  // [0, 16] below
    if (length == 0 || length > 16) return false;
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
    const __m128i less_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(less_zero, _mm_set1_epi8(9)), less_zero);
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(is_digit)) & 0xFFFFu;
#else
    unsigned others = 0;
    for (std::size_t k = 0; k < length; ++k)
        if (static_cast<unsigned char>(digits[k]) - unsigned{'0'} > 9) others |= 1u << k;
#endif
    const auto before = static_cast<std::size_t>(__builtin_ctz(others | (1u << length)));  // [0, length]
    if (before == 0 || before > 8) return false;
    std::size_t after = 0;
    if (before < length) {
        after = length - before - 1;
        const unsigned after_bits = (1u << after) - 1;
        if (whole_only || digits[before] != '.' || after == 0 || after > 8 || ((others >> (before + 1)) & after_bits) != 0)
            return false;
    }
    static constexpr std::uint64_t powers[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000};
    std::uint64_t value = digits_value(digits, before);  // [0, 10^8)
    if (after > 0) value = value * powers[after] + digits_value(digits + before + 1, after);  // [0, 10^16)
    if (whole_only) {
        whole = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
        return true;
    }
    if (value > (std::uint64_t{1} << 53)) return false;
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double magnitude =
        after == 0 ? static_cast<double>(value) : static_cast<double>(value) / powers_of_ten[after];
    real = negative ? -magnitude : magnitude;
    // Whether the field is write_number's text for `real`, so that a reason
    // may copy it. With at most 15 significant digits (value < 10^15) it is
    // the shortest that reads back: two decimals of 15 digits or fewer are
    // never the same double, so no shorter one reads back as this one, and
    // of this length there is only itself. It is then written in the fixed
    // form when that is shorter than the exponent form: always with a whole
    // part that has no leading zero; as 0.<zeros><n digits>, 2 + zeros + n
    // bytes against n + (n > 1) + 4 (d.ddde-0z), a tie left to to_chars.
    // A last digit 0 is not the shortest; a whole value is written without
    // this (and a fraction here is never whole: below 10^8, 15 digits).
    shortest = false;
    if (after > 0 && digits[length - 1] != '0' && value < std::uint64_t{1000000000000000}) {
        if (digits[0] != '0') {
            shortest = true;
        } else if (before == 1) {
            std::size_t zeros = 0;  // after the point, before the first other digit
            while (digits[2 + zeros] == '0') ++zeros;
            const std::size_t significant = after - zeros;  // [1, 8]
            shortest = zeros < (significant > 1 ? 3u : 2u);
        }
    }
    return true;
}

}  // namespace field_numbers

// The same value as parse_value, or false where it fails, for a field with
// field_readable_bytes readable from its first byte, whatever its length (a
// field in CsvReader's buffer). A float64 whose field is exactly how the
// number is written back keeps the field as ArgValue::shortest.
[[gnu::always_inline]] inline bool parse_field_into(ArgType type, std::string_view field, ArgValue& value) {
    std::int64_t whole = 0;
    double real = 0;
    bool shortest = false;
    switch (type) {
        case ArgType::host_boolean:
        case ArgType::int32:
            if (field_numbers::parse_short_decimal<true>(field, whole, real, shortest)) {
                value = ArgValue{whole, 0};  // 8 digits at most: within 32 bits
                return true;
            }
            break;
        case ArgType::float64:
            if (field_numbers::parse_short_decimal<false>(field, whole, real, shortest)) {
                value = ArgValue{0, real, shortest ? field : std::string_view{}};
                return true;
            }
            break;
        case ArgType::server_time:
        case ArgType::whole_seconds: break;
    }
    return parse_value_into(type, field, value);
}

}  // namespace orvanta::cli
