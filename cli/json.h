// Just enough JSON output for the command line's --json.
#pragma once

#include <string>
#include <string_view>

#include "cli/functions.h"

namespace orvanta::cli {

namespace detail {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// (overlong forms, surrogates and values past U+10FFFF are not well formed).
inline std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace detail

// A JSON string: valid UTF-8 always, whatever the input held. A byte that
// does not begin a well-formed UTF-8 sequence becomes U+FFFD.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char ch = text[i];
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x80) {
            const std::size_t length = detail::utf8_sequence_length(text.substr(i));
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(byte >> 4) & 0xF];
                    out += hex[byte & 0xF];
                } else {
                    out += ch;
                }
        }
        ++i;
    }
    return out + "\"";
}

// The fields of one evaluation, without braces, for an object that may
// carry more: "answer", "offset" (GetGmtOffset), "test" (the deciding test, by
// its name in the rule) and "reason".
inline std::string json_evaluation_fields(const Evaluation& e) {
    std::string out = "\"answer\":" + std::to_string(e.answer);
    if (e.offset) out += ",\"offset\":" + format_number(*e.offset);
    out += ",\"test\":" + json_string(e.test);
    out += ",\"reason\":" + json_string(e.reason);
    return out;
}

}  // namespace orvanta::cli
