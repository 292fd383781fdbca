// The CSV reader and writer of `orvanta replay`: whatever the bytes, and in
// whatever pieces they come, the records are the same, a record without
// quotes is its own bytes, the numbers read from the fields in the reader's
// buffer are parse_value's (and a field kept as its number's text is that
// text), and the records written back read back the same. The input's first
// byte chooses the size of the pieces, its second the row limit; the rest is
// the CSV.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cli/csv.h"
#include "cli/field_numbers.h"
#include "cli/functions.h"

namespace {

using namespace orvanta::cli;

// A stream that has nothing at hand until asked, then `piece` bytes.
class Pieces : public std::streambuf {
public:
    Pieces(const std::string& text, std::size_t piece) : text_(text), piece_(piece) {}

protected:
    int_type underflow() override {
        if (gptr() != egptr()) return traits_type::to_int_type(*gptr());
        if (at_ == text_.size()) return traits_type::eof();
        const std::size_t length = std::min(piece_, text_.size() - at_);
        char* const from = const_cast<char*>(text_.data()) + at_;
        setg(from, from, from + length);
        at_ += length;
        return traits_type::to_int_type(*gptr());
    }

private:
    const std::string& text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

struct Record {
    std::vector<std::string> fields;
    std::size_t line;
    std::string error;
    bool verbatim;
    std::string text;
    bool operator==(const Record&) const = default;
};

void same_number(ArgType type, std::string_view field) {
    ArgValue quick{-1, -1};
    const bool read = parse_field_into(type, field, quick);
    const ParseResult careful = parse_value(type, field);
    if (read != careful.value.has_value()) __builtin_trap();
    if (!read) return;
    if (type == ArgType::float64 ? std::memcmp(&quick.real, &careful.value->real, sizeof(double)) != 0
                                 : quick.integer != careful.value->integer)
        __builtin_trap();
    // A field kept as its number's text is the text the reasons write for it.
    if (!quick.shortest.empty() && (quick.shortest != field || format_number(quick.real) != field)) __builtin_trap();
}

std::vector<Record> read_all(std::istream& in, std::size_t limit, bool numbers) {
    CsvReader reader(in, limit);
    CsvRecord record;
    std::string error;
    std::vector<Record> records;
    while (reader.next(record, error)) {
        std::string joined;
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            if (i > 0) joined += ',';
            joined.append(record.fields[i]);
            // Read where it lies, with whatever follows it in the buffer.
            if (numbers)
                for (const ArgType type : {ArgType::float64, ArgType::int32, ArgType::server_time})
                    same_number(type, record.fields[i]);
        }
        if (record.verbatim && joined != record.text) __builtin_trap();
        records.push_back({std::vector<std::string>(record.fields.begin(), record.fields.end()), reader.line(), error,
                           record.verbatim, std::string(record.text)});
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0] % 16;                      // [1, 16]
    const std::size_t limit = 1 + static_cast<std::size_t>(data[1]) * 4;  // [1, 1021]
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    std::istringstream whole(text);
    const std::vector<Record> expected = read_all(whole, limit, true);
    Pieces source(text, piece);
    std::istream in(&source);
    if (read_all(in, limit, false) != expected) __builtin_trap();

    // Written back after a first record of its own (so that no field is
    // taken for a byte-order mark) and read again, without a limit that a
    // record reaches: the same fields.
    std::ostringstream out;
    std::vector<std::vector<std::string>> written = {{"first"}};
    {
        CsvWriter writer(out, 64);
        writer.field("first");
        writer.end_record();
        for (const Record& record : expected) {
            if (!record.error.empty()) continue;
            for (const std::string& field : record.fields) writer.field(field);
            writer.end_record();
            written.push_back(record.fields);
        }
    }
    std::istringstream again(out.str());
    std::vector<std::vector<std::string>> reread;
    for (const Record& record : read_all(again, default_max_record_bytes, false)) {
        if (!record.error.empty()) __builtin_trap();
        reread.push_back(record.fields);
    }
    if (reread != written) __builtin_trap();
    return 0;
}
