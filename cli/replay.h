// Replays a CSV file of calls: a header row of argument names (in any
// order, each exactly once), then one call per row, written back with two
// more columns, the answer and the reason (three for GetGmtOffset: answer,
// offset and reason). A function without arguments takes an empty header
// line and one empty line per call. A row with a missing, malformed or
// surplus value is reported with its line and column and written with an
// empty answer and the error as its reason; the replay goes on with the next.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "cli/csv.h"
#include "cli/functions.h"

namespace orvanta::cli {

inline constexpr int replay_usage_error = 2;  // the header cannot be used: nothing was replayed

// 0 when every row was evaluated, 1 when some row failed, 2 when the header
// is unusable. `json` writes one JSON object a row instead of CSV.
// A failed write to `out` ends the replay with status 1 and one message;
// when the reader of standard output has closed it (| head), the replay
// ends quietly, with the status of the rows replayed so far.
int replay_csv(const Function& function, std::istream& in, const std::string& source, std::ostream& out,
               std::ostream& err, bool json, const ClockOptions& clock,
               std::size_t max_row_bytes = default_max_record_bytes);

// Checks a live loop's journal (docs/live.md): each call row's call is made
// again from its own columns (found by name; order rows are skipped) and its
// answer compared with the logged `answer`. Each row that answers otherwise,
// or cannot be called, is said on `err` as SOURCE:LINE; 0 when every answer
// is the logged one (a line saying so on `out`), 1 when some row differs or
// failed, 2 when the header lacks kind, function or answer.
int replay_journal(std::istream& in, const std::string& source, std::ostream& out, std::ostream& err);

// Whether standard output is a pipe (or socket) whose reader has closed it.
bool output_reader_closed();

}  // namespace orvanta::cli
