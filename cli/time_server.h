// orvanta time-server: one refresh of the time source, through the library's
// own SNTP client: what each server answered, which were dropped as
// falsetickers, and what would be reported.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvanta::cli {

// `servers` as HOST, HOST:PORT or [IPv6]:PORT; when empty, the configured
// list (ORVANTA_TIME_SERVERS) or the built-in one. Returns the exit status:
// 0 when a value would be reported, 1 when nothing would be (no server
// answered, or they disagree), 2 for a malformed server.
int check_time_servers(const std::vector<std::string>& servers, bool json, std::ostream& out, std::ostream& err);

// An offset in seconds as time-server shows it: a sign always, three
// decimals, and +0.000 for anything that rounds to zero (never -0.000).
std::string signed_seconds(double seconds);

}  // namespace orvanta::cli
