// Just enough JSON output for the command line's --json.
#pragma once

#include <string>
#include <string_view>

#include "cli/functions.h"

namespace orvanta::cli {

inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(ch >> 4) & 0xF];
                    out += hex[ch & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// The fields of one evaluation, without braces, for an object that may
// carry more: "answer", "offset" (GetGmtOffset), "decided_by", "test", "reason".
inline std::string json_evaluation_fields(const Evaluation& e) {
    std::string out = "\"answer\":" + std::to_string(e.answer);
    if (e.offset) out += ",\"offset\":" + format_number(*e.offset);
    out += ",\"decided_by\":" + std::to_string(e.decided_by);
    out += ",\"test\":" + json_string(e.test);
    out += ",\"reason\":" + json_string(e.reason);
    return out;
}

}  // namespace orvanta::cli
