#include "core/engine/evaluator.hpp"

#include "core/buffer.hpp"
#include "core/engine/context.hpp"
#include "core/engine/traded.hpp"
#include "core/interrupt.hpp"
#include "core/py/errors.hpp"
#include "core/py/values.hpp"

#include <limits>
#include <string>

namespace ostrel::engine {

namespace {

bool is_real(py::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return true;  // bool is an int
    // Trees and arrays, met on every step of a walk, are never numbers; the
    // abstract-class test is slow enough to show across a run.
    if (PyTuple_Check(x.ptr()) || py::isinstance<py::array>(x)) return false;
    return py::isinstance(x, engine_names().real);
}

bool stands_for_itself(py::handle x) {
    auto &N = engine_names();
    return py::isinstance(x, N.leaf) || py::isinstance(x, N.cross_sectional) ||
           py::isinstance(x, N.fixed);
}

// Distinct dependencies, as a hash set would keep them (leaves by field name,
// cross-sectional and pinned nodes by identity), in first-seen order.
py::list distinct(py::handle nodes) {
    py::dict seen;
    for (py::handle n : nodes) seen[n] = py::none();
    return py::list(seen);
}

// The table of `factor` over the requested instruments.  With `only` set, the
// per-instrument pass runs for that instrument alone (the caller reads one
// column), while dependencies are still computed over every instrument.
py::object exec_factor_impl(py::object factor, py::object order_book_ids, py::object brenlow,
                            py::handle only) {
    auto &N = engine_names();
    if (py::isinstance(factor, N.cross_sectional)) {
        return exec_cross_sectional(factor, order_book_ids, brenlow);
    }
    for (py::handle dep : distinct(factor.attr("dependencies"))) {
        if (py::isinstance(dep, N.cross_sectional)) {
            brenlow.attr("update")(dep, exec_cross_sectional(py::reinterpret_borrow<py::object>(dep),
                                                             order_book_ids, brenlow));
        } else if (py::isinstance(dep, N.fixed)) {
            brenlow.attr("update")(dep, exec_fixed(py::reinterpret_borrow<py::object>(dep),
                                                   order_book_ids, brenlow));
        }
    }

    const py::ssize_t ndays = pyx::as_ssize(brenlow.attr("ndays"));
    const py::ssize_t ncols = py::len(order_book_ids);
    py::array_t<double, py::array::f_style> work({ndays, ncols});
    double *base = work.mutable_data();
    fill(base, ndays * ncols, std::numeric_limits<double>::quiet_NaN());

    py::object expr = factor.attr("expr");
    const py::ssize_t shift = pyx::as_ssize(factor.attr("shift"));

    py::ssize_t i = -1;
    for (py::handle order_book_id : order_book_ids) {
        ++i;
        if (only && !only.is_none() && !order_book_id.equal(only)) continue;
        interrupt::check();  // the kernels of one instrument are too short to look
        py::array mask = N.np.attr("asarray")(brenlow.attr("get_mask_for")(order_book_id), "bool");
        if (mask.ndim() != 1 || mask.shape(0) != ndays) {
            throw py::value_error("the traded-day mask of " + std::string(py::str(order_book_id)) +
                                  " does not have one entry per date");
        }
        const std::vector<py::ssize_t> rows = traded_rows(buf::vec<bool>(mask));
        if (static_cast<py::ssize_t>(rows.size()) <= shift) continue;

        py::object s = exec_expr(expr, order_book_id, brenlow);
        double *column = base + i * ndays;
        if (is_real(s)) {
            fill(column, ndays, s.cast<double>());
            continue;
        }
        py::array values = N.np.attr("asarray")(s);
        const char kind = values.dtype().kind();
        if (kind != 'f' && kind != 'b' && kind != 'i' && kind != 'u') {
            values = N.np.attr("asarray")(s, "float64");
        }
        scatter_tail(column, rows, values);
    }
    return N.pd.attr("DataFrame")(work, py::arg("index") = brenlow.attr("index"),
                                  py::arg("columns") = order_book_ids, py::arg("copy") = false);
}

}  // namespace

EngineNames &engine_names() {
    static EngineNames *names = new EngineNames();  // lives as long as the module
    return *names;
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object brenlow) {
    return exec_factor_impl(std::move(factor), std::move(order_book_ids), std::move(brenlow),
                            py::handle());
}

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle brenlow) {
    // Nodes are tested before the number test's slow abstract-class path: no
    // node is a number.
    if (PyTuple_Check(expr.ptr()) || !stands_for_itself(expr)) {
        if (is_real(expr)) return py::reinterpret_borrow<py::object>(expr);
    } else {
        return brenlow.attr("get_factor_value")(expr, order_book_id);
    }
    if (!PyTuple_Check(expr.ptr())) return py::reinterpret_borrow<py::object>(expr);

    const auto size = PyTuple_GET_SIZE(expr.ptr());
    if (size != 2) {
        if (size > 2) throw py::value_error("too many values to unpack (expected 2)");
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(size) + ")");
    }
    py::handle func = PyTuple_GET_ITEM(expr.ptr(), 0);
    py::handle trees = PyTuple_GET_ITEM(expr.ptr(), 1);
    py::list args;
    for (py::handle tree : trees) args.append(exec_expr(tree, order_book_id, brenlow));
    return py::reinterpret_borrow<py::object>(func)(*args);
}

py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object brenlow) {
    py::list tables;
    for (py::handle sub : factor.attr("sub_factors")) {
        tables.append(exec_factor(py::reinterpret_borrow<py::object>(sub), order_book_ids, brenlow));
    }
    py::object mask = brenlow.attr("mask");
    if (!mask.is_none()) {
        for (size_t k = 0; k < tables.size(); ++k) tables[k] = tables[k].attr("where")(mask);
    }
    return factor.attr("execute")(*tables);
}

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object brenlow) {
    auto &N = engine_names();
    py::object inner = factor.attr("factor");
    py::object code = factor.attr("order_book_id");
    if (N.is_cross_sectional(inner).cast<bool>()) {
        return exec_cross_sectional(inner, order_book_ids, brenlow)[code];
    }
    // Only the pinned instrument's column is read, so only it is evaluated.
    py::ssize_t position = 0;
    for (py::handle id : order_book_ids) {
        if (id.equal(code)) {
            py::object table = exec_factor_impl(inner, order_book_ids, brenlow, code);
            return table.attr("iloc")[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), position)];
        }
        ++position;
    }
    PyErr_SetObject(PyExc_KeyError, code.ptr());
    throw py::error_already_set();
}

py::object to_timestamp(py::handle date) {
    auto &N = engine_names();
    const bool integer = (PyLong_Check(date.ptr()) && !PyBool_Check(date.ptr())) ||
                         py::isinstance(date, N.np.attr("integer"));
    if (integer) {
        const auto v = py::int_(py::reinterpret_borrow<py::object>(date)).cast<long long>();
        if (v >= 10000101 && v <= 99991231) {
            return N.pd.attr("Timestamp")(v / 10000, (v / 100) % 100, v % 100);
        }
    }
    return N.pd.attr("Timestamp")(date);
}

py::object ensure_end_date(py::object end_date) {
    auto &N = engine_names();
    py::object date = N.pd.attr("Timestamp")(N.velmio.attr("get_latest_trading_date")());
    if (!end_date.attr("__ge__")(date).cast<bool>()) return end_date;

    // Our own velmio knows without a query whether the newest day's bars are
    // published; it answers None where the probe would fail (no stock listed
    // that day), and the probe is then made so that it fails the same way.
    py::object published = py::none();
    if (own_client(N.velmio, N.own_probe_calls)) published = N.bars_published(date);
    bool missing;
    if (!published.is_none()) {
        missing = !published.cast<bool>();
    } else {
        py::object stocks = N.velmio.attr("all_instruments")("CS", py::arg("date") = date);
        py::object probe = stocks["order_book_id"].attr("iloc")[py::int_(0)];
        missing = N.velmio.attr("get_price")(probe, date, date, py::arg("fields") = "volume")
                      .is_none();
    }
    if (missing) {
        py::object previous = N.velmio.attr("get_previous_trading_date")(date);
        N.warnings.attr("warn")(pyx::format(
            "volumes at {} is not available currently! fallback to date: {}!", end_date, previous));
        return N.pd.attr("Timestamp")(previous);
    }
    if (end_date.attr("__gt__")(date).cast<bool>()) {
        N.warnings.attr("warn")(pyx::format(
            "volumes after {} is not available currently! fallback to date: {}!", date, date));
    }
    return date;
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe, py::object brenlow_class) {
    auto &N = engine_names();
    if (py::isinstance(factor, N.stored_leaf) && !N.pricing.contains(factor)) {
        // A bare stored field is one factor query, returned as the client has it.
        py::object name = factor.attr("name");
        py::object answer = N.velmio.attr("get_factor")(
            order_book_ids, name, start_date, end_date, py::arg("universe") = universe,
            py::arg("expect_df") = true);
        if (answer.is_none()) {
            pyx::raise(N.unavailable, pyx::format("factor {}@{} not available", name,
                                                  to_timestamp(end_date).attr("date")()));
        }
        return answer[name].attr("unstack")("order_book_id");
    }

    py::object start = to_timestamp(start_date);
    py::object end = to_timestamp(end_date);
    py::object leaves = N.get_leaves(factor);
    py::object leaf_start = start;
    if (factor.attr("shift").attr("__gt__")(0).cast<bool>() ||
        py::bool_(N.use_corvi(factor)).cast<bool>()) {
        const py::ssize_t count = -pyx::as_ssize(factor.attr("shift")) - 126;
        leaf_start = N.velmio.attr("trading_date_offset")(start, count);
    }
    end = ensure_end_date(end);
    py::object cls = brenlow_class.is_none() ? N.context_class : brenlow_class;
    py::object brenlow = cls(leaves, order_book_ids, leaf_start, end, py::arg("universe") = universe);
    py::object table = exec_factor(factor, order_book_ids, brenlow);
    return table.attr("loc")[py::slice(start, end, py::none())];
}

}  // namespace ostrel::engine
