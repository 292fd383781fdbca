#include "cli/csv.h"

namespace orvanta::cli {

namespace {
constexpr int eof = std::char_traits<char>::eof();
}

// The stream buffer directly, a byte at a time: istream::get builds a sentry
// for every byte, which costs more than the rest of a row's work.
int CsvReader::get() { return in_.rdbuf()->sbumpc(); }
int CsvReader::peek() { return in_.rdbuf()->sgetc(); }

bool CsvReader::next(std::vector<std::string>& fields, std::string& error) {
    error.clear();
    // The fields' strings are reused from record to record: no allocation
    // once they have grown to the file's widths.
    std::size_t count = 0;
    const auto next_field = [&fields, &count]() -> std::string& {
        if (count == fields.size()) fields.emplace_back();
        std::string& slot = fields[count++];
        slot.clear();
        return slot;
    };
    if (!started_) {
        started_ = true;
        // A UTF-8 byte-order mark, which spreadsheets write.
        if (peek() == 0xEF) {
            get();
            if (peek() == 0xBB) {
                get();
                if (peek() == 0xBF) {
                    get();
                } else {
                    in_.rdbuf()->sungetc();
                    in_.rdbuf()->sungetc();
                }
            } else {
                in_.rdbuf()->sungetc();
            }
        }
    }
    record_line_ = next_line_;
    int c = get();
    if (c == eof) {
        fields.clear();
        return false;
    }
    std::string* field = &next_field();
    std::size_t bytes = 0;
    bool quoted = false;
    bool field_empty = true;  // nothing of the current field read yet
    // Past the limit the rest of the record is read by the same rules, its
    // bytes dropped: its quotes and line ends count exactly as a short
    // record's would, so the next record starts where it truly does and
    // every later line number stays right.
    bool too_long = false;
    const auto keep = [&](char ch) {
        field_empty = false;
        if (!too_long) *field += ch;
    };
    for (;; c = get()) {
        if (c == eof) {
            if (quoted && !too_long) error = "a quoted field is not closed";
            fields.resize(too_long ? 0 : count);
            return true;
        }
        // The line end that ends the record is not part of it.
        const bool ends_record = !quoted && (c == '\n' || c == '\r');
        if (!too_long && !ends_record && ++bytes > max_record_bytes_) {
            too_long = true;
            error = "the row is longer than " + std::to_string(max_record_bytes_) + " bytes";
        }
        const char ch = static_cast<char>(c);
        if (quoted) {
            if (ch == '"') {
                if (peek() == '"') {
                    keep('"');
                    get();
                } else {
                    quoted = false;
                }
            } else {
                // A line end inside quotes counts as a line: LF, CRLF or CR alone.
                if (ch == '\n' || (ch == '\r' && peek() != '\n')) ++next_line_;
                keep(ch);
            }
            continue;
        }
        if (ch == '"' && field_empty) {
            quoted = true;
        } else if (ch == ',') {
            if (!too_long) field = &next_field();
            field_empty = true;
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && peek() == '\n') get();
            ++next_line_;
            fields.resize(too_long ? 0 : count);
            return true;
        } else {
            keep(ch);
        }
    }
}

namespace {
// Whether a field must be quoted: one pass, where find_first_of would search
// the field once per special byte.
bool needs_quotes(std::string_view field) {
    for (const char ch : field)
        if (ch == ',' || ch == '"' || ch == '\r' || ch == '\n') return true;
    return false;
}
}  // namespace

void append_csv_field(std::string& line, std::string_view field) {
    if (!needs_quotes(field)) {
        line.append(field);
        return;
    }
    line += '"';
    // Whole stretches between quotes, each quote doubled.
    std::size_t from = 0;
    for (std::size_t quote = field.find('"'); quote != std::string_view::npos; quote = field.find('"', quote + 1)) {
        line.append(field.substr(from, quote + 1 - from));
        line += '"';
        from = quote + 1;
    }
    line.append(field.substr(from));
    line += '"';
}

void write_csv_record(std::ostream& out, const std::vector<std::string>& fields) {
    // One write a record, from a buffer kept between calls.
    thread_local std::string line;
    line.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        append_csv_field(line, fields[i]);
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace orvanta::cli
