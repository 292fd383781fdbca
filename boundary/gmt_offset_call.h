// GetGmtOffset's call: its arguments, which the export and the command share.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/argument_table.h"

namespace orvanta::boundary {

// The two values of GetGmtOffset, in export-table order; its third argument,
// offset_out, is where the answer goes.
struct GmtOffsetArguments {
    std::uint32_t server_time;
    std::int32_t use_reference;  // host boolean
};

// GetGmtOffset's values: export name, member, kind, meaning.
inline constexpr auto gmt_offset_argument_table = [] {
    using A = GmtOffsetArguments;
    using enum core::ArgumentKind;
    using core::Argument;
    return std::tuple{
        Argument<&A::server_time, server_time>{"server_time",
                                               "the trading server's clock, whose offset from GMT is measured"},
        Argument<&A::use_reference, host_boolean>{
            "use_reference", "non-zero measures against the time servers' UTC once it is known; 0 the local clock"},
    };
}();

}  // namespace orvanta::boundary
