#include "cli/replay.h"

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/csv.h"
#include "cli/json.h"

namespace orvanta::cli {

namespace {

// Nothing while the output takes what is written; else the status to stop
// with at once: 1 for a failed write (said once), or, when the reader has
// closed the pipe (| head), quietly the status of the rows replayed so far.
std::optional<int> stop_for_output(std::ostream& out, std::ostream& err, std::size_t failed) {
    if (out) return std::nullopt;
    if (output_reader_closed()) return failed > 0 ? 1 : 0;
    err << "orvanta replay: cannot write the output\n";
    return 1;
}

}  // namespace

bool output_reader_closed() {
    // The write end of a pipe or socket whose reader has gone polls as an
    // error (or a hang-up); a full disk or a file does not.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

int replay_csv(const Function& f, std::istream& in, const std::string& source, std::ostream& out, std::ostream& err,
               bool json, const ClockOptions& clock, std::size_t max_row_bytes) {
    std::string error;
    CsvReader reader(in, max_row_bytes);

    std::vector<std::string> header;
    if (!reader.next(header, error) || !error.empty()) {
        if (error.empty() && f.arguments.empty()) {
            // No argument and no line at all: nothing to replay.
            return 0;
        }
        err << source << ":1: " << (error.empty() ? "no header row" : error) << '\n';
        return replay_usage_error;
    }
    if (f.arguments.empty() && header.size() == 1 && header[0].empty()) header.clear();
    // column -> argument index
    std::vector<std::size_t> argument_of(header.size());
    std::vector<bool> present(f.arguments.size(), false);
    bool header_ok = true;
    for (std::size_t c = 0; c < header.size(); ++c) {
        const auto index = argument_index(f, header[c]);
        if (!index) {
            err << source << ":1: column " << c + 1 << ": unknown argument '" << printable(header[c]) << "' of "
                << f.name << '\n';
            header_ok = false;
        } else if (present[*index]) {
            err << source << ":1: column " << c + 1 << ": '" << printable(header[c]) << "' appears twice\n";
            header_ok = false;
        } else {
            present[*index] = true;
            argument_of[c] = *index;
        }
    }
    for (std::size_t i = 0; i < present.size(); ++i)
        if (!present[i]) {
            err << source << ":1: no column for argument '" << f.arguments[i].name << "'\n";
            header_ok = false;
        }
    if (!header_ok) return replay_usage_error;

    const bool has_offset = f.writes_offset;
    if (!json) {
        std::vector<std::string> out_header = header;
        out_header.emplace_back("answer");
        if (has_offset) out_header.emplace_back("offset");
        out_header.emplace_back("reason");
        write_csv_record(out, out_header);
        if (const auto status = stop_for_output(out, err, 0)) return *status;
    }
    std::vector<std::string> row;
    std::vector<ArgValue> values(f.arguments.size());
    std::size_t failed = 0;
    while (reader.next(row, error)) {
        const std::size_t line = reader.line();
        // A blank line, but for a function without arguments, where each
        // line is one call.
        if (row.size() == 1 && row[0].empty() && header.size() > 1) continue;
        if (header.empty() && row.size() == 1 && row[0].empty()) row.clear();
        std::string problem = error;
        if (problem.empty() && row.size() > header.size())
            problem = "column " + std::to_string(header.size() + 1) + ": a value beyond the header's " +
                      std::to_string(header.size()) + " columns";
        for (std::size_t c = 0; problem.empty() && c < header.size(); ++c) {
            if (c >= row.size() || row[c].empty()) {
                problem = "column " + header[c] + ": missing value";
                break;
            }
            const auto parsed = parse_value(f.arguments[argument_of[c]].type, row[c]);
            if (!parsed.value) {
                problem = "column " + header[c] + ": " + parsed.error;
                break;
            }
            values[argument_of[c]] = *parsed.value;
        }
        if (!problem.empty()) {
            ++failed;
            err << source << ':' << line << ": " << printable(problem) << '\n';
            if (json) {
                out << "{\"line\":" << line << ",\"error\":" << json_string(problem) << "}\n";
            } else {
                row.resize(header.size());
                row.emplace_back("");
                if (has_offset) row.emplace_back("");
                row.emplace_back("error: " + problem);
                write_csv_record(out, row);
            }
            if (const auto status = stop_for_output(out, err, failed)) return *status;
            continue;
        }
        const Evaluation e = evaluate(f, values, clock);
        if (json) {
            out << "{\"line\":" << line << ',' << json_evaluation_fields(e) << "}\n";
        } else {
            row.emplace_back(std::to_string(e.answer));
            if (has_offset) row.emplace_back(e.offset ? format_number(*e.offset) : "");
            row.emplace_back(e.reason);
            write_csv_record(out, row);
        }
        if (const auto status = stop_for_output(out, err, failed)) return *status;
    }
    out.flush();
    if (const auto status = stop_for_output(out, err, failed)) return *status;
    if (failed > 0) {
        err << source << ": " << failed << (failed == 1 ? " row" : " rows") << " failed\n";
        return 1;
    }
    return 0;
}

}  // namespace orvanta::cli
