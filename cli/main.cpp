// orvanta: evaluates the library's functions from the command line and says
// why each answered as it did.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/csv.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "cli/map.h"
#include "cli/replay.h"
#include "cli/time_server.h"

namespace {

using namespace orvanta::cli;

constexpr int exit_usage = 2;

void print_program_help(std::ostream& out) {
    out << "orvanta: evaluates Orvanta's decision rules and says which test decided.\n\n"
           "Usage:\n"
           "  orvanta FUNCTION --ARGUMENT VALUE ... [--json]\n"
           "      One call; every argument of the function by its name.\n"
           "  orvanta replay FUNCTION FILE [--json] [--max-row-bytes N]\n"
           "      One call per row of a CSV file (- for standard input) whose header row\n"
           "      names the arguments; writes each row back with two more columns,\n"
           "      answer and reason (GetGmtOffset: answer, offset and reason). A row over\n"
           "      N bytes (default 1 MiB) is an error of its own.\n"
           "  orvanta map can_trade --year YYYY ... --out FILE.svg\n"
           "  orvanta map can_open --month YYYY-MM ... --out FILE.svg\n"
           "      Pictures of the time filters: the days of a year, the minutes of a month.\n"
           "  orvanta time-server [HOST[:PORT] ...] [--json]\n"
           "      Asks each time server once (by default the ORVANTA_TIME_SERVERS list or\n"
           "      the built-in one) and says what it answered; status 0 if one answered.\n"
           "  orvanta FUNCTION --help\n"
           "      The function's arguments, in the export table's order, with their types.\n\n"
           "Functions:\n";
    for (const auto& f : functions())
        out << "  " << f.name << std::string(14 - f.name.size(), ' ') << f.summary << '\n';
    out << "\nserver_time takes a count of seconds (0 to 4294967295; -2147483648 to -1 as a\n"
           "host holding it signed passes them) or an ISO 8601 UTC date: 2012-10-01,\n"
           "2012-10-01T10:00 or 2012-10-01T10:00:00, optionally ending in Z.\n";
}

void print_function_help(std::ostream& out, const Function& f) {
    out << f.name << ": " << f.summary << "\n\nArguments, in the export table's order (" << f.bytes_removed
        << " bytes on 32-bit Windows):\n";
    if (f.arguments.empty()) out << "  none\n";
    for (const auto& a : f.arguments)
        out << "  --" << a.name << std::string(a.name.size() < 24 ? 24 - a.name.size() : 1, ' ') << type_name(a.type)
            << '\n';
    if (f.name == "GetGmtOffset")
        out << "\nThe export's third argument, offset_out, is where the offset is written;\n"
               "here it is printed. Options that the export does not have:\n"
               "  --now SECONDS                 the local clock's reading (default: the system clock)\n"
               "  --reported-utc SECONDS        with --local-utc-at-request: a time-source report\n"
               "  --local-utc-at-request SECONDS   made before the call, so that the reference way\n"
               "                                can be taken\n"
               "Without --reported-utc, --use_reference 1 asks the time source (ORVANTA_TIME_SERVERS\n"
               "or the built-in servers) first, and waits up to 10 s for its answer.\n";
    out << "\nOptions: --json prints the answer as a JSON object.\n";
}

struct Options {
    std::vector<std::pair<std::string, std::string>> named;  // --name value, in order given
    bool json = false;
    bool help = false;
};

// Splits --name value and --name=value pairs; false with a message on error.
bool split_options(int argc, char** argv, int first, Options& options, std::vector<std::string>& positional,
                   std::string& error) {
    for (int i = first; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            const auto equals = arg.find('=');
            if (equals != std::string_view::npos) {
                options.named.emplace_back(std::string(arg.substr(2, equals - 2)), std::string(arg.substr(equals + 1)));
            } else if (i + 1 < argc) {
                options.named.emplace_back(std::string(arg.substr(2)), argv[++i]);
            } else {
                error = "--" + std::string(arg.substr(2)) + " needs a value";
                return false;
            }
        } else {
            positional.emplace_back(arg);
        }
    }
    return true;
}

// The clock options of GetGmtOffset, taken out of `options.named`.
bool take_clock_options(Options& options, ClockOptions& clock, std::string& error) {
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& [name, text] : options.named) {
        if (name != "now" && name != "reported-utc" && name != "local-utc-at-request") {
            rest.emplace_back(name, text);
            continue;
        }
        std::int64_t value = 0;
        const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const bool whole = !text.empty() && parse_error == std::errc{} && end == text.data() + text.size();
        const bool fits = name != "reported-utc" || (value >= std::numeric_limits<std::int32_t>::min() &&
                                                     value <= std::numeric_limits<std::int32_t>::max());
        if (!whole || !fits) {
            error = "--" + name;
            error += ": '" + text + "' is not a whole count of seconds";
            if (whole) error += " in the signed 32-bit range";
            return false;
        }
        if (name == "now") clock.now = value;
        if (name == "reported-utc") clock.reported_utc = static_cast<std::int32_t>(value);
        if (name == "local-utc-at-request") clock.local_utc_at_request = value;
    }
    if (clock.reported_utc.has_value() != clock.local_utc_at_request.has_value()) {
        error = "--reported-utc and --local-utc-at-request go together";
        return false;
    }
    options.named = std::move(rest);
    return true;
}

void print_evaluation(std::ostream& out, const Function& f, const Evaluation& e, bool json) {
    if (json) {
        out << "{\"function\":" << json_string(f.name) << ',' << json_evaluation_fields(e) << "}\n";
        return;
    }
    out << f.name << ": " << e.answer;
    if (e.offset) out << ", offset " << format_number(*e.offset) << " h";
    out << '\n' << e.reason << '\n';
}

int evaluate_once(const Function& f, Options& options) {
    std::string error;
    ClockOptions clock;
    if (f.name == "GetGmtOffset" && !take_clock_options(options, clock, error)) {
        std::cerr << "orvanta " << f.name << ": " << printable(error) << '\n';
        return exit_usage;
    }
    std::vector<std::optional<ArgValue>> values(f.arguments.size());
    std::vector<bool> given(f.arguments.size(), false);
    std::vector<std::string> problems;
    for (const auto& [name, text] : options.named) {
        const auto found = argument_index(f, name);
        if (!found) {
            problems.push_back("--" + name + " is not an argument of " + std::string(f.name));
            continue;
        }
        const std::size_t index = *found;
        if (given[index]) {
            problems.push_back("--" + name + " is given twice");
            continue;
        }
        given[index] = true;
        const auto parsed = parse_value(f.arguments[index].type, text);
        if (!parsed.value) {
            problems.push_back("--" + name + ": " + parsed.error);
            continue;
        }
        values[index] = parsed.value;
    }
    for (std::size_t i = 0; i < given.size(); ++i)
        if (!given[i]) problems.push_back("--" + std::string(f.arguments[i].name) + " is missing");
    if (!problems.empty()) {
        for (const auto& problem : problems) std::cerr << "orvanta " << f.name << ": " << printable(problem) << '\n';
        std::cerr << "See: orvanta " << f.name << " --help\n";
        return exit_usage;
    }
    std::vector<ArgValue> ready;
    ready.reserve(values.size());
    for (const auto& value : values) ready.push_back(*value);
    print_evaluation(std::cout, f, evaluate(f, ready, clock), options.json);
    return 0;  // main checks that the output was written
}

int replay(const Function& f, const std::string& path, Options& options) {
    std::string error;
    ClockOptions clock;
    if (f.name == "GetGmtOffset" && !take_clock_options(options, clock, error)) {
        std::cerr << "orvanta replay: " << printable(error) << '\n';
        return exit_usage;
    }
    std::size_t max_row_bytes = default_max_record_bytes;
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& [name, text] : options.named) {
        if (name != "max-row-bytes") {
            rest.emplace_back(name, text);
            continue;
        }
        std::size_t value = 0;
        const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || parse_error != std::errc{} || end != text.data() + text.size() || value == 0) {
            std::cerr << "orvanta replay: --max-row-bytes: '" << printable(text)
                      << "' is not a positive count of bytes\n";
            return exit_usage;
        }
        max_row_bytes = value;
    }
    options.named = std::move(rest);
    if (!options.named.empty()) {
        std::cerr << "orvanta replay: --" << printable(options.named.front().first)
                  << " is not an option of replay; arguments come from the file's columns\n";
        return exit_usage;
    }
    if (path == "-")
        return replay_csv(f, std::cin, "<stdin>", std::cout, std::cerr, options.json, clock, max_row_bytes);
    std::error_code status;
    if (std::filesystem::is_directory(path, status)) {
        std::cerr << "orvanta replay: " << printable(path) << " is a directory, not a CSV file\n";
        return exit_usage;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "orvanta replay: cannot open " << printable(path) << '\n';
        return exit_usage;
    }
    return replay_csv(f, file, printable(path), std::cout, std::cerr, options.json, clock, max_row_bytes);
}

}  // namespace

namespace {

int draw_map(int argc, char** argv);

int run(int argc, char** argv) {
    if (argc < 2) {
        print_program_help(std::cerr);
        return exit_usage;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        print_program_help(std::cout);
        return 0;
    }
    if (command == "map") return draw_map(argc, argv);
    if (command == "time-server") {
        std::vector<std::string> servers;
        bool json = false;
        for (int i = 2; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "--json") {
                json = true;
            } else if (arg == "--help" || arg == "-h") {
                std::cout << "orvanta time-server [HOST[:PORT] ...] [--json]\n"
                             "Asks each time server once, each of its addresses in turn, with the library's\n"
                             "own SNTP client, and prints the server, the address, its stratum, the round\n"
                             "trip, the server's clock minus the local clock, the UTC the time source would\n"
                             "report, and why a reply was refused. Without servers: the ORVANTA_TIME_SERVERS\n"
                             "list, or the built-in one. Status 0 when one answered, 1 otherwise.\n";
                return 0;
            } else if (arg.substr(0, 2) == "--") {
                std::cerr << "orvanta time-server: unknown option " << arg << '\n';
                return exit_usage;
            } else {
                servers.emplace_back(arg);
            }
        }
        return check_time_servers(servers, json, std::cout, std::cerr);
    }
    const bool replaying = command == "replay";
    Options options;
    std::vector<std::string> positional;
    std::string error;
    if (!split_options(argc, argv, 2, options, positional, error)) {
        std::cerr << "orvanta: " << printable(error) << '\n';
        return exit_usage;
    }
    const std::string function_name = replaying ? (positional.empty() ? "" : positional[0]) : std::string(command);
    const Function* function = find_function(function_name);
    if (replaying && options.help && function == nullptr) {
        print_program_help(std::cout);
        return 0;
    }
    if (function == nullptr) {
        std::cerr << "orvanta: "
                  << (function_name.empty() ? "no function given"
                                            : "unknown function '" + printable(function_name) + "'")
                  << "; see orvanta --help\n";
        return exit_usage;
    }
    if (options.help) {
        print_function_help(std::cout, *function);
        return 0;
    }
    if (replaying) {
        if (positional.size() != 2) {
            std::cerr << "orvanta replay: usage: orvanta replay FUNCTION FILE [--json]\n";
            return exit_usage;
        }
        return replay(*function, positional[1], options);
    }
    if (!positional.empty()) {
        std::cerr << "orvanta " << function->name << ": unexpected '" << printable(positional[0]) << "'\n";
        return exit_usage;
    }
    return evaluate_once(*function, options);
}

// orvanta map can_trade --year YYYY ... --out FILE
// orvanta map can_open --month YYYY-MM ... --out FILE
int draw_map(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    std::string error;
    if (!split_options(argc, argv, 2, options, positional, error)) {
        std::cerr << "orvanta map: " << printable(error) << '\n';
        return exit_usage;
    }
    const char* usage =
        "usage: orvanta map can_trade --year YYYY [the filter's arguments] --out FILE.svg\n"
        "       orvanta map can_open --month YYYY-MM [the day and window arguments] --out FILE.svg\n";
    if (options.help) {
        std::cout << usage
                  << "Draws the filter's answers as an SVG picture, computed by the library's rules: can_trade\n"
                     "one call a day (at noon) over the year, can_open one call a minute over the month. Every\n"
                     "argument of the function is given but server_time (and can_trade's three doubles, which\n"
                     "play no part). --out - writes to standard output.\n";
        return 0;
    }
    const std::string name = positional.empty() ? "" : positional[0];
    if (positional.size() != 1 || (name != "can_trade" && name != "can_open")) {
        std::cerr << "orvanta map: " << usage;
        return exit_usage;
    }
    const Function& f = *find_function(name);
    std::vector<std::optional<ArgValue>> values(f.arguments.size());
    std::optional<int> year, month;
    std::string out_path;
    std::vector<std::string> problems;
    for (const auto& [option, text] : options.named) {
        if (option == "out") {
            out_path = text;
        } else if (option == "year" && name == "can_trade") {
            const auto parsed = parse_value(ArgType::int32, text);
            if (!parsed.value || parsed.value->integer < 1970 || parsed.value->integer > 2105)
                problems.push_back("--year: '" + text + "' is not a year from 1970 to 2105");
            else
                year = static_cast<int>(parsed.value->integer);
        } else if (option == "month" && name == "can_open") {
            int y = 0, m = 0;
            char dash = 0, rest = 0;
            if (std::sscanf(text.c_str(), "%4d%c%2d%c", &y, &dash, &m, &rest) != 3 || dash != '-' || m < 1 || m > 12 ||
                y < 1970 || (y > 2106 || (y == 2106 && m > 1)))
                problems.push_back("--month: '" + text + "' is not a month like 2027-03, from 1970-01 to 2106-01");
            else {
                year = y;
                month = m;
            }
        } else if (const auto index = argument_index(f, option); index && *index != 0) {
            if (values[*index]) {
                problems.push_back("--" + option + " is given twice");
                continue;
            }
            const auto parsed = parse_value(f.arguments[*index].type, text);
            if (!parsed.value)
                problems.push_back("--" + option + ": " + parsed.error);
            else
                values[*index] = parsed.value;
        } else {
            std::string problem = "--" + option;
            problem += " is not an option of orvanta map ";
            problem += name;
            problems.push_back(std::move(problem));
        }
    }
    if (!year) problems.push_back(name == "can_trade" ? "--year is missing" : "--month is missing");
    if (out_path.empty()) problems.push_back("--out is missing");
    const std::size_t optional_from = name == "can_trade" ? 5 : f.arguments.size();  // lot_size and after
    for (std::size_t i = 1; i < f.arguments.size(); ++i) {
        if (!values[i] && i < optional_from)
            problems.push_back("--" + std::string(f.arguments[i].name) + " is missing");
        if (!values[i]) values[i] = ArgValue{};
    }
    if (!problems.empty()) {
        for (const auto& problem : problems) std::cerr << "orvanta map " << name << ": " << printable(problem) << '\n';
        std::cerr << usage;
        return exit_usage;
    }
    std::vector<ArgValue> ready;
    ready.reserve(values.size());
    for (const auto& value : values) ready.push_back(*value);
    std::string settings;
    for (std::size_t i = 1; i < optional_from; ++i) {
        if (!settings.empty()) settings += ", ";
        settings += std::string(f.arguments[i].name) + " " + std::to_string(values[i]->integer);
    }

    std::ofstream file;
    if (out_path != "-") {
        file.open(out_path, std::ios::binary | std::ios::trunc);
        if (!file) {
            std::cerr << "orvanta map: cannot write " << printable(out_path) << '\n';
            return 1;
        }
    }
    std::ostream& out = out_path == "-" ? std::cout : file;
    if (name == "can_trade") {
        write_can_trade_map(out, *year, calendar_arguments(ready), settings);
    } else {
        write_can_open_map(out, *year, *month, hours_arguments(ready), settings);
    }
    out.flush();
    if (out_path != "-") file.close();
    if (!out || (out_path != "-" && file.fail())) {
        std::cerr << "orvanta map: cannot write " << printable(out_path) << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

// Every path ends here, so that a failed write (a full disk, a closed pipe)
// is never reported as success: the output is flushed and checked once.
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    int status = run(argc, argv);
    std::cout.flush();
    if (!std::cout) {
        static bool reported = false;
        if (!reported && status != 1) std::cerr << "orvanta: cannot write the output\n";
        reported = true;
        if (status == 0) status = 1;
    }
    return status;
}
