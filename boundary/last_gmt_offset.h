// What GetGmtOffset hands back for a figure: on the reference way an in-range
// offset is stored first, and the caller then receives the stored one.
#pragma once

#include <atomic>

#include "boundary/module_state.h"
#include "time_filters/gmt_offset.h"

namespace orvanta::boundary {

[[nodiscard]] inline double settle_gmt_offset(const time_filters::GmtOffsetFigure& figure) noexcept {
    if (figure.way != time_filters::OffsetWay::reference) return figure.offset;
    if (figure.in_range) module_state.last_gmt_offset.store(figure.offset, std::memory_order_release);
    // A separate read: with concurrent callers this may be an offset that
    // another call accepted in between.
    return module_state.last_gmt_offset.load(std::memory_order_acquire);
}

}  // namespace orvanta::boundary
