/*
 * Asks a set of time servers once and prints what came of it, as text or as one JSON object a
 * line. check_time_servers builds the server list, from its arguments or from the configured
 * setting, and hands it to measure_round with two hooks. The hooks turn a failed lookup or an
 * attempt into a Line, which print writes out; print_outcome then gives the result drawn from the
 * whole round. Hooks and outcome name a server by its index in that same list, so the list has to
 * stay unchanged from the call of measure_round to the last line printed.
 */
#include "cli/time_server.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "time_source/sntp_client.h"
#include "time_source/time_source.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "sntp/agreement.h"
#include "sntp/server_list.h"

namespace orvanta::cli {

namespace {

// One server's result, ready to print. The defaults mean "not known": a stratum below 0 is left
// out, and the three figures are shown only when `measured` is set, so a zero there is not taken
// for a measurement. print_lookup_failed fills the members by position, so their order matters.
struct Line {
    std::string server;
    std::string address;
    std::string status;  // accepted, refused, no reply, network error, lookup failed
    int stratum = -1;
    double round_trip_ms = 0;
    double offset_seconds = 0;
    double root_distance_ms = 0;
    std::string reason;
    bool measured = false;
};

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // A value that rounds to zero is shown as 0, never as -0.000.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) return text + 1;
    return text;
}

// A colon in the host marks an IPv6 address, which is put in brackets so that its own colons can't
// be confused with the one before the port: "::1" with port 123 becomes "[::1]:123". The host is
// read up to its terminating zero.
std::string server_name(const sntp::Server& server) {
    const std::string host = server.host.data();
    const bool v6 = host.find(':') != std::string::npos;
    std::string name = v6 ? "[" : "";
    name += host;
    name += v6 ? "]:" : ":";
    name += std::to_string(server.port);
    return name;
}

void print(const Line& line, bool json, std::ostream& out) {
    if (json) {
        out << "{\"server\":" << json_string(line.server) << ",\"address\":" << json_string(line.address)
            << ",\"status\":" << json_string(line.status);
        // Optional keys are left out rather than written as null or zero, while `server`,
        // `address` and `status` are there for each result, the address as an empty string after a
        // failed lookup. JSON also carries more decimals than the text form: six against three for
        // the offset.
        if (line.stratum >= 0) out << ",\"stratum\":" << line.stratum;
        if (line.measured) {
            out << ",\"round_trip_ms\":" << fixed(line.round_trip_ms, 3)
                << ",\"root_distance_ms\":" << fixed(line.root_distance_ms, 3)
                << ",\"server_minus_local_s\":" << fixed(line.offset_seconds, 6);
        }
        if (!line.reason.empty()) out << ",\"reason\":" << json_string(line.reason);
        out << "}\n";
        return;
    }
    out << printable(line.server);
    if (!line.address.empty()) out << " (" << line.address << ")";
    out << ": " << line.status;
    if (line.stratum >= 0) out << ", stratum " << line.stratum;
    if (line.measured) {
        out << ", round trip " << fixed(line.round_trip_ms, 1) << " ms, root distance "
            << fixed(line.root_distance_ms, 1) << " ms, server minus local clock " << signed_seconds(line.offset_seconds);
    }
    if (!line.reason.empty()) out << ": " << line.reason;
    out << '\n';
}

// An entry of the setting that is not asked: malformed, or past the limit.
void print_entry_not_asked(const std::string& entry, const char* status, const std::string& reason, bool json,
                           std::ostream& out) {
    if (json) {
        // The key is `entry`, not `server`, so a reader of the JSON lines can tell a piece of the
        // setting that was passed over from the result of a server.
        out << "{\"entry\":" << json_string(entry) << ",\"status\":" << json_string(status)
            << ",\"reason\":" << json_string(reason) << "}\n";
    } else {
        out << '\'' << printable(entry) << "': " << status << ": " << reason << '\n';
    }
}

// The longest value a Windows environment variable holds: its length is
// kept in 16 bits of bytes of UTF-16. A longer one is cut short (or emptied)
// before the DLL can read it.
constexpr std::size_t longest_windows_setting = 32767;

// "off", in any case: an entry that names no server, and is not malformed.
bool names_off(const std::string& entry) {
    // Setting bit 0x20 maps an ASCII capital to its small letter ('O', 0x4F, becomes 'o', 0x6F),
    // and just those two bytes give that result. The size is compared first, which keeps the three
    // indexes in range.
    return entry.size() == 3 && (entry[0] | 0x20) == 'o' && (entry[1] | 0x20) == 'f' && (entry[2] | 0x20) == 'f';
}

// Names the entries of the configured setting that no refresh asks.
void name_entries_not_asked(const std::string& text, bool json, std::ostream& out) {
    std::size_t usable = 0;
    std::size_t first = 0;
    for (;;) {
        const std::size_t comma = text.find(',', first);
        std::string entry = text.substr(first, comma == std::string::npos ? std::string::npos : comma - first);
        const std::size_t a = entry.find_first_not_of(" \t");
        // Trims spaces and tabs. An entry of blanks alone must be caught before substr, which
        // throws for a start of npos; it becomes empty and is passed over in silence, as between
        // the commas of "a, ,b".
        entry = a == std::string::npos ? "" : entry.substr(a, entry.find_last_not_of(" \t") - a + 1);
        if (!entry.empty()) {
            const sntp::ServerList one = sntp::parse_server_list(entry.c_str());
            if (one.count == 1) {
                // Usable entries alone are counted, so a malformed one does not use up a place
                // among the first `most_servers`. Each entry goes through the list parser by
                // itself to find out whether it is usable.
                if (++usable > sntp::most_servers)
                    print_entry_not_asked(entry, "left out",
                                          "only the first " + std::to_string(sntp::most_servers) + " servers are asked",
                                          json, out);
            } else if (!names_off(entry)) {
                print_entry_not_asked(entry, "skipped", "not HOST, HOST:PORT or [IPv6]:PORT", json, out);
            }
        }
        if (comma == std::string::npos) break;
        // After a trailing comma this equals the text's length, a start substr still accepts: the
        // last entry is then empty and the loop ends.
        first = comma + 1;
    }
}

// What the hooks get back through their untyped context pointer. It owns nothing: the list and the
// stream must outlive the round.
struct Printer {
    const sntp::ServerList* list;
    bool json;
    std::ostream* out;
};

void print_lookup_failed(void* context, std::size_t server) {
    const auto& p = *static_cast<Printer*>(context);
    print({server_name(p.list->servers[server]), "", "lookup failed", -1, 0, 0, 0, "no address found", false}, p.json,
          *p.out);
}

void print_attempt(void* context, std::size_t server, const time_source::SocketAddress& address,
                   const time_source::Attempt& attempt) {
    const auto& p = *static_cast<Printer*>(context);
    Line line;
    line.server = server_name(p.list->servers[server]);
    std::array<char, 64> text{};
    time_source::format_address(address, text);
    line.address = text.data();
    switch (attempt.status) {
        case time_source::Attempt::Status::no_reply:
            line.status = "no reply";
            line.reason = "nothing within " + std::to_string(time_source::attempt_timeout_nanoseconds / 1'000'000) + " ms";
            if (attempt.ignored_datagrams > 0)
                line.reason += " but " + std::to_string(attempt.ignored_datagrams) +
                               " datagram(s) that did not answer the request";
            break;
        case time_source::Attempt::Status::network_error:
        case time_source::Attempt::Status::stopped:
            line.status = "network error";
            line.reason = "the request could not be sent";
            break;
        case time_source::Attempt::Status::answered: {
            const auto& assessment = attempt.assessment;
            // Set for a refused reply too, so the stratum is shown beside the reason for the
            // refusal.
            line.stratum = assessment.reply.stratum;
            const bool accepted = assessment.verdict == sntp::Verdict::accepted;
            line.status = accepted ? "accepted" : "refused";
            if (!accepted) line.reason = sntp::verdict_name(assessment.verdict);
            // The refusals made after the four timestamps were read still
            // show what they measured.
            switch (assessment.verdict) {
                case sntp::Verdict::accepted:
                case sntp::Verdict::before_earliest:
                case sntp::Verdict::transmit_before_receive:
                case sntp::Verdict::root_distance_too_long:
                case sntp::Verdict::negative_round_trip:
                case sntp::Verdict::round_trip_too_long:
                    line.measured = true;
                    // The measurement is in nanoseconds: 12,500,000 becomes 12.5 ms here, and the
                    // offset is divided by 1e9 to give seconds.
                    line.round_trip_ms = static_cast<double>(assessment.measurement.round_trip) / 1e6;
                    line.root_distance_ms = static_cast<double>(assessment.measurement.root_distance) / 1e6;
                    // The measurement is the local clock's offset from the server.
                    line.offset_seconds = static_cast<double>(assessment.measurement.offset) / 1e9;
                    break;
                // For the other verdicts `measured` stays false, and print leaves the figures out.
                default: break;
            }
            break;
        }
    }
    print(line, p.json, *p.out);
}

// What the round would report, and which servers it rests on.
void print_outcome(const sntp::ServerList& list, const time_source::Round& round, bool json, std::ostream& out) {
    const auto& agreement = round.agreement;
    // Stays empty when a value is reported; otherwise the wording follows from how many servers
    // were measured.
    std::string why;
    if (round.count == 0) {
        why = "no server answered with a reply that passed every check";
    } else if (!agreement.reported) {
        why = round.count == 2 ? "two servers disagree by more than " : "no two of three servers agree within ";
        why += fixed(static_cast<double>(sntp::agreement_tolerance_nanoseconds) / 1e9, 0) + " s";
        why += round.count == 2 ? ", with no third to decide" : "";
    }
    if (json) {
        out << "{\"measured\":[";
        // `m` runs through round.measured and agreement.falseticker side by side, while
        // measured.server is an index into the list. Mixing the two up would put a result under
        // another server's name.
        for (std::size_t m = 0; m < round.count; ++m) {
            const auto& measured = round.measured[m];
            std::array<char, 64> address{};
            time_source::format_address(measured.address, address);
            out << (m == 0 ? "" : ",") << "{\"server\":" << json_string(server_name(list.servers[measured.server]))
                << ",\"address\":" << json_string(address.data()) << ",\"server_minus_local_s\":"
                << fixed(static_cast<double>(measured.attempt.assessment.measurement.offset) / 1e9, 6)
                << ",\"falseticker\":" << (agreement.falseticker[m] ? "true" : "false") << "}";
        }
        out << "],\"reported\":" << (agreement.reported ? "true" : "false");
        if (agreement.reported) {
            out << ",\"agreeing\":" << agreement.agreeing << ",\"server_minus_local_s\":"
                << fixed(static_cast<double>(agreement.offset) / 1e9, 6) << ",\"reported_utc\":" << round.reported_utc;
        } else {
            out << ",\"reason\":" << json_string(why);
        }
        out << "}\n";
        return;
    }
    for (std::size_t m = 0; m < round.count; ++m) {
        const auto& measured = round.measured[m];
        std::array<char, 64> address{};
        time_source::format_address(measured.address, address);
        out << "measured " << printable(server_name(list.servers[measured.server])) << " (" << address.data()
            << "): server minus local clock "
            << signed_seconds(static_cast<double>(measured.attempt.assessment.measurement.offset) / 1e9)
            << (agreement.falseticker[m] ? ": a falseticker, dropped" : "") << '\n';
    }
    if (agreement.reported) {
        out << "reported: UTC " << round.reported_utc << ", the local clock corrected by "
            << signed_seconds(static_cast<double>(agreement.offset) / 1e9) << " (the median of " << agreement.agreeing
            << (agreement.agreeing == 1 ? " server)" : " agreeing servers)") << '\n';
    } else {
        out << "reported: nothing: " << why << '\n';
    }
}

}  // namespace

std::string signed_seconds(double seconds) {
    // For example 1.25 gives "+1.250 s", -2 gives "-2.000 s", and -0.0004, already "0.000" here,
    // gives "+0.000 s".
    const std::string digits = fixed(seconds, 3);  // the sign as shown: +0.000 for any value that rounds to 0
    return (digits[0] == '-' ? "" : "+") + digits + " s";
}

int check_time_servers(const std::vector<std::string>& servers, bool json, std::ostream& out, std::ostream& err) {
    sntp::ServerList list{};
    if (servers.empty()) {
        list = time_source::configured_time_servers();
        const std::string text = time_source::configured_time_servers_text();
        // A notice only: the round still goes ahead with the list as read here. A text of exactly
        // 32767 passes without it.
        if (text.size() > longest_windows_setting) {
            const std::string reason = std::to_string(text.size()) + " characters: Windows holds at most " +
                                       std::to_string(longest_windows_setting) +
                                       " of a variable, so Orvanta.dll cannot be given this setting whole";
            if (json) {
                out << "{\"setting\":\"ORVANTA_TIME_SERVERS\",\"status\":\"too long for Windows\",\"reason\":"
                    << json_string(reason) << "}\n";
            } else {
                out << "ORVANTA_TIME_SERVERS: " << reason << '\n';
            }
        }
        // Comes before the test for off, so that when no entry is usable the output has already
        // said what was wrong with each.
        name_entries_not_asked(text, json, out);
        if (list.off) {
            // Off as the setting says, or for want of a usable entry.
            const std::size_t a = text.find_first_not_of(" \t");
            // True only if the whole setting, trimmed, is the word: " OFF " counts. Otherwise the
            // message blames the lack of a usable entry. The npos test must come first, as substr
            // would throw.
            const bool said_off =
                a != std::string::npos && names_off(text.substr(a, text.find_last_not_of(" \t") - a + 1));
            err << "orvanta time-server: the time source is off (ORVANTA_TIME_SERVERS"
                << (said_off ? "" : " has no usable entry") << "); name a server to ask\n";
            return 1;
        }
    } else {
        for (const std::string& text : servers) {
            const sntp::ServerList one = sntp::parse_server_list(text.c_str());
            // One argument stands for one server, so a comma is refused even where the list parser
            // would find a single usable entry in the text. Arguments are all checked before the
            // network is used.
            if (one.count != 1 || text.find(',') != std::string::npos) {
                err << "orvanta time-server: '" << printable(text) << "' is not HOST, HOST:PORT or [IPv6]:PORT\n";
                return 2;
            }
            // Tested before the store below, which would otherwise write past the end of the
            // array.
            if (list.count == list.servers.size()) {
                err << "orvanta time-server: at most " << list.servers.size() << " servers at a time\n";
                return 2;
            }
            list.servers[list.count++] = one.servers[0];
        }
    }

    // Named so that it lives until the function returns and so spans the whole round; an unnamed
    // temporary would be destroyed at the end of this statement.
    const time_source::NetworkSession session;
    Printer printer{&list, json, &out};
    time_source::RoundHooks hooks;
    hooks.lookup_failed = print_lookup_failed;
    hooks.attempted = print_attempt;
    hooks.context = &printer;
    const time_source::Round round = time_source::measure_round(list, hooks, nullptr);
    print_outcome(list, round, json, out);
    // The status rests on the agreement alone: a server that failed or was refused does not make
    // it 1 if the others still led to a reported value.
    return round.agreement.reported ? 0 : 1;
}

}  // namespace orvanta::cli
