// CSV as spreadsheets write it: comma-separated fields, a field in double
// quotes may hold commas, line breaks and doubled quotes, and lines end in
// LF, CRLF or CR. A UTF-8 byte-order mark before the first record is
// skipped. Records are read one at a time and each is limited in size, so
// memory stays flat however long the input, with or without line ends.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::cli {

inline constexpr std::size_t default_max_record_bytes = std::size_t{1024} * 1024;

// From each field's first byte of a CsvRecord this many bytes may be read,
// whatever its length (parse_field_into reads numbers a word at a time).
inline constexpr std::size_t csv_field_padding_bytes = 32;

// One record as read, in the reader's own buffer: valid until the next read.
struct CsvRecord {
    std::vector<std::string_view> fields;
    // The record's bytes as they came, its line end left out, when they hold
    // no quote: the fields written back are then these bytes again, and can
    // be copied whole.
    std::string_view text;
    bool verbatim = false;
};

class CsvReader {
public:
    explicit CsvReader(std::istream& in, std::size_t max_record_bytes = default_max_record_bytes)
        : in_(in), max_record_bytes_(max_record_bytes) {}

    // Reads the next record into `fields`; false at the end of the input.
    // `error` is set for a quoted field that never closes, and for a record
    // longer than the limit: that record is read to its end (its line end
    // outside quotes) and its fields are dropped.
    bool next(std::vector<std::string>& fields, std::string& error);
    // The same, with the fields left in the reader's buffer: no copy of a
    // field is made (a quoted field's doubled quotes are undone in place).
    bool next(CsvRecord& record, std::string& error);

    // The line on which the record last read began (1 for the first).
    std::size_t line() const { return record_line_; }

    // Called before the reader waits for input that has not come yet, so
    // that a writer holding answers in a buffer can let them go: a pipe
    // that brings one row at a time (tail -f) has each answered as it comes.
    void on_wait(std::function<void()> hook) { on_wait_ = std::move(hook); }

private:
    // Makes at least `count` bytes available from the read position, if the
    // input has them; false at its end. The bytes from the read position
    // move to the front of the buffer, which grows when they fill it.
    bool fill(std::size_t count);
    // Reads what the input has at hand, at least a byte, after the bytes
    // held; false at its end.
    bool read_more();

    std::istream& in_;
    std::size_t max_record_bytes_;
    // The input is read in chunks as large as the buffer has room for; a
    // record is parsed where it lies. The buffer grows only to hold a record
    // longer than itself (up to about the limit), so memory stays flat.
    // Past the room for input, csv_field_padding_bytes more, never filled,
    // so that a field's first 32 bytes may be read whatever its length.
    std::vector<char> buffer_ = std::vector<char>((std::size_t{1} << 18) + csv_field_padding_bytes);
    std::size_t room() const { return buffer_.size() - csv_field_padding_bytes; }
    std::size_t position_ = 0, end_ = 0;
    bool at_end_ = false;
    std::size_t next_line_ = 1;
    std::size_t record_line_ = 0;
    bool started_ = false;
    // Each field of the record being read: where it begins and its length,
    // from the record's first byte (the buffer may move while it is read).
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    CsvRecord scratch_;
    std::function<void()> on_wait_;
};

// Appends one field, quoted only when it has to be.
void append_csv_field(std::string& line, std::string_view field);
void write_csv_record(std::ostream& out, const std::vector<std::string>& fields);

// Whether a field must be written in quotes (it holds a comma, a quote or a
// line end).
bool needs_csv_quotes(std::string_view field);

// Records formatted into one buffer, written to the stream in large blocks:
// a write a block, where a write a record costs a call and a stream sentry
// each.
class CsvWriter {
public:
    explicit CsvWriter(std::ostream& out, std::size_t block_bytes = std::size_t{1} << 18)
        : out_(out), buffer_(block_bytes + slack_bytes), block_(block_bytes) {}
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;
    ~CsvWriter() { flush(); }

    // A field, after a comma unless it is the record's first; quoted only
    // when it has to be.
    void field(std::string_view text) {
        separate();
        if (needs_csv_quotes(text))
            quoted(text);
        else
            append(text);
    }
    // Bytes already in CSV form, as one or more fields.
    void fields_as_they_are(std::string_view text) {
        separate();
        append(text);
    }
    // Ends the record; the buffer goes to the stream once it holds a block.
    void end_record() {
        put('\n');
        first_ = true;
        if (size_ >= block_) flush();
    }
    // A line outside records (one JSON object a line), held like them.
    void line(std::string_view text) {
        append(text);
        if (size_ >= block_) flush();
    }
    // Writes what is held; the stream's state says whether it went.
    void flush() {
        if (size_ == 0) return;
        out_.write(buffer_.data(), static_cast<std::streamsize>(size_));
        size_ = 0;
    }

private:
    static constexpr std::size_t slack_bytes = 4096;
    void separate() {
        if (!first_) put(',');
        first_ = false;
    }
    void put(char ch) {
        if (size_ == buffer_.size()) flush();
        buffer_[size_++] = ch;
    }
    void append(std::string_view text) {
        if (text.size() > buffer_.size() - size_) {
            flush();
            // Longer than the whole buffer: straight to the stream.
            if (text.size() > buffer_.size()) {
                out_.write(text.data(), static_cast<std::streamsize>(text.size()));
                return;
            }
        }
        text.copy(buffer_.data() + size_, text.size());
        size_ += text.size();
    }
    // In quotes, each quote doubled.
    void quoted(std::string_view text);

    std::ostream& out_;
    std::vector<char> buffer_;
    std::size_t size_ = 0;
    std::size_t block_;
    bool first_ = true;
};

}  // namespace orvanta::cli
