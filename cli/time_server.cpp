#include "cli/time_server.h"

#include <array>
#include <cstdio>
#include <string>

#include "boundary/sntp_client.h"
#include "boundary/time_source.h"
#include "cli/json.h"
#include "sntp/server_list.h"

namespace orvanta::cli {

namespace {

struct Line {
    std::string server;
    std::string address;
    std::string status;  // accepted, refused, no reply, network error, lookup failed
    int stratum = -1;
    double round_trip_ms = 0;
    double offset_seconds = 0;
    long long reported_utc = 0;
    std::string reason;
    bool measured = false;
};

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print(const Line& line, bool json, std::ostream& out) {
    if (json) {
        out << "{\"server\":" << json_string(line.server) << ",\"address\":" << json_string(line.address)
            << ",\"status\":" << json_string(line.status);
        if (line.stratum >= 0) out << ",\"stratum\":" << line.stratum;
        if (line.measured) {
            out << ",\"round_trip_ms\":" << fixed(line.round_trip_ms, 3)
                << ",\"server_minus_local_s\":" << fixed(line.offset_seconds, 6)
                << ",\"reported_utc\":" << line.reported_utc;
        }
        if (!line.reason.empty()) out << ",\"reason\":" << json_string(line.reason);
        out << "}\n";
        return;
    }
    out << line.server;
    if (!line.address.empty()) out << " (" << line.address << ")";
    out << ": " << line.status;
    if (line.stratum >= 0) out << ", stratum " << line.stratum;
    if (line.measured) {
        out << ", round trip " << fixed(line.round_trip_ms, 1) << " ms, the local clock is "
            << fixed(-line.offset_seconds, 3) << " s ahead of it; it would report UTC " << line.reported_utc;
    }
    if (!line.reason.empty()) out << ": " << line.reason;
    out << '\n';
}

}  // namespace

int check_time_servers(const std::vector<std::string>& servers, bool json, std::ostream& out, std::ostream& err) {
    sntp::ServerList list{};
    if (servers.empty()) {
        list = boundary::configured_time_servers();
        if (list.off) {
            err << "orvanta time-server: the time source is off (ORVANTA_TIME_SERVERS); name a server to ask\n";
            return 1;
        }
    } else {
        for (const std::string& text : servers) {
            const sntp::ServerList one = sntp::parse_server_list(text.c_str());
            if (one.count != 1 || text.find(',') != std::string::npos) {
                err << "orvanta time-server: '" << text << "' is not HOST, HOST:PORT or [IPv6]:PORT\n";
                return 2;
            }
            if (list.count == list.servers.size()) {
                err << "orvanta time-server: at most " << list.servers.size() << " servers at a time\n";
                return 2;
            }
            list.servers[list.count++] = one.servers[0];
        }
    }

    const boundary::NetworkSession session;
    bool answered = false;
    for (std::size_t i = 0; i < list.count; ++i) {
        const sntp::Server& server = list.servers[i];
        std::string name = server.host.data();
        if (name.find(':') != std::string::npos) name.insert(0, "[").append("]");
        name.append(":").append(std::to_string(server.port));
        boundary::AddressList addresses{};
        if (!boundary::resolve(server, addresses)) {
            print({name, "", "lookup failed", -1, 0, 0, 0, "no address found", false}, json, out);
            continue;
        }
        for (std::size_t a = 0; a < addresses.count; ++a) {
            Line line;
            line.server = name;
            std::array<char, 64> address{};
            boundary::format_address(addresses.addresses[a], address);
            line.address = address.data();
            const boundary::Attempt attempt =
                boundary::ask(addresses.addresses[a], boundary::attempt_timeout_nanoseconds, nullptr);
            switch (attempt.status) {
                case boundary::Attempt::Status::no_reply:
                    line.status = "no reply";
                    line.reason = "nothing within ";
                    line.reason += std::to_string(boundary::attempt_timeout_nanoseconds / 1'000'000);
                    line.reason += " ms";
                    if (attempt.ignored_datagrams > 0) {
                        line.reason += " but ";
                        line.reason += std::to_string(attempt.ignored_datagrams);
                        line.reason += " datagram(s) that did not answer the request";
                    }
                    break;
                case boundary::Attempt::Status::network_error:
                case boundary::Attempt::Status::stopped:
                    line.status = "network error";
                    line.reason = "the request could not be sent";
                    break;
                case boundary::Attempt::Status::answered: {
                    const auto& assessment = attempt.assessment;
                    line.stratum = assessment.reply.stratum;
                    const bool accepted = assessment.verdict == sntp::Verdict::accepted;
                    line.status = accepted ? "accepted" : "refused";
                    if (!accepted) line.reason = sntp::verdict_name(assessment.verdict);
                    if (accepted || assessment.verdict == sntp::Verdict::round_trip_too_long ||
                        assessment.verdict == sntp::Verdict::negative_round_trip) {
                        line.measured = true;
                        line.round_trip_ms = static_cast<double>(assessment.measurement.round_trip) / 1e6;
                        line.offset_seconds = static_cast<double>(assessment.measurement.offset) / 1e9;
                        line.reported_utc = accepted ? attempt.reported_utc : 0;
                    }
                    answered = answered || accepted;
                    break;
                }
            }
            print(line, json, out);
        }
    }
    return answered ? 0 : 1;
}

}  // namespace orvanta::cli
