// The Python package's binding of the engine's trading loop
// (engine/trading_loop.h): numpy's arrays in, each set's trades, daily equity
// and summary figures out, the GIL released while the loop runs on the
// package's one pool, and Ctrl-C seen through the pool's stop hook.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/argument_table.h"
#include "engine/columns.h"
#include "engine/pool.h"
#include "engine/trading_loop.h"
#include "python/src/pool_api.h"

namespace py = pybind11;

namespace orvanta::python {
namespace {

using engine::Trade;

template <typename T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else return "uint32";
}

// What Python passed for one argument: a one-dimensional contiguous array of
// the argument's type and of the bars' length (for a clock, also int64
// seconds already checked to lie from 0 to 4294967295: see clock_of), or a
// number. Anything else is an error here, before the loop, never a wild
// read in it.
template <typename T>
engine::Column<T> column_of(const py::handle& given, std::ptrdiff_t rows, const std::string& name) {
    if (!py::isinstance<py::array>(given)) return engine::Column<T>::constant(given.cast<T>());
    const auto array = py::reinterpret_borrow<py::array>(given);
    if constexpr (std::is_same_v<T, std::uint32_t>) {
        if (py::isinstance<py::array_t<std::int64_t>>(array) && array.ndim() == 1 && array.shape(0) == rows &&
            (rows <= 1 || array.strides(0) == sizeof(std::int64_t)) &&
            reinterpret_cast<std::uintptr_t>(array.data()) % alignof(std::int64_t) == 0) {
            engine::Column<T> clock;
            clock.seconds = static_cast<const std::int64_t*>(array.data());
            return clock;
        }
    }
    const py::dtype wanted = py::dtype::of<T>();
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != wanted.kind() || dtype.itemsize() != wanted.itemsize() || !dtype.attr("isnative").cast<bool>())
        throw py::type_error(name + ": expected an array of " + type_name<T>());
    if (array.ndim() != 1 || array.shape(0) != rows)
        throw py::value_error(name + ": expected one dimension of " + std::to_string(rows) + " bars");
    if (rows > 1 && array.strides(0) != static_cast<py::ssize_t>(sizeof(T)))
        throw py::value_error(name + ": expected a contiguous array");
    if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) != 0)
        throw py::value_error(name + ": expected an aligned array");
    return engine::Column<T>::of(static_cast<const T*>(array.data()));
}

// A rule's columns from Python's list in table order; None where the loop
// supplies the value (only for the names in `loop_supplied`).
template <const auto& Table>
void fill(engine::RuleColumns<Table>& columns, const py::handle& given, std::ptrdiff_t rows, const char* rule,
          std::initializer_list<std::string_view> loop_supplied) {
    constexpr std::size_t arity = core::arity<Table>;
    const auto list = py::reinterpret_borrow<py::sequence>(given);
    if (list.size() != arity)
        throw py::value_error(std::string(rule) + ": expected " + std::to_string(arity) + " arguments");
    const auto one = [&]<std::size_t I>() {
        using T = typename core::argument_at<I, Table>::value_type;
        const std::string_view name = std::get<I>(Table).name;
        const py::object value = list[I];
        columns.set_from_loop(I, value.is_none());
        if (!value.is_none()) {
            columns.template column<I>() = column_of<T>(value, rows, std::string(rule) + " " + std::string(name));
            return;
        }
        if (std::find(loop_supplied.begin(), loop_supplied.end(), name) == loop_supplied.end())
            throw py::value_error(std::string(rule) + ": " + std::string(name) + " must be given");
        // Any value will do for the block passes, which leave out the tests
        // that read it; the loop supplies the real one.
        columns.template column<I>() = engine::Column<T>::constant(T{});
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) { (one.template operator()<I>(), ...); }(
        std::make_index_sequence<arity>{});
}

// Python's signal check, as the pool's stop hook: true once a handler has
// raised (KeyboardInterrupt for Ctrl-C), whose exception is then set.
bool python_signalled(void* /*context*/) {
    const py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

// sets: one tuple per parameter set, (entry arguments, exit arguments,
// calendar arguments or None, hours arguments or None, point, max_positions,
// sides, (stop_loss, take_profit, max_hold[, trailing_stop, slippage,
// next_open]), account or None), each argument list in export-table order
// holding an array, a number, or None where the loop supplies it (entry:
// allowed, anchor_price; exit: reference_price); stop_loss, take_profit and
// trailing_stop in points (NaN: none), max_hold in seconds (below 0: none);
// the account a dict of engine::Account's fields by name (NaN: not given);
// open, the bars' first prices (with high and low), or None.
py::object run(const py::array_t<double>& price, const py::object& spread_points, const py::array& server_time,
               const py::object& high, const py::object& low, const py::list& sets, int threads, bool keep_details,
               const py::object& open) {
    const std::ptrdiff_t rows = price.ndim() == 1 ? price.shape(0) : -1;
    if (rows < 0 || (rows > 1 && price.strides(0) != static_cast<py::ssize_t>(sizeof(double))))
        throw py::value_error("price: expected one contiguous dimension");
    engine::Column<double> spread;
    if (!spread_points.is_none()) spread = column_of<double>(spread_points, rows, "spread_points");
    if (!spread_points.is_none() && spread.values == nullptr) throw py::value_error("spread_points: expected an array");
    const engine::Column<std::uint32_t> clock = column_of<std::uint32_t>(server_time, rows, "server_time");
    if (!clock.varies()) throw py::value_error("server_time: expected an array");
    engine::Column<double> high_column, low_column;
    if (high.is_none() != low.is_none()) throw py::value_error("high and low: expected both or neither");
    if (!high.is_none()) {
        high_column = column_of<double>(high, rows, "high");
        low_column = column_of<double>(low, rows, "low");
        if (high_column.values == nullptr || low_column.values == nullptr)
            throw py::value_error("high and low: expected arrays");
    }
    engine::Column<double> open_column;
    if (!open.is_none()) {
        if (high.is_none()) throw py::value_error("open: expected high and low with it");
        open_column = column_of<double>(open, rows, "open");
        if (open_column.values == nullptr) throw py::value_error("open: expected an array");
    }
    const engine::Bars bars{price.data(), spread.values, high_column.values, low_column.values,
                            engine::Clock{clock.values, clock.seconds}, rows, open_column.values};

    std::vector<engine::SetParameters> parameters;
    std::vector<py::array_t<double>> equities, money_equities;
    std::vector<bool> with_account;
    parameters.reserve(sets.size());
    py::object last_account;  // the account dict read last, and its fields
    engine::Account last_fields;
    for (const py::handle& item : sets) {
        const auto set = py::reinterpret_borrow<py::tuple>(item);
        if (set.size() != 9)
            throw py::value_error(
                "a set is (entry, exit, calendar, hours, point, max_positions, sides, protection, account)");
        engine::SetParameters one;
        fill(one.entry, set[0], rows, "open_buy", {"allowed", "anchor_price"});
        fill(one.exit, set[1], rows, "close_buy", {"reference_price"});
        one.use_calendar = !set[2].is_none();
        if (one.use_calendar) fill(one.calendar, set[2], rows, "can_trade", {});
        one.use_hours = !set[3].is_none();
        if (one.use_hours) fill(one.hours, set[3], rows, "can_open", {});
        one.point = set[4].cast<double>();
        if (!(one.point > 0) || !std::isfinite(one.point)) throw py::value_error("point must be positive and finite");
        one.max_positions = set[5].cast<std::int64_t>();
        if (one.max_positions < 1) throw py::value_error("max_positions must be at least 1");
        one.sides = set[6].cast<int>();
        const auto protection = set[7].cast<py::tuple>();
        one.protection.stop_loss = protection[0].cast<double>();
        one.protection.take_profit = protection[1].cast<double>();
        one.protection.max_hold = protection[2].cast<std::int64_t>();
        if (protection.size() >= 6) {
            one.protection.trailing_stop = protection[3].cast<double>();
            one.protection.slippage = protection[4].cast<double>();
            one.protection.next_open = protection[5].cast<bool>();
        }
        if (one.protection.next_open && open.is_none()) throw py::value_error("fill at the next open: expected open");
        if (!set[8].is_none() && set[8].ptr() == last_account.ptr()) {
            one.account = last_fields;  // a sweep's sets share one account
        } else if (!set[8].is_none()) {
            const auto account = set[8].cast<py::dict>();
            engine::Account& a = one.account;
            a.given = true;
            const auto field = [&](const char* name) { return account[name].cast<double>(); };
            a.point_value = field("point_value"), a.lot = field("lot"), a.commission = field("commission");
            a.swap_buy = field("swap_buy"), a.swap_sell = field("swap_sell"), a.deposit = field("deposit");
            a.triple_day = account["triple_day"].cast<int>();
            a.swap_days = account["swap_days"].cast<engine::weekday_mask>();
            a.margin_per_lot = field("margin"), a.leverage = field("leverage"), a.contract_size = field("contract_size");
            a.margin_call = field("margin_call"), a.stop_out = field("stop_out");
            a.risk = field("risk"), a.lot_step = field("lot_step"), a.min_lot = field("min_lot");
            a.max_lot = field("max_lot");
            last_account = set[8];
            last_fields = a;
        }
        with_account.push_back(one.account.given);
        if (keep_details) {
            equities.emplace_back(rows);
            one.equity = equities.back().mutable_data();
            if (one.account.given) {
                money_equities.emplace_back(rows);
                one.equity_money = money_equities.back().mutable_data();
            }
        }
        parameters.push_back(std::move(one));
    }

    // The package's one pool, which the array passes' module lends.
    static const auto* const pool = static_cast<const PoolApi*>(PyCapsule_Import(pool_capsule, 0));
    if (pool == nullptr) throw py::error_already_set();

    engine::RunOutcome outcome;
    {
        py::gil_scoped_release unlocked;
        engine::RunOptions options;
        options.threads = std::max(1, threads);
        options.pool = *pool;
        options.stop = engine::StopHook{&python_signalled, nullptr};
        outcome = engine::run(bars, std::move(parameters), options);
    }
    if (outcome.stopped) throw py::error_already_set();  // the signal's exception, which PyErr_CheckSignals set
    std::vector<engine::SetResult>& results = outcome.results;

    constexpr std::size_t summary_fields = engine::summary_fields;
    py::array_t<double> summaries({static_cast<py::ssize_t>(results.size()), static_cast<py::ssize_t>(summary_fields)});
    auto out = summaries.mutable_unchecked<2>();
    for (std::size_t s = 0; s < results.size(); ++s) {
        const auto* fields = reinterpret_cast<const double*>(&results[s].summary);
        for (std::size_t f = 0; f < summary_fields; ++f)
            out(static_cast<py::ssize_t>(s), static_cast<py::ssize_t>(f)) = fields[f];
    }
    // Every set's trades and its equity at the end of each server day, end
    // to end in one array of each kind with each set's count beside them (a
    // sweep's figures are computed for all sets at once); with keep_details
    // also each set's equity at every bar. Each set's own vectors are let go
    // as soon as they are copied.
    std::size_t trade_total = 0, day_total = 0;
    bool any_money = false;
    for (std::size_t s = 0; s < results.size(); ++s) {
        trade_total += results[s].trades.size();
        day_total += results[s].daily.size();
        any_money = any_money || with_account[s];
    }
    const auto total = static_cast<py::ssize_t>(trade_total);
    const auto set_total = static_cast<py::ssize_t>(results.size());
    py::array_t<std::int8_t> side(total), reason(total);
    py::array_t<std::int64_t> open_row(total), close_row(total), trade_counts(set_total), day_counts(set_total);
    py::array_t<double> open_price(total), close_price(total), points(total), swap(total);
    py::array_t<double> lots(total), stop_price(total), take_price(total);
    py::array_t<double> daily(static_cast<py::ssize_t>(day_total));
    py::array_t<double> daily_money(static_cast<py::ssize_t>(any_money ? day_total : 0));
    auto* side_out = side.mutable_data();
    auto* reason_out = reason.mutable_data();
    auto* open_row_out = open_row.mutable_data();
    auto* close_row_out = close_row.mutable_data();
    auto* open_price_out = open_price.mutable_data();
    auto* close_price_out = close_price.mutable_data();
    auto* points_out = points.mutable_data();
    auto* swap_out = swap.mutable_data();
    auto* lots_out = lots.mutable_data();
    auto* stop_out = stop_price.mutable_data();
    auto* take_out = take_price.mutable_data();
    auto* daily_out = daily.mutable_data();
    auto* daily_money_out = daily_money.mutable_data();
    std::size_t t = 0, d = 0;
    for (std::size_t s = 0; s < results.size(); ++s) {
        engine::SetResult& one = results[s];
        trade_counts.mutable_at(static_cast<py::ssize_t>(s)) = static_cast<std::int64_t>(one.trades.size());
        day_counts.mutable_at(static_cast<py::ssize_t>(s)) = static_cast<std::int64_t>(one.daily.size());
        for (const Trade& trade : one.trades) {
            side_out[t] = trade.buy ? 1 : -1;
            reason_out[t] = static_cast<std::int8_t>(trade.reason);
            open_row_out[t] = trade.open_row;
            close_row_out[t] = trade.close_row;
            open_price_out[t] = trade.open_price;
            close_price_out[t] = trade.close_price;
            points_out[t] = trade.points;
            swap_out[t] = trade.swap_points;
            lots_out[t] = trade.lots;
            stop_out[t] = trade.stop_price;
            take_out[t] = trade.take_price;
            ++t;
        }
        std::copy(one.daily.begin(), one.daily.end(), daily_out + d);
        if (any_money && one.daily_money.size() == one.daily.size())
            std::copy(one.daily_money.begin(), one.daily_money.end(), daily_money_out + d);
        d += one.daily.size();
        one = engine::SetResult{};
    }
    py::dict trades;
    trades["side"] = side, trades["open_row"] = open_row, trades["open_price"] = open_price;
    trades["close_row"] = close_row, trades["close_price"] = close_price, trades["points"] = points;
    trades["swap_points"] = swap, trades["reason"] = reason;
    trades["lots"] = lots, trades["stop_price"] = stop_price, trades["take_price"] = take_price;
    py::dict joined;
    joined["trades"] = trades;
    joined["trade_counts"] = trade_counts;
    joined["daily"] = daily;
    joined["daily_money"] = any_money ? py::object(daily_money) : py::object(py::none());
    joined["day_counts"] = day_counts;
    if (keep_details) {
        py::list equity, equity_money;
        std::size_t money_index = 0;
        for (std::size_t s = 0; s < results.size(); ++s) {
            equity.append(equities[s]);
            equity_money.append(with_account[s] ? py::object(money_equities[money_index++])
                                                       : py::object(py::none()));
        }
        joined["equity"] = equity;
        joined["equity_money"] = equity_money;
    }
    return py::make_tuple(summaries, joined);
}

// The bars' clock as the loop reads it, and the first bar whose clock is
// before the previous bar's (-1: none), without temporaries: int64 seconds
// (pandas' own) that all lie from 0 to 4294967295, or uint32, each as it is.
// None for anything else, which the package's general conversion then takes.
py::object clock_of(const py::array& values) {
    if (values.ndim() != 1) return py::none();
    const auto rows = values.shape(0);
    const auto first_decrease = [rows](const auto* clock) {
        for (py::ssize_t row = 1; row < rows; ++row)
            if (clock[row] < clock[row - 1]) return static_cast<std::int64_t>(row);
        return std::int64_t{-1};
    };
    if (py::isinstance<py::array_t<std::uint32_t>>(values) && values.strides(0) == sizeof(std::uint32_t) &&
        reinterpret_cast<std::uintptr_t>(values.data()) % alignof(std::uint32_t) == 0) {
        const auto* clock = static_cast<const std::uint32_t*>(values.data());
        std::int64_t decrease = 0;
        {
            py::gil_scoped_release unlocked;
            decrease = first_decrease(clock);
        }
        return py::make_tuple(values, decrease);
    }
    if (!py::isinstance<py::array_t<std::int64_t>>(values) || values.strides(0) != sizeof(std::int64_t) ||
        reinterpret_cast<std::uintptr_t>(values.data()) % alignof(std::int64_t) != 0)
        return py::none();
    const auto* seconds = static_cast<const std::int64_t*>(values.data());
    bool in_range = true;
    std::int64_t decrease = -1;
    {
        py::gil_scoped_release unlocked;
        // A value below 0 or above 4294967295 has a bit set above bit 31.
        std::uint64_t high_bits = 0;
        for (py::ssize_t row = 0; row < rows; ++row) high_bits |= static_cast<std::uint64_t>(seconds[row]) >> 32U;
        in_range = high_bits == 0;
        if (in_range) decrease = first_decrease(seconds);
    }
    if (!in_range) return py::none();
    return py::make_tuple(values, decrease);
}

// The first row whose value is NaN or infinite, -1 for none.
std::int64_t first_not_finite(const py::array_t<double, py::array::c_style>& values) {
    const double* data = values.data();
    const auto rows = values.size();
    py::gil_scoped_release unlocked;
    for (py::ssize_t row = 0; row < rows; ++row)
        if (!std::isfinite(data[row])) return row;
    return -1;
}

// The first row whose value is infinite, -1 for none (NaN is a value
// missing, which the bars may have).
std::int64_t first_infinite(const py::array_t<double, py::array::c_style>& values) {
    const double* data = values.data();
    const auto rows = values.size();
    py::gil_scoped_release unlocked;
    for (py::ssize_t row = 0; row < rows; ++row)
        if (std::isinf(data[row])) return row;
    return -1;
}

}  // namespace

// The reconciliation's functions (reconcile.cpp), in this module.
void define_reconcile(py::module_& module);

}  // namespace orvanta::python

PYBIND11_MODULE(_trading_loop, module) {
    using namespace orvanta::python;
    module.doc() = "The trading program's loop around the rules over a history of bars (orvanta.backtest).";
    module.def("run", &run, py::arg("price"), py::arg("spread_points"), py::arg("server_time"), py::arg("high"),
               py::arg("low"), py::arg("sets"), py::arg("threads"), py::arg("keep_details"),
               py::arg("open") = py::none(),
               "Runs each parameter set over the bars: (float64 summaries, one row per set; every set's trades and "
               "daily equity end to end with each set's counts, and with keep_details each set's equity at "
               "every bar)");
    module.def("clock_of", &clock_of, py::arg("values"),
               "(the clock as given, first row before its previous row or -1), or None when the values are not "
               "int64 seconds from 0 to 4294967295 nor uint32");
    module.def("first_not_finite", &first_not_finite, py::arg("values"), "the first NaN or infinite row, or -1");
    module.def("first_infinite", &first_infinite, py::arg("values"), "the first infinite row, or -1");
    py::list fields;
    for (const char* name : orvanta::engine::summary_names) fields.append(name);
    module.attr("summary_fields") = fields;
    define_reconcile(module);
}
