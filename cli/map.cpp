#include "cli/map.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvanta::cli {

namespace {

using time_filters::CalendarTest;
using time_filters::HoursTest;
using time_filters::WindowVerdict;

constexpr std::array<std::string_view, 12> month_names = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 7> weekday_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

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

std::string two_digits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

struct Kind {
    const char* name;    // in the legend
    const char* colour;  // fill
};

constexpr Kind open_kind{"open", "#2e9d4f"};

// The closing filters of can_trade, in the legend's order.
constexpr std::array<Kind, 4> trade_kinds = {{{"closed: 15 December to 15 January", "#8c8c8c"},
                                              {"closed: a blocked weekday", "#d64541"},
                                              {"closed: Monday, Thursday or Friday among days 1 to 6", "#f0a030"},
                                              open_kind}};

const Kind& trade_kind(CalendarTest test) {
    switch (test) {
        case CalendarTest::december_from_15th:
        case CalendarTest::january_to_15th: return trade_kinds[0];
        case CalendarTest::blocked_weekday1:
        case CalendarTest::blocked_weekday2: return trade_kinds[1];
        case CalendarTest::early_month_weekday: return trade_kinds[2];
        case CalendarTest::every_test_held: return trade_kinds[3];
    }
    return trade_kinds[3];
}

constexpr std::array<Kind, 4> hours_kinds = {{{"closed: the day is not between day_after and day_before", "#8c8c8c"},
                                              {"closed: outside every window", "#d64541"},
                                              {"closed: the last five minutes before a window's end", "#f0a030"},
                                              open_kind}};

const Kind& hours_kind(const time_filters::HoursDecision& d) {
    if (d.open) return hours_kinds[3];
    if (d.decided_by == HoursTest::day_before || d.decided_by == HoursTest::day_after) return hours_kinds[0];
    for (const WindowVerdict verdict : d.windows)
        if (verdict == WindowVerdict::last_five_minutes) return hours_kinds[2];
    return hours_kinds[1];
}

void legend(std::ostream& out, int x, int y, const Kind* kinds, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int row = y + static_cast<int>(i) * 20;
        out << "<rect x=\"" << x << "\" y=\"" << row << "\" width=\"14\" height=\"14\" fill=\"" << kinds[i].colour
            << "\"/>\n<text x=\"" << x + 22 << "\" y=\"" << row + 12 << "\">" << escaped(kinds[i].name) << "</text>\n";
    }
}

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

std::int64_t days_from_civil(int year, int month, int day) noexcept {
    // Howard Hinnant's days_from_civil: eras of 400 years from 0000-03-01.
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;                                             // [0, 399]
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                     // [0, 146096]
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

void write_can_trade_map(std::ostream& out, int year, const time_filters::CalendarArguments& in,
                         const std::string& settings) {
    constexpr int cell = 14, step = 16, left = 110, top = 80;
    const std::int64_t first_day = days_from_civil(year, 1, 1);
    const int first_weekday = static_cast<int>((first_day % 7 + 11) % 7);  // 1970-01-01 was a Thursday (4)
    const int days = leap(year) ? 366 : 365;
    const int weeks = (first_weekday + days + 6) / 7;
    const int width = left + weeks * step + 40;
    const int height = top + 7 * step + 30 + static_cast<int>(trade_kinds.size()) * 20 + 20;
    header(out, width, height, "can_trade in " + std::to_string(year) + ": which days may trade", settings);
    for (int w = 0; w < 7; ++w)
        out << "<text x=\"20\" y=\"" << top + w * step + 11 << "\">" << weekday_names[static_cast<std::size_t>(w)]
            << "</text>\n";
    int month = 1, day = 1;
    for (int n = 0; n < days; ++n) {
        const int column = (first_weekday + n) / 7;
        const int row = (first_weekday + n) % 7;
        const int x = left + column * step;
        const int y = top + row * step;
        if (day == 1)
            out << "<text x=\"" << x << "\" y=\"" << top - 8 << "\">"
                << month_names[static_cast<std::size_t>(month - 1)].substr(0, 3) << "</text>\n";
        time_filters::CalendarArguments at = in;
        at.server_time = static_cast<std::uint32_t>((first_day + n) * 86400 + std::int64_t{12} * 3600);
        const auto decision = time_filters::decide_can_trade(at);
        const Kind& kind = trade_kind(decision.decided_by);
        const std::string date = std::to_string(year) + "-" + two_digits(month) + "-" + two_digits(day);
        out << "<rect id=\"d" << date << "\" x=\"" << x << "\" y=\"" << y << "\" width=\"" << cell << "\" height=\""
            << cell << "\" fill=\"" << kind.colour << "\"><title>" << date << ", "
            << weekday_names[static_cast<std::size_t>(row)] << ": " << kind.name << "</title></rect>\n";
        if (++day > days_in_month(year, month)) {
            day = 1;
            ++month;
        }
    }
    legend(out, left, top + 7 * step + 24, trade_kinds.data(), trade_kinds.size());
    out << "</svg>\n";
}

void write_can_open_map(std::ostream& out, int year, int month, const time_filters::HoursArguments& in,
                        const std::string& settings) {
    constexpr int row_height = 14, step = 16, left = 70, top = 80, minutes = 24 * 60;
    const int days = days_in_month(year, month);
    const int width = left + minutes + 40;
    const int height = top + days * step + 30 + static_cast<int>(hours_kinds.size()) * 20 + 20;
    header(out, width, height,
           "can_open in " + std::string(month_names[static_cast<std::size_t>(month - 1)]) + " " + std::to_string(year) +
               ": when a position may be opened, minute by minute (UTC as the server's clock)",
           settings);
    for (int hour = 0; hour <= 24; hour += 2) {
        const int x = left + hour * 60;
        out << "<text x=\"" << x << "\" y=\"" << top - 8 << "\" text-anchor=\"middle\">" << two_digits(hour)
            << ":00</text>\n<rect x=\"" << x << "\" y=\"" << top - 4
            << "\" width=\"1\" height=\"4\" fill=\"#444444\"/>\n";
    }
    const std::int64_t first_day = days_from_civil(year, month, 1);
    for (int d = 0; d < days; ++d) {
        const int y = top + d * step;
        out << "<text x=\"20\" y=\"" << y + 11 << "\">" << month_names[static_cast<std::size_t>(month - 1)].substr(0, 3)
            << ' ' << d + 1 << "</text>\n";
        // One call per minute; runs of the same kind become one rectangle.
        int run_start = 0;
        const Kind* run_kind = nullptr;
        for (int m = 0; m <= minutes; ++m) {
            const Kind* kind = nullptr;
            if (m < minutes) {
                time_filters::HoursArguments at = in;
                at.server_time = static_cast<std::uint32_t>((first_day + d) * 86400 + std::int64_t{m} * 60);
                kind = &hours_kind(time_filters::decide_can_open(at));
            }
            if (kind == run_kind) continue;
            if (run_kind != nullptr) {
                const std::string from = two_digits(run_start / 60) + ":" + two_digits(run_start % 60);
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
    legend(out, left, top + days * step + 24, hours_kinds.data(), hours_kinds.size());
    out << "</svg>\n";
}

}  // namespace orvanta::cli
