// CSV as spreadsheets write it: comma-separated fields, a field in double
// quotes may hold commas, line breaks and doubled quotes, and lines end in
// LF, CRLF or CR. A UTF-8 byte-order mark before the first record is
// skipped. Records are read one at a time and each is limited in size, so
// memory stays flat however long the input, with or without line ends.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

inline constexpr std::size_t default_max_record_bytes = std::size_t{1024} * 1024;

class CsvReader {
public:
    explicit CsvReader(std::istream& in, std::size_t max_record_bytes = default_max_record_bytes)
        : in_(in), max_record_bytes_(max_record_bytes) {}

    // Reads the next record into `fields`; false at the end of the input.
    // `error` is set for a quoted field that never closes, and for a record
    // longer than the limit: that record is read to its end (its line end
    // outside quotes) and its fields are dropped.
    bool next(std::vector<std::string>& fields, std::string& error);

    // The line on which the record last read began (1 for the first).
    std::size_t line() const { return record_line_; }

private:
    int get();
    int peek();
    // Makes at least `count` bytes available from the read position, if the
    // input has them; false at its end.
    bool fill(std::size_t count);
    // How many bytes from the read position, up to `most`, are none of
    // those marked in `stops`.
    std::size_t run_of_others(const std::array<bool, 256>& stops, std::size_t most) const;

    std::istream& in_;
    std::size_t max_record_bytes_;
    // The input is read in chunks of this buffer's size; a field's bytes go
    // from it into the field's string a run at a time, not a byte at a time.
    std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 16);
    std::size_t position_ = 0, end_ = 0;
    std::size_t next_line_ = 1;
    std::size_t record_line_ = 0;
    bool started_ = false;
};

// Appends one field, quoted only when it has to be.
void append_csv_field(std::string& line, std::string_view field);
void write_csv_record(std::ostream& out, const std::vector<std::string>& fields);

}  // namespace orvanta::cli
