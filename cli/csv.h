// CSV as spreadsheets write it: comma-separated fields, a field in double
// quotes may hold commas, line breaks and doubled quotes, and lines end in
// LF or CRLF. Records are read one at a time, so memory stays flat however
// long the file.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

class CsvReader {
public:
    explicit CsvReader(std::istream& in) : in_(in) {}

    // Reads the next record into `fields`; false at the end of the input.
    // `error` is set for a quoted field that never closes.
    bool next(std::vector<std::string>& fields, std::string& error);

    // The line on which the record last read began (1 for the first).
    std::size_t line() const { return record_line_; }

private:
    std::istream& in_;
    std::size_t next_line_ = 1;
    std::size_t record_line_ = 0;
};

// Writes one field, quoted only when it has to be.
void write_csv_field(std::ostream& out, std::string_view field);
void write_csv_record(std::ostream& out, const std::vector<std::string>& fields);

}  // namespace orvanta::cli
