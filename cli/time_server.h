// orvanta time-server: asks time servers once each, through the library's own
// SNTP client, and says what each answered.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orvanta::cli {

// `servers` as HOST, HOST:PORT or [IPv6]:PORT; when empty, the configured
// list (ORVANTA_TIME_SERVERS) or the built-in one. Returns the exit status:
// 0 when one answered with a reply that passed every check, 1 otherwise, 2
// for a malformed server.
int check_time_servers(const std::vector<std::string>& servers, bool json, std::ostream& out, std::ostream& err);

}  // namespace orvanta::cli
