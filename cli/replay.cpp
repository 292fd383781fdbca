#include "cli/replay.h"

#include <poll.h>
#include <unistd.h>

#include <charconv>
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
    // Rows and answers go to the output a block at a time, and before the
    // reader waits for rows that have not come yet (a pipe fed as rows
    // happen), so that every answer to a row read is out while it waits.
    CsvWriter writer(out);
    reader.on_wait([&writer, &out] {
        writer.flush();
        out.flush();
    });
    if (!json) {
        for (const auto& name : header) writer.field(name);
        writer.field("answer");
        if (has_offset) writer.field("offset");
        writer.field("reason");
        writer.end_record();
        writer.flush();
        if (const auto status = stop_for_output(out, err, 0)) return *status;
    }
    // Each row lies in the reader's buffer, its fields read in place and a
    // row without quotes copied to the output whole: a row's bytes are
    // copied once, and the strings below are reused from row to row.
    std::vector<ArgType> column_types(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) column_types[c] = f.arguments[argument_of[c]].type;
    CsvRecord row;
    std::vector<ArgValue> values(f.arguments.size());
    Evaluation e{};
    std::string problem, words;
    std::size_t failed = 0;
    const auto append_count = [](std::string& text, std::size_t count) {
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
    };
    while (reader.next(row, error)) {
        const std::size_t line = reader.line();
        std::vector<std::string_view>& fields = row.fields;
        // A blank line, but for a function without arguments, where each
        // line is one call.
        if (fields.size() == 1 && fields[0].empty() && header.size() > 1) continue;
        if (header.empty() && fields.size() == 1 && fields[0].empty()) fields.clear();
        problem.clear();
        if (!error.empty()) problem = error;
        if (problem.empty() && fields.size() > header.size())
            problem = "column " + std::to_string(header.size() + 1) + ": a value beyond the header's " +
                      std::to_string(header.size()) + " columns";
        for (std::size_t c = 0; problem.empty() && c < header.size(); ++c) {
            if (c >= fields.size() || fields[c].empty()) {
                problem = "column " + header[c] + ": missing value";
                break;
            }
            if (!parse_field_into(column_types[c], fields[c], values[argument_of[c]])) {
                problem = "column " + header[c] + ": " + parse_value(column_types[c], fields[c]).error;
                break;
            }
        }
        if (!problem.empty()) {
            ++failed;
            // One write, not one a piece: standard error is unbuffered.
            words.assign(source).append(":");
            append_count(words, line);
            words.append(": ").append(printable(problem)).append("\n");
            err.write(words.data(), static_cast<std::streamsize>(words.size()));
            if (json) {
                words.assign("{\"line\":");
                append_count(words, line);
                writer.line(words.append(",\"error\":").append(json_string(problem)).append("}\n"));
            } else {
                for (std::size_t c = 0; c < header.size(); ++c) writer.field(c < fields.size() ? fields[c] : "");
                writer.field("");
                if (has_offset) writer.field("");
                writer.field(words.assign("error: ").append(problem));
                writer.end_record();
            }
            if (const auto status = stop_for_output(out, err, failed)) return *status;
            continue;
        }
        evaluate_into(f, values, clock, e);
        if (json) {
            words.assign("{\"line\":");
            append_count(words, line);
            writer.line(words.append(",").append(json_evaluation_fields(e)).append("}\n"));
        } else {
            if (row.verbatim && !fields.empty()) {
                writer.fields_as_they_are(row.text);
            } else {
                for (const std::string_view field : fields) writer.field(field);
            }
            char answer[16];  // digits, which need no quotes
            writer.fields_as_they_are({answer, std::to_chars(answer, answer + sizeof answer, e.answer).ptr});
            if (has_offset) writer.field(e.offset ? format_number(*e.offset) : "");
            writer.field(e.reason);
            writer.end_record();
        }
        if (!out) return *stop_for_output(out, err, failed);
    }
    writer.flush();
    out.flush();
    if (const auto status = stop_for_output(out, err, failed)) return *status;
    if (failed > 0) {
        err << source << ": " << failed << (failed == 1 ? " row" : " rows") << " failed\n";
        return 1;
    }
    return 0;
}

}  // namespace orvanta::cli
