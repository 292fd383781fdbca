#include "cli/csv.h"

namespace orvanta::cli {

namespace {
constexpr int eof = std::char_traits<char>::eof();
}

void CsvReader::skip_rest_of_line(bool quoted) {
    for (int c = in_.get(); c != eof; c = in_.get()) {
        if (c == '"') {
            if (quoted && in_.peek() == '"') {
                in_.get();
                continue;
            }
            quoted = !quoted;
            continue;
        }
        if (c == '\n' || c == '\r') {
            if (c == '\r' && in_.peek() == '\n') in_.get();
            ++next_line_;
            if (!quoted) return;
        }
    }
}

bool CsvReader::next(std::vector<std::string>& fields, std::string& error) {
    fields.clear();
    error.clear();
    if (!started_) {
        started_ = true;
        // A UTF-8 byte-order mark, which spreadsheets write.
        if (in_.peek() == 0xEF) {
            in_.get();
            if (in_.peek() == 0xBB) {
                in_.get();
                if (in_.peek() == 0xBF) {
                    in_.get();
                } else {
                    in_.unget();
                    in_.unget();
                }
            } else {
                in_.unget();
            }
        }
    }
    if (skip_pending_) {
        skip_pending_ = false;
        skip_rest_of_line(skip_quoted_);
    }
    record_line_ = next_line_;
    int c = in_.get();
    if (c == eof) return false;
    std::string field;
    std::size_t bytes = 0;
    bool quoted = false;
    for (;; c = in_.get()) {
        if (c == eof) {
            if (quoted) error = "a quoted field is not closed";
            fields.push_back(std::move(field));
            return true;
        }
        if (++bytes > max_record_bytes_) {
            error = "the row is longer than " + std::to_string(max_record_bytes_) + " bytes";
            fields.clear();
            // The byte just read may itself end the line.
            if (!quoted && (c == '\n' || c == '\r')) {
                if (c == '\r' && in_.peek() == '\n') in_.get();
                ++next_line_;
            } else {
                skip_pending_ = true;
                skip_quoted_ = quoted;
            }
            return true;
        }
        const char ch = static_cast<char>(c);
        if (quoted) {
            if (ch == '"') {
                if (in_.peek() == '"') {
                    field += '"';
                    in_.get();
                } else {
                    quoted = false;
                }
            } else {
                // A line end inside quotes counts as a line: LF, CRLF or CR alone.
                if (ch == '\n' || (ch == '\r' && in_.peek() != '\n')) ++next_line_;
                field += ch;
            }
            continue;
        }
        if (ch == '"' && field.empty()) {
            quoted = true;
        } else if (ch == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && in_.peek() == '\n') in_.get();
            ++next_line_;
            fields.push_back(std::move(field));
            return true;
        } else {
            field += ch;
        }
    }
}

void write_csv_field(std::ostream& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out << field;
        return;
    }
    out << '"';
    for (const char ch : field) {
        if (ch == '"') out << '"';
        out << ch;
    }
    out << '"';
}

void write_csv_record(std::ostream& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out << ',';
        write_csv_field(out, fields[i]);
    }
    out << '\n';
}

}  // namespace orvanta::cli
