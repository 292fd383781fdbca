#include "cli/csv.h"

#include <algorithm>
#include <array>

namespace orvanta::cli {

namespace {
constexpr int eof = std::char_traits<char>::eof();
}

// The stream buffer directly, a chunk at a time: istream::get builds a
// sentry for every byte, and even sbumpc costs a call a byte.
bool CsvReader::fill(std::size_t count) {
    if (end_ - position_ >= count) return true;
    if (position_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(position_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= position_;
        position_ = 0;
    }
    std::streambuf& source = *in_.rdbuf();
    while (end_ < count) {
        // What the stream has at hand, once it has at least a byte: a pipe
        // that brings one row at a time (tail -f) has each answered as it
        // comes, where asking for a whole chunk would wait for the chunk.
        if (source.sgetc() == eof) return false;
        const std::streamsize ready = std::max<std::streamsize>(1, source.in_avail());
        const std::streamsize got = source.sgetn(
            buffer_.data() + end_, std::min(ready, static_cast<std::streamsize>(buffer_.size() - end_)));
        if (got <= 0) return false;
        end_ += static_cast<std::size_t>(got);
    }
    return true;
}

int CsvReader::get() {
    if (position_ == end_ && !fill(1)) return eof;
    return static_cast<unsigned char>(buffer_[position_++]);
}

int CsvReader::peek() {
    if (position_ == end_ && !fill(1)) return eof;
    return static_cast<unsigned char>(buffer_[position_]);
}

namespace {
// The bytes of `stops` as a table a byte indexes: one load and test a byte
// where comparing with each stop would be a compare and branch each.
template <std::size_t N>
constexpr std::array<bool, 256> table_of(const char (&stops)[N]) {
    std::array<bool, 256> table{};
    for (std::size_t s = 0; s + 1 < N; ++s) table[static_cast<unsigned char>(stops[s])] = true;
    return table;
}
constexpr std::array<bool, 256> quoted_stops = table_of("\"\r\n");
constexpr std::array<bool, 256> field_stops = table_of(",\r\n");
constexpr std::array<bool, 256> needs_quoting = table_of(",\"\r\n");
}  // namespace

std::size_t CsvReader::run_of_others(const std::array<bool, 256>& stops, std::size_t most) const {
    const char* const from = buffer_.data() + position_;
    const std::size_t available = std::min(end_ - position_, most);
    for (std::size_t k = 0; k < available; ++k)
        if (stops[static_cast<unsigned char>(from[k])]) return k;
    return available;
}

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
        if (fill(3) && buffer_[position_] == '\xEF' && buffer_[position_ + 1] == '\xBB' &&
            buffer_[position_ + 2] == '\xBF')
            position_ += 3;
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
    // The bytes after one just kept that are none of `stops`, at once: they
    // would each be kept alone, and each counts towards the limit, up to
    // which alone a run goes (the byte that passes it takes the slow way,
    // which says so).
    const auto take_run = [&](const auto& stops) {
        if (too_long) return;
        const std::size_t run = run_of_others(stops, max_record_bytes_ - bytes);
        field->append(buffer_.data() + position_, run);
        position_ += run;
        bytes += run;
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
                take_run(quoted_stops);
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
            // Past its first byte a field that is not quoted takes a quote
            // as it comes.
            keep(ch);
            take_run(field_stops);
        }
    }
}

namespace {
// Whether a field must be quoted: one pass, where find_first_of would search
// the field once per special byte.
bool needs_quotes(std::string_view field) {
    for (const char ch : field)
        if (needs_quoting[static_cast<unsigned char>(ch)]) return true;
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
