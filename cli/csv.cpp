#include "cli/csv.h"

#include "cli/functions.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvanta::cli {

static_assert(csv_field_padding_bytes >= field_readable_bytes, "parse_field_into may read the fields");

namespace {
constexpr int eof = std::char_traits<char>::eof();

// The bytes of `stops` as a table a byte indexes: one load and test a byte
// where comparing with each stop would be a compare and branch each.
template <std::size_t N>
constexpr std::array<bool, 256> table_of(const char (&stops)[N]) {
    std::array<bool, 256> table{};
    for (std::size_t s = 0; s + 1 < N; ++s) table[static_cast<unsigned char>(stops[s])] = true;
    return table;
}
constexpr std::array<bool, 256> quoted_stops = table_of("\"\r\n");
// A quote past a field's first byte is kept as it comes, but stops the run:
// the record is then no longer its own bytes when written back.
constexpr std::array<bool, 256> field_stops = table_of(",\"\r\n");
constexpr std::array<bool, 256> needs_quoting = table_of(",\"\r\n");

bool stops_at(const std::array<bool, 256>& stops, char ch) { return stops[static_cast<unsigned char>(ch)]; }
}  // namespace

// The stream buffer directly, as much as it has at hand: istream::get builds
// a sentry for every byte, and even sbumpc costs a call a byte.
bool CsvReader::read_more() {
    if (at_end_) return false;
    if (position_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + position_, end_ - position_);
        end_ -= position_;
        position_ = 0;
    }
    // Only a record longer than the buffer fills it from the front.
    if (end_ == room()) buffer_.resize(room() * 2 + csv_field_padding_bytes);
    std::streambuf& source = *in_.rdbuf();
    // What the stream has at hand, once it has at least a byte: a pipe
    // that brings one row at a time (tail -f) has each answered as it comes,
    // where asking for a whole chunk would wait for the chunk. What a file
    // or a pipe has at hand, the system says (in_avail asks it when the
    // stream's own buffer is empty), and that much is read at once, straight
    // into this buffer: a read a quarter megabyte, where reading what the
    // stream's buffer of 8 KiB took in would be a read and a copy a 8 KiB.
    std::streamsize ready = source.in_avail();
    if (ready <= 0) {
        if (on_wait_) on_wait_();
        if (source.sgetc() == eof) {
            at_end_ = true;
            return false;
        }
        ready = std::max<std::streamsize>(1, source.in_avail());
    }
    const std::streamsize got = source.sgetn(
        buffer_.data() + end_, std::min(ready, static_cast<std::streamsize>(room() - end_)));
    if (got <= 0) {
        at_end_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
}

bool CsvReader::fill(std::size_t count) {
    while (end_ - position_ < count)
        if (!read_more()) return false;
    return true;
}

bool CsvReader::next(std::vector<std::string>& fields, std::string& error) {
    if (!next(scratch_, error)) {
        fields.clear();
        return false;
    }
    // The strings are reused from record to record: no allocation once they
    // have grown to the file's widths.
    fields.resize(scratch_.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].assign(scratch_.fields[i]);
    return true;
}

bool CsvReader::next(CsvRecord& record, std::string& error) {
    error.clear();
    record.fields.clear();
    record.text = {};
    record.verbatim = false;
    if (!started_) {
        started_ = true;
        // A UTF-8 byte-order mark, which spreadsheets write.
        if (fill(3) && buffer_[position_] == '\xEF' && buffer_[position_ + 1] == '\xBB' &&
            buffer_[position_ + 2] == '\xBF')
            position_ += 3;
    }
    record_line_ = next_line_;
    if (position_ == end_ && !read_more()) return false;

    // Offsets from the record's first byte, which stays at position_ while
    // the record is read (the buffer may move under it).
    std::size_t at = 0;           // the next byte to look at
    std::size_t field_start = 0;  // where the current field's value begins
    // A quoted field's value is written down over its own bytes, its quotes
    // left out: `kept` is where its next byte goes.
    std::size_t kept = 0;
    bool moved = false;  // the current field's bytes go to `kept`
    bool quoted = false;
    bool field_empty = true;  // nothing of the current field read yet
    bool any_quote = false;
    // A doubled quote counts as one byte towards the limit.
    std::size_t doubled = 0;
    // Past the limit the rest of the record is read by the same rules, its
    // bytes dropped as they are passed: its quotes and line ends count
    // exactly as a short record's would, so the next record starts where it
    // truly does and every later line number stays right.
    bool too_long = false;
    std::size_t record_end = 0;  // where its line end is, or the input's end
    bool ended = false;
    bool unclosed = false;  // the input ended within quotes
    char* base = buffer_.data() + position_;  // the record's first byte
    const auto end_field = [&] {
        if (!too_long) record.fields.emplace_back(base + field_start, (moved ? kept : at) - field_start);
    };
    for (;;) {
        base = buffer_.data() + position_;
        const std::size_t available = end_ - position_;
        // The byte at `at` needs the one after it (a quote or a CR), which
        // has not come yet.
        bool needs_next = false;
        while (at < available) {
#if defined(__SSE2__)
            if (!quoted && !moved && !too_long && at + 16 <= available) {
                // Sixteen bytes at a time: the commas among them end fields
                // in turn, and the first other stop (a quote or a line end)
                // is left to the rules below, byte by byte. (Past the limit,
                // where what was read is dropped, the field's start is no
                // longer known, so whether it is empty is kept byte by byte.)
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
                const auto mask_of = [&bytes](char stop) {
                    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(stop))));
                };
                const unsigned others = mask_of('"') | mask_of('\n') | mask_of('\r');
                const unsigned first_other = others != 0 ? static_cast<unsigned>(__builtin_ctz(others)) : 16;  // [0, 16]
                for (unsigned commas = mask_of(',') & ((1u << first_other) - 1); commas != 0; commas &= commas - 1) {
                    const std::size_t comma = at + static_cast<unsigned>(__builtin_ctz(commas));
                    if (!too_long) record.fields.emplace_back(base + field_start, comma - field_start);
                    field_start = comma + 1;
                }
                at += first_other;
                field_empty = at == field_start;
                if (first_other == 16) continue;
            }
#endif
            const char ch = base[at];
            const bool last = at + 1 == available;
            if (quoted) {
                if (ch == '"') {
                    if (last && !at_end_) {
                        needs_next = true;
                        break;
                    }
                    if (!last && base[at + 1] == '"') {
                        base[kept++] = '"';
                        at += 2;
                        ++doubled;
                        field_empty = false;
                    } else {
                        quoted = false;
                        ++at;
                    }
                    continue;
                }
                if (ch == '\r' && last && !at_end_) {
                    needs_next = true;
                    break;
                }
                // A line end inside quotes counts as a line: LF, CRLF or CR alone.
                if (ch == '\n' || (ch == '\r' && (last || base[at + 1] != '\n'))) ++next_line_;
                field_empty = false;
                base[kept++] = ch;
                ++at;
                while (at < available && !stops_at(quoted_stops, base[at])) base[kept++] = base[at++];
                continue;
            }
            if (ch == ',') {
                end_field();
                ++at;
                field_start = at;
                moved = false;
                field_empty = true;
                continue;
            }
            if (ch == '\n' || ch == '\r') {
                // The line end that ends the record is not part of it.
                if (ch == '\r' && last && !at_end_) {
                    needs_next = true;
                    break;
                }
                end_field();
                record_end = at;
                at += ch == '\r' && !last && base[at + 1] == '\n' ? 2 : 1;
                ++next_line_;
                ended = true;
                break;
            }
            if (ch == '"') {
                any_quote = true;
                if (field_empty) {
                    quoted = true;
                    moved = true;
                    ++at;
                    field_start = kept = at;
                    continue;
                }
                // Past its first byte a field that is not quoted takes a
                // quote as it comes.
            }
            field_empty = false;
            if (moved) {
                base[kept++] = ch;
                ++at;
                while (at < available && !stops_at(field_stops, base[at])) base[kept++] = base[at++];
            } else {
                ++at;
                while (at < available && !stops_at(field_stops, base[at])) ++at;
            }
        }
        if (ended) break;
        if (!too_long && at - doubled > max_record_bytes_) too_long = true;
        if (too_long) {
            // What is read of it is dropped.
            record.fields.clear();
            position_ += at;
            at = field_start = kept = 0;
        }
        // The fields found so far, from the record's first byte while the
        // buffer moves.
        spans_.clear();
        for (const std::string_view field : record.fields)
            spans_.emplace_back(static_cast<std::size_t>(field.data() - base), field.size());
        const bool more = read_more();
        base = buffer_.data() + position_;
        for (std::size_t i = 0; i < spans_.size(); ++i)
            record.fields[i] = std::string_view(base + spans_[i].first, spans_[i].second);
        if (!more && !needs_next) {
            // The input ends within the record.
            end_field();
            record_end = at;
            unclosed = quoted;
            break;
        }
    }
    if (!too_long && record_end - doubled > max_record_bytes_) too_long = true;
    if (too_long) {
        error = "the row is longer than " + std::to_string(max_record_bytes_) + " bytes";
        record.fields.clear();
    } else {
        if (unclosed) error = "a quoted field is not closed";
        if (!any_quote) {
            record.text = std::string_view(buffer_.data() + position_, record_end);
            record.verbatim = true;
        }
    }
    position_ += at;
    return true;
}

namespace {
// Whether a field must be quoted: one pass, where find_first_of would search
// the field once per special byte.
}  // namespace

bool needs_csv_quotes(std::string_view field) {
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: an explanation is a few dozen.
    const auto any_at = [&field](std::size_t from) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data() + from));
        const auto is = [&bytes](char stop) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(stop)); };
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is(','), is('"')), _mm_or_si128(is('\r'), is('\n')))) != 0;
    };
    if (field.size() >= 16) {
        for (; at + 16 <= field.size(); at += 16)
            if (any_at(at)) return true;
        // The last sixteen bytes, overlapping those looked at, for the rest.
        return at < field.size() && any_at(field.size() - 16);
    }
#endif
    for (; at < field.size(); ++at)
        if (needs_quoting[static_cast<unsigned char>(field[at])]) return true;
    return false;
}

void append_csv_field(std::string& line, std::string_view field) {
    if (!needs_csv_quotes(field)) {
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

void CsvWriter::quoted(std::string_view text) {
    put('"');
    // Whole stretches between quotes, each quote doubled.
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"')) {
        append(text.substr(0, quote + 1));
        put('"');
        text.remove_prefix(quote + 1);
    }
    append(text);
    put('"');
}

}  // namespace orvanta::cli
