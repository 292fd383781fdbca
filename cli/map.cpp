/*
 * Draws two SVG pictures of when the time filters allow trading: a year as a calendar of days, and
 * a month as one bar per day with a pixel per minute. Both writers step the server time through
 * the period in a copy of the caller's arguments, ask the time_filters decision function, and map
 * the reason it returns to a Kind. That Kind's colour fills the rectangle, and its name appears in
 * the tooltip and the legend. The image size goes into the opening tag, so it is worked out before
 * any drawing and must agree with the offsets used later for rows and legend.
 */
#include "cli/map.h"

#include "cli/functions.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvanta::cli {

namespace {

using time_filters::CalendarTest;
using time_filters::HoursTest;
using time_filters::WindowVerdict;

// Indexed by month - 1, so callers need a month from 1 to 12. The first three letters serve as the
// short label.
constexpr std::array<std::string_view, 12> month_names = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
// Makes text fit for SVG element content and double-quoted attributes. Each input character is
// looked at once, so the ampersand of an entity just written is not escaped again: "a<b" becomes
// "a&lt;b".
std::string escaped(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += ch;
        }
    }
    return out;
}

// Pads with a zero to at least two digits, so 7 gives "07"; a longer number keeps its digits,
// within the buffer's seven characters.
std::string two_digits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// <chrono>'s civil calendar, as the calendar filter's breakdown uses it.
std::chrono::sys_days first_of(int year, int month) {
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / 1};
}

// The calendar's own last day settles leap years: February 2024 gives 29.
int days_in_month(int year, int month) {
    const auto last = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} / std::chrono::last;
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

// A moment of `day`, `seconds_into_it` after its midnight, as server_time.
std::uint32_t server_time_of(std::chrono::sys_days day, std::int64_t seconds_into_it) {
    // The product is taken in 64 bits before narrowing. Noon on 2 January 1970 is 1 * 86400 +
    // 43200 = 129600. The unsigned 32-bit result covers 1970 to early February 2106; a moment
    // outside that wraps around.
    return static_cast<std::uint32_t>(std::int64_t{day.time_since_epoch().count()} * 86400 + seconds_into_it);
}

// Kinds live in the constant arrays below and are handed out by reference, so two moments of the
// same kind yield the same address. The month map relies on this when it joins minutes.
struct Kind {
    const char* name;    // in the legend
    const char* colour;  // fill
};

// Colours that readers with any common colour-vision deficiency tell apart
// (blue, orange, reddish purple and grey; never red against green), and the
// legend names each.
constexpr Kind open_kind{"open", "#0072b2"};

// The closing filters of can_trade, in the legend's order.
constexpr std::array<Kind, 4> trade_kinds = {{{"closed: 15 December to 15 January", "#8c8c8c"},
                                              {"closed: a blocked weekday", "#cc79a7"},
                                              {"closed: Monday, Thursday or Friday among days 1 to 6", "#e69f00"},
                                              open_kind}};

// Picks by position in trade_kinds, so reordering that array means changing the indices here too.
const Kind& trade_kind(CalendarTest test) {
    switch (test) {
        case CalendarTest::december_from_15th:
        case CalendarTest::january_to_15th: return trade_kinds[0];
        case CalendarTest::blocked_weekday1:
        case CalendarTest::blocked_weekday2: return trade_kinds[1];
        case CalendarTest::early_month_weekday: return trade_kinds[2];
        case CalendarTest::every_test_held: return trade_kinds[3];
    }
    // Reached only by a value that matches no case above; it is drawn as open.
    return trade_kinds[3];
}

// The order is both the legend's and the one hours_kind indexes by.
constexpr std::array<Kind, 4> hours_kinds = {{{"closed: the day is not between day_after and day_before", "#8c8c8c"},
                                              {"closed: outside every window", "#cc79a7"},
                                              {"closed: the last five minutes before a window's end", "#e69f00"},
                                              open_kind}};

// The order of the tests sets which reason wins: open first, then the day limits, then the
// windows. One window in its last five minutes is enough for that kind, even if the other windows
// give a different verdict.
const Kind& hours_kind(const time_filters::HoursDecision& d) {
    if (d.yes) return hours_kinds[3];
    if (d.decided_by == HoursTest::day_before || d.decided_by == HoursTest::day_after) return hours_kinds[0];
    for (const WindowVerdict verdict : d.windows)
        if (verdict == WindowVerdict::last_five_minutes) return hours_kinds[2];
    return hours_kinds[1];
}

// Rows are 20 pixels apart, the same figure both writers multiply by the number of kinds when they
// reserve height.
void legend(std::ostream& out, int x, int y, const Kind* kinds, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int row = y + static_cast<int>(i) * 20;
        out << "<rect x=\"" << x << "\" y=\"" << row << "\" width=\"14\" height=\"14\" fill=\"" << kinds[i].colour
            << "\"/>\n<text x=\"" << x + 22 << "\" y=\"" << row + 12 << "\">" << escaped(kinds[i].name) << "</text>\n";
    }
}

// Leaves the svg element open; the caller writes the closing tag after its last shape. The
// crispEdges setting keeps neighbouring rectangles from showing blurred seams.
void header(std::ostream& out, int width, int height, const std::string& title, const std::string& settings) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
        << width << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << ' ' << height
        << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\" shape-rendering=\"crispEdges\">\n"
        << "<title>" << escaped(title) << "</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << "<text x=\"20\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << escaped(title) << "</text>\n"
        << "<text x=\"20\" y=\"42\" fill=\"#444444\">" << escaped(settings) << "</text>\n";
}

}  // namespace

void write_can_trade_map(std::ostream& out, int year, const time_filters::CalendarArguments& in,
                         const std::string& settings) {
    constexpr int cell = 14, step = 16, left = 110, top = 80;
    const std::chrono::sys_days first_day = first_of(year, 1);
    const int days = static_cast<int>((first_of(year + 1, 1) - first_day).count());
    const int first_weekday = static_cast<int>(std::chrono::weekday{first_day}.c_encoding());
    // Rounds up to whole Sunday-to-Saturday columns. 2024 starts on a Monday (1) and has 366 days:
    // (1 + 366 + 6) / 7 = 53. A leap year starting on a Saturday needs 54.
    const int weeks = (first_weekday + days + 6) / 7;
    const int width = left + weeks * step + 40;
    const int height = top + 7 * step + 30 + static_cast<int>(trade_kinds.size()) * 20 + 20;
    header(out, width, height, "can_trade in " + std::to_string(year) + ": which days may trade", settings);
    for (int w = 0; w < 7; ++w)
        out << "<text x=\"20\" y=\"" << top + w * step + 11 << "\">" << weekday_name(w) << "</text>\n";
    for (int n = 0; n < days; ++n) {
        // One call a day, at noon; the decision carries the date it read.
        time_filters::CalendarArguments at = in;
        at.server_time = server_time_of(first_day + std::chrono::days{n}, std::int64_t{12} * 3600);
        const auto decision = time_filters::decide_can_trade(at);
        const time_filters::CalendarFields& date = decision.date;
        // The column moves on at each Sunday: with a Monday start, 7 January has n = 6 and (1 + 6)
        // / 7 = 1. The row comes from the decision's weekday, so both must count from Sunday as 0.
        const int column = (first_weekday + n) / 7;
        const int x = left + column * step;
        const int y = top + date.weekday * step;
        // The month's name stands above the column that holds its first day.
        if (date.day == 1)
            out << "<text x=\"" << x << "\" y=\"" << top - 8 << "\">"
                << month_names[static_cast<std::size_t>(date.month - 1)].substr(0, 3) << "</text>\n";
        const Kind& kind = trade_kind(decision.decided_by);
        const std::string day = std::to_string(year) + "-" + two_digits(date.month) + "-" + two_digits(date.day);
        out << "<rect id=\"d" << day << "\" x=\"" << x << "\" y=\"" << y << "\" width=\"" << cell << "\" height=\""
            << cell << "\" fill=\"" << kind.colour << "\"><title>" << day << ", " << weekday_name(date.weekday) << ": "
            << kind.name << "</title></rect>\n";
    }
    legend(out, left, top + 7 * step + 24, trade_kinds.data(), trade_kinds.size());
    out << "</svg>\n";
}

void write_can_open_map(std::ostream& out, int year, int month, const time_filters::HoursArguments& in,
                        const std::string& settings) {
    // One minute is one pixel across, so a minute number serves directly as a horizontal offset
    // from left.
    constexpr int row_height = 14, step = 16, left = 70, top = 80, minutes = 24 * 60;
    const int days = days_in_month(year, month);
    const int width = left + minutes + 40;
    const int height = top + days * step + 30 + static_cast<int>(hours_kinds.size()) * 20 + 20;
    header(out, width, height,
           "can_open in " + std::string(month_names[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(year) +
               ": when a position may be opened, minute by minute (UTC as the server's clock)",
           settings);
    // Includes 24 so that the right edge of the day, at left + 1440, gets a label as well.
    for (int hour = 0; hour <= 24; hour += 2) {
        const int x = left + hour * 60;
        out << "<text x=\"" << x << "\" y=\"" << top - 8 << "\" text-anchor=\"middle\">" << two_digits(hour)
            << ":00</text>\n<rect x=\"" << x << "\" y=\"" << top - 4
            << "\" width=\"1\" height=\"4\" fill=\"#444444\"/>\n";
    }
    const std::chrono::sys_days first_day = first_of(year, month);
    for (int d = 0; d < days; ++d) {
        const int y = top + d * step;
        out << "<text x=\"20\" y=\"" << y + 11 << "\">" << month_names[static_cast<std::size_t>(month - 1)].substr(0, 3)
            << ' ' << d + 1 << "</text>\n";
        // One call per minute; runs of the same kind become one rectangle.
        int run_start = 0;
        // Null means no run has begun, so the first minute starts one without drawing anything.
        const Kind* run_kind = nullptr;
        // Goes one step past the last minute. There kind stays null, which differs from the
        // current run and so forces the day's final rectangle out.
        for (int m = 0; m <= minutes; ++m) {
            const Kind* kind = nullptr;
            if (m < minutes) {
                time_filters::HoursArguments at = in;
                at.server_time = server_time_of(first_day + std::chrono::days{d}, std::int64_t{m} * 60);
                kind = &hours_kind(time_filters::decide_can_open(at));
            }
            // Compares addresses, not names or colours; hours_kind must keep returning elements of
            // the one array.
            if (kind == run_kind) continue;
            if (run_kind != nullptr) {
                const std::string from = two_digits(run_start / 60) + ":" + two_digits(run_start % 60);
                // The tooltip names the last minute inside the run, while the width counts up to
                // m. A run from 0 that changes at m = 540 reads "00:00 to 08:59" and is 540 pixels
                // wide.
                const std::string to = two_digits((m - 1) / 60) + ":" + two_digits((m - 1) % 60);
                out << "<rect x=\"" << left + run_start << "\" y=\"" << y << "\" width=\"" << m - run_start
                    << "\" height=\"" << row_height << "\" fill=\"" << run_kind->colour << "\"><title>"
                    << month_names[static_cast<std::size_t>(month - 1)] << ' ' << d + 1 << ", " << from << " to " << to
                    << ": " << run_kind->name << "</title></rect>\n";
            }
            run_start = m;
            run_kind = kind;
        }
    }
    // Starts 24 pixels below the last row, within the space the height sum adds after the rows.
    legend(out, left, top + days * step + 24, hours_kinds.data(), hours_kinds.size());
    out << "</svg>\n";
}

}  // namespace orvanta::cli
