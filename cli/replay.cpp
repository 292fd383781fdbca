#include "cli/replay.h"

#include <poll.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/csv.h"
#include "cli/field_numbers.h"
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

// A column's last field read and its value: a column often holds the same
// field row after row (a level, a point size), and the same bytes read as
// the same value, so sixteen bytes compared stand for a parse.
class LastField {
public:
    bool holds(std::string_view field) const {
        if (field.size() != size_) return false;
#if defined(__SSE2__)
        return _mm_movemask_epi8(_mm_cmpeq_epi8(first_bytes(field), bytes_)) == 0xFFFF;
#else
        return std::memcmp(field.data(), bytes_, size_) == 0;
#endif
    }
    // The value kept, its shortest text pointing at this row's field.
    void into(std::string_view field, ArgValue& value) {
        value = value_;
        if (!value_.shortest.empty()) value.shortest = field;
        misses_ = 0;
    }
    // After a miss: the field read, kept for the next row. A column whose
    // field changes row after row (a price) misses every time: after
    // `misses_to_rest` misses in a row it keeps nothing for `rest_rows`
    // rows (holding no field, it is never matched), then tries again.
    void keep(std::string_view field, const ArgValue& value) {
        if (resting_ > 0) {
            --resting_;
            return;
        }
        // Longer fields are not kept: no field of that size is ever held.
        if (field.size() > 16 || ++misses_ == misses_to_rest) {
            size_ = no_field;
            misses_ = 0;
            resting_ = field.size() > 16 ? 0 : rest_rows;
            return;
        }
        size_ = field.size();
#if defined(__SSE2__)
        bytes_ = first_bytes(field);
#else
        std::memcpy(bytes_, field.data(), size_);
#endif
        value_ = value;
    }

private:
    static constexpr std::size_t no_field = static_cast<std::size_t>(-1);
    static constexpr unsigned misses_to_rest = 8;
    static constexpr unsigned rest_rows = 64;
    std::size_t size_ = no_field;
    unsigned misses_ = 0;
    unsigned resting_ = 0;
#if defined(__SSE2__)
    // A field's bytes, and zeros after them: the reader's buffer has
    // csv_field_padding_bytes readable past a field's first byte.
    static __m128i first_bytes(std::string_view field) {
        static constexpr char ones_then_zeros[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones_then_zeros + 16 - field.size()));
        return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data())), keep);
    }
    __m128i bytes_ = _mm_setzero_si128();
#else
    char bytes_[16] = {};
#endif
    ArgValue value_;
};
static_assert(csv_field_padding_bytes >= 16, "LastField reads sixteen bytes of a field");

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
    std::vector<LastField> same_as_before(header.size());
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
        // Every field read where it lies; the words of what is wrong with a
        // row only for a row that fails, in the order below.
        const std::size_t columns = header.size();
        bool good = error.empty() && fields.size() >= columns;  // fewer: a value missing
        for (std::size_t c = 0; good && c < columns; ++c) {
            const std::string_view field = fields[c];
            ArgValue& value = values[argument_of[c]];
            if (same_as_before[c].holds(field)) {
                same_as_before[c].into(field, value);
            } else if (!field.empty() && parse_field_into(column_types[c], field, value)) {
                same_as_before[c].keep(field, value);
            } else {
                good = false;
            }
        }
        problem.clear();
        if (!good || fields.size() > columns) {
            if (!error.empty()) problem = error;
            if (problem.empty() && fields.size() > columns)
                problem = "column " + std::to_string(columns + 1) + ": a value beyond the header's " +
                          std::to_string(columns) + " columns";
            for (std::size_t c = 0; problem.empty() && c < columns; ++c) {
                if (c >= fields.size() || fields[c].empty()) {
                    problem = "column " + header[c] + ": missing value";
                    break;
                }
                if (!parse_field_into(column_types[c], fields[c], values[argument_of[c]]))
                    problem = "column " + header[c] + ": " + parse_value(column_types[c], fields[c]).error;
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
            if (e.reason_plain)
                writer.fields_as_they_are(e.reason);
            else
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

int replay_journal(std::istream& in, const std::string& source, std::ostream& out, std::ostream& err) {
    std::string error;
    CsvReader reader(in);
    std::vector<std::string> header;
    if (!reader.next(header, error) || !error.empty()) {
        err << source << ":1: " << (error.empty() ? "no header row" : error) << '\n';
        return replay_usage_error;
    }
    // The columns by name: their order is the writer's.
    const auto column_of = [&header](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t c = 0; c < header.size(); ++c)
            if (header[c] == name) return c;
        return std::nullopt;
    };
    const auto kind = column_of("kind"), function = column_of("function"), answer = column_of("answer");
    bool header_ok = true;
    for (const auto& [name, column] : {std::pair{"kind", kind}, {"function", function}, {"answer", answer}})
        if (!column) {
            err << source << ":1: no column '" << name << "' (a journal's call rows need kind, function and answer)\n";
            header_ok = false;
        }
    if (!header_ok) return replay_usage_error;

    std::vector<std::string> row;
    std::vector<ArgValue> values;
    std::size_t calls = 0, failed = 0;
    const auto fail_row = [&](std::size_t line, const std::string& problem) {
        ++failed;
        err << source << ':' << line << ": " << printable(problem) << '\n';
    };
    while (reader.next(row, error)) {
        const std::size_t line = reader.line();
        if (!error.empty()) {
            fail_row(line, error);
            continue;
        }
        if (row.size() == 1 && row[0].empty()) continue;  // a blank line
        const auto field = [&row](std::size_t c) -> std::string_view {
            if (c < row.size()) return row[c];
            return {};  // a row shorter than the header: the rest empty
        };
        // Order rows are the orders the answers made: nothing to call.
        if (field(*kind) != "call") {
            if (field(*kind) != "order") fail_row(line, "kind '" + std::string(field(*kind)) + "' is neither call nor order");
            continue;
        }
        ++calls;
        const std::string_view name = field(*function);
        const Function* f = find_function(name);
        if (f == nullptr || f->arguments.empty() || f->writes_offset) {
            fail_row(line, "function '" + std::string(name) + "' is not one of the rules a journal calls");
            continue;
        }
        // Each argument from the column of its own name.
        values.assign(f->arguments.size(), ArgValue{});
        std::string problem;
        for (std::size_t i = 0; problem.empty() && i < f->arguments.size(); ++i) {
            const Parameter& argument = f->arguments[i];
            const auto column = column_of(argument.name);
            if (!column) {
                problem = "no column for argument '" + std::string(argument.name) + "' of " + std::string(name);
            } else if (field(*column).empty()) {
                problem = "column " + std::string(argument.name) + ": missing value";
            } else {
                ParseResult parsed = parse_value(argument.type, field(*column));
                if (!parsed.value)
                    problem = "column " + std::string(argument.name) + ": " + parsed.error;
                else
                    values[i] = *parsed.value;
            }
        }
        const auto logged = parse_integer(field(*answer));
        if (problem.empty() && !logged) problem = "column answer: '" + std::string(field(*answer)) + "' is not an answer";
        if (!problem.empty()) {
            fail_row(line, problem);
            continue;
        }
        const Evaluation e = evaluate(*f, values);
        if (e.answer != *logged)
            fail_row(line, std::string(name) + " answers " + std::to_string(e.answer) + ", the journal says " +
                               std::to_string(*logged) + ": " + e.reason);
    }
    if (!error.empty()) fail_row(reader.line(), error);
    if (failed > 0) {
        err << source << ": " << failed << " of " << calls << (calls == 1 ? " call" : " calls")
            << (failed == 1 ? " differs" : " differ") << " from the journal\n";
        return 1;
    }
    out << source << ": " << calls << (calls == 1 ? " call" : " calls") << ", every answer as the journal says\n";
    out.flush();
    return out ? 0 : 1;
}

}  // namespace orvanta::cli
