// orvanta map: pictures of the time filters for the people who set them,
// computed by the library's own rules, one call per day or per minute.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace orvanta::cli {

// The year as a calendar: weeks by weekday, months labelled, each day
// coloured by can_trade's answer at noon, with a legend naming the filter
// that closed it. `in.server_time` is not read. `year` is 1970 to 2105.
void write_can_trade_map(std::ostream& out, int year, const time_filters::CalendarArguments& in,
                         const std::string& settings);

// The days of one month against the 24 hours, minute by minute: open time
// coloured, each closed stretch attributed (the day bounds, outside every
// window, the last five minutes of a window). `in.server_time` is not read.
void write_can_open_map(std::ostream& out, int year, int month, const time_filters::HoursArguments& in,
                        const std::string& settings);

}  // namespace orvanta::cli
