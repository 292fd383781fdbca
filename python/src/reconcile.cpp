// The binding of the reconciliation (engine/reconcile.h): the two trade
// tables as numpy's columns in, the matches, the trades left over and the
// realised equities out; and the journal's first call that differs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/reconcile.h"

namespace py = pybind11;

namespace orvanta::python {
namespace {

namespace rc = engine::reconcile;

// Takes one column of a trade table as a contiguous array of T. forcecast lets numpy convert
// whatever it can, making a new array only if the type or layout differs, so a float64 open_bar of
// 7.9 arrives as 7 without an error. The length must equal rows, because records reads the columns
// side by side by one index.
template <typename T>
py::array_t<T> column(const py::dict& table, const char* name, py::ssize_t rows) {
    // On a failed conversion ensure clears Python's error and returns an empty handle, so that
    // test has to come before ndim and shape are read.
    auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(table[name]);
    if (!values || values.ndim() != 1 || values.shape(0) != rows)
        throw py::value_error(std::string(name) + ": expected one dimension of " + std::to_string(rows) + " trades");
    return values;
}

// Turns a table of columns into plain C++ records, which can be read with the GIL released. The
// buy column sets the number of rows and the others must match it; an empty table gives an empty
// vector.
std::vector<rc::TradeRecord> records(const py::dict& table) {
    const auto buy = py::array_t<std::int8_t, py::array::c_style | py::array::forcecast>::ensure(table["buy"]);
    if (!buy || buy.ndim() != 1) throw py::value_error("buy: expected one dimension");
    const py::ssize_t rows = buy.shape(0);
    const auto open_bar = column<std::int64_t>(table, "open_bar", rows);
    const auto close_bar = column<std::int64_t>(table, "close_bar", rows);
    const auto open_price = column<double>(table, "open_price", rows);
    const auto close_price = column<double>(table, "close_price", rows);
    const auto commission = column<double>(table, "commission", rows);
    const auto swap = column<double>(table, "swap", rows);
    const auto money = column<double>(table, "money", rows);
    std::vector<rc::TradeRecord> out(static_cast<std::size_t>(rows));
    // The braces fill each record by position, so their order must follow TradeRecord's members.
    // Any buy value other than 0 counts as a buy, -1 included.
    for (py::ssize_t i = 0; i < rows; ++i)
        out[static_cast<std::size_t>(i)] = {buy.at(i) != 0, open_bar.at(i),    close_bar.at(i), open_price.at(i),
                                            close_price.at(i), commission.at(i), swap.at(i),      money.at(i)};
    return out;
}

// Copies a vector into a new numpy array that owns its memory, so the vector may go out of scope
// afterwards. It creates a Python object and so must be called with the GIL held.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Works in three stages: tables to records under the GIL, matching and equities without it,
// results to numpy under it again. In the returned dict the columns from "research" to "outside"
// run in parallel, entry i of each describing match i, while "missed" and "extra" are row lists
// with lengths of their own.
py::dict reconcile(const py::dict& research_table, const py::dict& live_table, std::int64_t bars, double point,
                   std::int64_t tolerance_bars, double tolerance_points, double tolerance_money) {
    const auto research = records(research_table);
    const auto live = records(live_table);
    const rc::Tolerance tolerance{tolerance_bars, tolerance_points, tolerance_money};
    rc::Outcome outcome;
    // Declared outside the block below so that the results outlive the GIL's release.
    std::vector<double> research_equity, live_equity;
    {
        // Nothing in this block may touch a Python object; it reads and writes C++ values only.
        // The guard takes the GIL back at the closing brace, also when an exception leaves the
        // block, before array_of needs it.
        py::gil_scoped_release unlocked;
        outcome = rc::match(research, live, tolerance, point);
        research_equity = rc::realised_equity(research, bars);
        live_equity = rc::realised_equity(live, bars);
    }
    const std::size_t n = outcome.matched.size();
    std::vector<std::int64_t> research_row(n), live_row(n), open_shift(n), close_shift(n);
    std::vector<double> open_slippage(n), close_slippage(n), commission(n), swap(n), money(n);
    std::vector<std::uint32_t> outside(n);
    for (std::size_t i = 0; i < n; ++i) {
        const rc::Match& m = outcome.matched[i];
        research_row[i] = static_cast<std::int64_t>(m.research);
        live_row[i] = static_cast<std::int64_t>(m.live);
        open_shift[i] = m.open_shift;
        close_shift[i] = m.close_shift;
        open_slippage[i] = m.open_slippage;
        close_slippage[i] = m.close_slippage;
        commission[i] = m.commission;
        swap[i] = m.swap;
        money[i] = m.money;
        outside[i] = m.outside;
    }
    // Row numbers go out as int64, the same type as the matches' own row columns, rather than as
    // size_t.
    const auto rows_of = [](const std::vector<std::size_t>& rows) {
        std::vector<std::int64_t> out(rows.begin(), rows.end());
        return array_of(out);
    };
    py::dict out;
    out["research"] = array_of(research_row);
    out["live"] = array_of(live_row);
    out["open_shift"] = array_of(open_shift);
    out["close_shift"] = array_of(close_shift);
    out["open_slippage"] = array_of(open_slippage);
    out["close_slippage"] = array_of(close_slippage);
    out["commission"] = array_of(commission);
    out["swap"] = array_of(swap);
    out["money"] = array_of(money);
    out["outside"] = array_of(outside);
    out["missed"] = rows_of(outcome.missed);
    out["extra"] = rows_of(outcome.extra);
    out["research_equity"] = array_of(research_equity);
    out["live_equity"] = array_of(live_equity);
    out["within"] = outcome.within();
    return out;
}

// logged, research: one row a call, the arguments in their rule's table
// order, NaN past its arity and where the journal left one empty.
py::object first_divergence(const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& logged_answer,
                            const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& research_answer,
                            const py::array_t<double, py::array::c_style | py::array::forcecast>& logged,
                            const py::array_t<double, py::array::c_style | py::array::forcecast>& research) {
    const py::ssize_t calls = logged_answer.shape(0);
    // The ndim tests stand before the shape reads on purpose: shape(1) of an array with one
    // dimension would raise an index error instead of this message.
    if (research_answer.shape(0) != calls || logged.ndim() != 2 || research.ndim() != 2 ||
        logged.shape(0) != calls || research.shape(0) != calls || logged.shape(1) != research.shape(1))
        throw py::value_error("first_divergence: expected the calls' answers and arguments alike");
    const auto width = static_cast<std::size_t>(logged.shape(1));
    std::vector<rc::Call> rows(static_cast<std::size_t>(calls));
    // The spans point into numpy's buffers without copying, so they hold only while the argument
    // arrays live, which is until this function returns. c_style guarantees that rows lie end to
    // end: with a width of 5, call 2 starts at element 10 and covers 10 to 14.
    for (py::ssize_t c = 0; c < calls; ++c) {
        const auto at = static_cast<std::size_t>(c) * width;
        rows[static_cast<std::size_t>(c)] = {0, logged_answer.at(c), research_answer.at(c),
                                             std::span<const double>(logged.data() + at, width),
                                             std::span<const double>(research.data() + at, width)};
    }
    rc::Divergence found;
    // None in place of the tuple means that no call differs. Within the tuple, an argument index
    // equal to width stands for the answer: with a width of 4, indices 0 to 3 are arguments and 4
    // becomes None.
    if (!rc::first_divergence(rows, found)) return py::none();
    return py::make_tuple(found.call, found.argument == width ? py::object(py::none()) : py::int_(found.argument));
}

// What the research's loop supplies to each call (allowed, anchor_price,
// reference_price) from its positions at the call's bar.
py::tuple loop_values(const py::dict& research_table,
                      const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& bar,
                      const py::array_t<std::int8_t, py::array::c_style | py::array::forcecast>& buy,
                      const py::array_t<double, py::array::c_style | py::array::forcecast>& logged_reference,
                      std::int64_t max_positions) {
    const auto trades = records(research_table);
    const py::ssize_t n = bar.shape(0);
    if (buy.shape(0) != n || logged_reference.shape(0) != n)
        throw py::value_error("loop_values: expected the calls' bars, sides and references alike");
    // The queries are copied out of numpy while the GIL is held, so that the loop's values can be
    // worked out without it. A nonzero buy is a buy here too, as in records.
    std::vector<rc::LoopQuery> queries(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) queries[static_cast<std::size_t>(i)] = {bar.at(i), buy.at(i) != 0,
                                                                               logged_reference.at(i)};
    std::vector<rc::LoopValues> values;
    {
        py::gil_scoped_release unlocked;
        values = rc::loop_values(trades, queries, max_positions);
    }
    // All three columns go out as float64, allowed included, in the order of the values returned
    // for the queries.
    std::vector<double> allowed(values.size()), anchor(values.size()), reference(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        allowed[i] = values[i].allowed;
        anchor[i] = values[i].anchor_price;
        reference[i] = values[i].reference_price;
    }
    return py::make_tuple(array_of(allowed), array_of(anchor), array_of(reference));
}

}  // namespace

// Called while the module in backtest.cpp is being set up. It sits outside the unnamed namespace
// because that file declares it for itself and links to it, so a changed signature must be changed
// there too. The py::arg names are the keywords Python callers use and must keep the order of the
// C++ parameters; none has a default.
void define_reconcile(py::module_& module) {
    module.def("reconcile", &reconcile, py::arg("research"), py::arg("live"), py::arg("bars"), py::arg("point"),
               py::arg("tolerance_bars"), py::arg("tolerance_points"), py::arg("tolerance_money"),
               "Matches the live trades with the research's: the matches' differences, the rows left over and "
               "both realised equities at every bar");
    module.def("first_divergence", &first_divergence, py::arg("logged_answer"), py::arg("research_answer"),
               py::arg("logged"), py::arg("research"),
               "(call, argument or None for the answer) of the first call that differs, or None");
    module.def("loop_values", &loop_values, py::arg("research"), py::arg("bar"), py::arg("buy"),
               py::arg("logged_reference"), py::arg("max_positions"),
               "(allowed, anchor_price, reference_price) that the research's loop gives each call at its bar");
}

}  // namespace orvanta::python
