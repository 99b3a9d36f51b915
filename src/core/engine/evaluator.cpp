#include "core/engine/evaluator.hpp"

#include "core/buffer.hpp"
#include "core/engine/context.hpp"
#include "core/engine/data_window.hpp"
#include "core/engine/traded.hpp"
#include "core/interrupt.hpp"
#include "core/nodes.hpp"
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/store_run.hpp"
#include "core/py/values.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::engine {

namespace {

bool is_real(py::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return true;  // bool is an int
    // Trees and arrays, met on every step of a walk, are never numbers; the
    // abstract-class test is slow enough to show across a run.
    if (PyTuple_Check(x.ptr()) || py::isinstance<py::array>(x)) return false;
    return py::isinstance(x, engine_names().real);
}

// Numbers (windows, counts, constants) are told apart first: they are most of
// the arguments a run meets, and never nodes.
bool stands_for_itself(py::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return false;
    auto &N = engine_names();
    return py::isinstance(x, N.leaf) || py::isinstance(x, N.cross_sectional) ||
           py::isinstance(x, N.fixed);
}

// ---------------------------------------------------------------- one instrument

// A tree that is not a pair: a node standing for itself gives the
// instrument's values, anything else (numbers, constant arrays) is passed on.
py::object atom(py::handle tree, py::handle order_book_id, py::handle brenlow) {
    if (stands_for_itself(tree)) return brenlow.attr("get_factor_value")(tree, order_book_id);
    return py::reinterpret_borrow<py::object>(tree);
}

// The pair (callable, argument trees) of a tree, as Python's unpacking would
// take it.
std::pair<py::handle, py::tuple> unpack_pair(py::handle tree) {
    const auto size = PyTuple_GET_SIZE(tree.ptr());
    if (size != 2) {
        if (size > 2) throw py::value_error("too many values to unpack (expected 2)");
        throw py::value_error("not enough values to unpack (expected 2, got " +
                              std::to_string(size) + ")");
    }
    py::handle func = PyTuple_GET_ITEM(tree.ptr(), 0);
    py::handle trees = PyTuple_GET_ITEM(tree.ptr(), 1);
    if (PyTuple_Check(trees.ptr())) return {func, py::reinterpret_borrow<py::tuple>(trees)};
    PyObject *as_tuple = PySequence_Tuple(trees.ptr());  // any iterable of trees
    if (as_tuple == nullptr) throw py::error_already_set();
    return {func, py::reinterpret_steal<py::tuple>(as_tuple)};
}

// Evaluates a tree for one instrument: every pair's argument trees left to
// right, then its callable over their values.  Trees nest as deep as their
// expressions, so the walk keeps its own stack of pending calls.  A sub-tree
// met twice is evaluated twice, and a leaf read twice: this is the walk for a
// context of the caller's own, which sees every call.
py::object eval_tree(py::handle tree, py::handle order_book_id, py::handle brenlow) {
    if (!PyTuple_Check(tree.ptr())) return atom(tree, order_book_id, brenlow);
    struct Call {
        py::handle func;
        py::tuple trees;
        std::size_t next = 0;
        std::vector<py::object> args;
    };
    std::vector<Call> stack;
    auto open = [&](py::handle pair) {
        auto [func, trees] = unpack_pair(pair);
        Call call;
        call.func = func;
        call.trees = std::move(trees);
        call.args.reserve(call.trees.size());
        stack.push_back(std::move(call));
    };
    open(tree);
    while (true) {
        Call &top = stack.back();
        if (top.next < top.trees.size()) {
            py::handle arg = top.trees[top.next];
            if (PyTuple_Check(arg.ptr())) {
                open(arg);  // `top` may move: not used below
                continue;
            }
            top.args.push_back(atom(arg, order_book_id, brenlow));
            ++top.next;
            continue;
        }
        std::vector<PyObject *> argv(top.args.size());
        for (std::size_t i = 0; i < argv.size(); ++i) argv[i] = top.args[i].ptr();
        PyObject *value = PyObject_Vectorcall(top.func.ptr(), argv.data(), argv.size(), nullptr);
        if (value == nullptr) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(value);
        stack.pop_back();
        if (stack.empty()) return result;
        stack.back().args.push_back(std::move(result));
        ++stack.back().next;
    }
}

// ---------------------------------------------------------------- shared sub-trees

// A tree laid out for evaluating instrument after instrument against our own
// context: its distinct nodes in the order the walk above first meets them,
// each computed (or, for a leaf-like node, read) once per instrument.
//
// A pair's value depends only on the pair and the instrument, and a leaf's on
// the leaf and the instrument.  The trees of one `expr` read hold one tuple per
// node, so a sub-tree the expression uses in several places is one pair, and
// its value serves every place (indicators share most of their sub-trees: the
// walk above makes 272 kernel calls per instrument for DMI.ADXR's 40 distinct
// ones).  A ShiftedFactor's cut is a pair of its own over the pair it cuts, so
// two cuts of one sub-tree share the sub-tree's value and nothing else.
struct Program {
    struct Step {
        PyObject *func = nullptr;  // the pair's callable; null for a read of `node`
        PyObject *node = nullptr;
        std::vector<int> args;     // >= 0: that step's value; < 0: constants[-1 - arg]
        std::vector<int> done;     // steps whose values no later step needs
        bool shared = false;       // its value is an argument more than once
    };
    std::vector<Step> steps;       // the last one is the tree's value
    std::vector<PyObject *> constants;
};
// Everything a program holds is borrowed from the tree, which outlives it.

// The tree's program, or nothing for a shape the walk above reports on in its
// own way (a pair of other than two items, argument trees that are not a
// tuple); the walk then evaluates it, error and all.
std::optional<Program> compile(py::handle tree) {
    Program program;
    std::unordered_map<PyObject *, int> step_of;  // pairs and leaf-like nodes met so far
    struct Frame {
        PyObject *pair, *func, *trees;
        Py_ssize_t next = 0;
        std::vector<int> args;
    };
    std::vector<Frame> stack;
    auto open = [&](PyObject *pair) {
        if (PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject *trees = PyTuple_GET_ITEM(pair, 1);
        if (!PyTuple_Check(trees)) return false;
        stack.push_back(Frame{pair, PyTuple_GET_ITEM(pair, 0), trees});
        return true;
    };
    if (!open(tree.ptr())) return std::nullopt;
    while (true) {
        Frame &top = stack.back();
        if (top.next < PyTuple_GET_SIZE(top.trees)) {
            PyObject *arg = PyTuple_GET_ITEM(top.trees, top.next);
            auto seen = step_of.find(arg);
            if (seen != step_of.end()) {
                top.args.push_back(seen->second);
                ++top.next;
            } else if (PyTuple_Check(arg)) {
                if (!open(arg)) return std::nullopt;  // `top` may move: not used below
            } else if (stands_for_itself(arg)) {
                const int k = static_cast<int>(program.steps.size());
                program.steps.push_back(Program::Step{nullptr, arg});
                step_of.emplace(arg, k);
                top.args.push_back(k);
                ++top.next;
            } else {
                program.constants.push_back(arg);
                top.args.push_back(-static_cast<int>(program.constants.size()));
                ++top.next;
            }
            continue;
        }
        const int k = static_cast<int>(program.steps.size());
        program.steps.push_back(Program::Step{top.func, nullptr, std::move(top.args)});
        step_of.emplace(top.pair, k);
        stack.pop_back();
        if (stack.empty()) break;
        stack.back().args.push_back(k);
        ++stack.back().next;
    }
    // A value is let go after its last use, as the walk lets go of it.
    std::vector<int> uses(program.steps.size(), 0), last(program.steps.size(), -1);
    for (int k = 0; k < static_cast<int>(program.steps.size()); ++k) {
        for (int a : program.steps[k].args) {
            if (a < 0) continue;
            ++uses[a];
            last[a] = k;
        }
    }
    for (std::size_t k = 0; k + 1 < program.steps.size(); ++k) {
        program.steps[k].shared = uses[k] > 1;
        if (last[k] >= 0) program.steps[last[k]].done.push_back(static_cast<int>(k));
    }
    return program;
}

// A value that several kernels receive is handed out read-only: one that
// wrote into its input would change what the others see.  An operand handed
// back unchanged is left as it is: it is not the kernel's to mark.
void share(py::handle value, const std::vector<PyObject *> &argv) {
    if (!py::isinstance<py::array>(value)) return;
    for (PyObject *a : argv)
        if (a == value.ptr()) return;
    py::detail::array_proxy(value.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// The program's value for one instrument; `read(node)` reads a leaf-like node.
template <typename Read>
py::object run_program(const Program &program, std::vector<py::object> &values, Read &&read) {
    values.assign(program.steps.size(), py::object());
    std::vector<PyObject *> argv;
    for (std::size_t k = 0; k < program.steps.size(); ++k) {
        const Program::Step &step = program.steps[k];
        argv.clear();
        if (step.func == nullptr) {
            values[k] = read(step.node);
        } else {
            for (int a : step.args)
                argv.push_back(a >= 0 ? values[a].ptr() : program.constants[-1 - a]);
            PyObject *value = PyObject_Vectorcall(step.func, argv.data(), argv.size(), nullptr);
            if (value == nullptr) throw py::error_already_set();
            values[k] = py::reinterpret_steal<py::object>(value);
        }
        if (step.shared) share(values[k], argv);
        for (int d : step.done) values[d] = py::object();
    }
    return std::move(values.back());
}

// ---------------------------------------------------------------- whole tables

// An instrument's result written into its column: a number on every row,
// values onto its last traded rows.
template <typename Row>
void place(double *column, py::ssize_t ndays, const Row *rows, py::ssize_t count, py::handle s) {
    auto &N = engine_names();
    if (is_real(s)) {
        fill(column, ndays, s.cast<double>());
        return;
    }
    const bool plain = Py_TYPE(s.ptr()) == py::detail::npy_api::get().PyArray_Type_;
    py::array values = plain ? py::reinterpret_borrow<py::array>(s)
                             : py::array(N.np.attr("asarray")(s));
    const char kind = values.dtype().kind();
    if (kind != 'f' && kind != 'b' && kind != 'i' && kind != 'u') {
        values = N.np.attr("asarray")(s, "float64");
    }
    scatter_tail(column, rows, count, values);
}

// The per-instrument pass of a factor whose cross-sectional and pinned
// dependencies are in the context.  With `only` set, it runs for that
// instrument alone (the caller reads one column).
py::object per_instrument(py::handle factor, py::handle order_book_ids, py::handle brenlow,
                          py::handle only, nodes::ShiftMemo &shifts) {
    auto &N = engine_names();
    const py::ssize_t ndays = pyx::as_ssize(brenlow.attr("ndays"));
    const py::ssize_t ncols = py::len(order_book_ids);
    py::array_t<double, py::array::f_style> work({ndays, ncols});
    double *base = work.mutable_data();
    fill(base, ndays * ncols, std::numeric_limits<double>::quiet_NaN());

    py::object expr = factor.attr("expr");
    const py::ssize_t shift = pyx::as_ssize(shifts.shift(factor));

    // Our own context: traded rows and reads straight from the run's state,
    // and each distinct sub-tree once per instrument.
    RunState *run = own_run(brenlow, N.context_class);
    const TradedDays *days = run ? run->reads->traded(brenlow) : nullptr;
    if (days != nullptr) {
        ++run->pass;
        const bool same_codes = run->ids.is(order_book_ids);
        std::optional<Program> program;
        bool compiled = false;
        std::vector<py::object> values;
        py::object last;  // the instrument get_mask_for was asked about last; held, since
                          // an iterator may free the item it handed out (a Series, an array)
        py::ssize_t i = -1;
        for (py::handle order_book_id : order_book_ids) {
            ++i;
            if (only && !order_book_id.equal(only)) continue;
            interrupt::check();  // the kernels of one instrument are too short to look
            last = py::reinterpret_borrow<py::object>(order_book_id);
            const py::ssize_t col = same_codes ? run->column_at[i] : grid_column(*run, order_book_id);
            const py::ssize_t count = col >= 0 ? days->count(col) : 0;
            if (count <= shift) continue;
            auto read = [&](py::handle node) {
                return run->reads->value(brenlow, *run, node, order_book_id, col);
            };
            py::object s;
            if (!PyTuple_Check(expr.ptr())) {
                s = stands_for_itself(expr) ? read(expr) : expr;
            } else {
                if (!compiled) {
                    program = compile(expr);
                    compiled = true;
                }
                s = program ? run_program(*program, values, read)
                            : eval_tree(expr, order_book_id, brenlow);
            }
            place(base + i * ndays, ndays, days->rows.data() + days->offsets[col], count, s);
        }
        // The one-instrument mask cache is left as the calls would leave it.
        if (last) run->reads->mask_for(brenlow, last);
        return N.pd.attr("DataFrame")(
            work, py::arg("index") = brenlow.attr("index"),
            py::arg("columns") = same_codes && run->column_index ? run->column_index
                                                                 : code_index(order_book_ids),
            py::arg("copy") = false);
    }

    py::ssize_t i = -1;
    for (py::handle order_book_id : order_book_ids) {
        ++i;
        if (only && !order_book_id.equal(only)) continue;
        interrupt::check();  // the kernels of one instrument are too short to look
        py::array mask = N.np.attr("asarray")(brenlow.attr("get_mask_for")(order_book_id), "bool");
        if (mask.ndim() != 1 || mask.shape(0) != ndays) {
            throw py::value_error("the traded-day mask of " + pyx::utf8(py::str(order_book_id)) +
                                  " does not have one entry per date");
        }
        const std::vector<py::ssize_t> rows = traded_rows(buf::vec<bool>(mask));
        if (static_cast<py::ssize_t>(rows.size()) <= shift) continue;
        place(base + i * ndays, ndays, rows.data(), static_cast<py::ssize_t>(rows.size()),
              eval_tree(expr, order_book_id, brenlow));
    }
    return N.pd.attr("DataFrame")(work, py::arg("index") = brenlow.attr("index"),
                                  py::arg("columns") = code_index(order_book_ids),
                                  py::arg("copy") = false);
}

// A pinned instrument is read from the run's own table of its inner factor,
// so it has to be one of the run's codes.  Still a KeyError naming the code,
// as a missing column is.
[[noreturn]] void raise_not_requested(py::handle code) {
    const std::string shown = pyx::shorten(code);
    py::object message = py::str("FIX: the pinned instrument " + shown +
                                 " is not among order_book_ids; add " + shown +
                                 " to the codes computed, or check the code given to FIX");
    PyErr_SetObject(PyExc_KeyError, message.ptr());
    throw py::error_already_set();
}

// The table-level work of a run: the table of a factor (its cross-sectional
// and pinned dependencies first), of a cross-sectional node (its execute over
// its sub-factors' tables) or of a pinned node (a column of its inner
// factor's table).  Each may need the others' tables first, as deep as the
// expression nests them, so a run keeps its own stack of them: a step either
// asks for another table or finishes with its own.
struct Task {
    enum Kind { Factor, CrossSectional, Fixed } kind = Factor;
    py::object node;
    py::object only;                // Factor: the one instrument to evaluate, or null
    bool started = false;
    std::vector<py::object> needs;  // Factor: dependencies to compute; CrossSectional: sub-factors
    std::size_t next = 0;
    py::list tables;                // CrossSectional: the sub-factors' tables so far
    bool pinned_cross_sectional = false;  // Fixed: the inner factor is cross-sectional
    py::ssize_t position = -1;            // Fixed: the pinned instrument's column
};

Task task(Task::Kind kind, py::handle node, py::object only = py::object()) {
    Task t;
    t.kind = kind;
    t.node = py::reinterpret_borrow<py::object>(node);
    t.only = std::move(only);
    return t;
}

// Whether a cross-sectional node's table, row by row, depends only on the
// same rows of its sub-factor's table: one of our own per-date kernels.
bool per_date(py::handle node) {
    auto &N = engine_names();
    if (Py_TYPE(node.ptr()) != reinterpret_cast<PyTypeObject *>(N.unary_cross_sectional.ptr()))
        return false;
    py::object func = node.attr("_func");
    for (py::handle kernel : N.per_date_kernels)
        if (func.is(kernel)) return true;
    return false;
}

// A run's codes when some are repeated: the first position of each code, and
// for every position the place of its code among them.  A cross-section is
// taken over the distinct codes, so that a code listed twice counts once,
// and its result is spread back over the repeated columns.
struct Repeats {
    py::list first;    // positions of the first occurrences, in order
    py::list spread;   // per position, the index of its code in `first`
    bool any = false;
};

Repeats repeats_of(py::handle order_book_ids) {
    Repeats r;
    py::dict place;  // code -> its index in `first`
    py::ssize_t position = 0;
    for (py::handle code : order_book_ids) {
        PyObject *found = PyDict_GetItemWithError(place.ptr(), code.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found == nullptr) {
            py::int_ k(py::len(r.first));
            place[code] = k;
            r.first.append(position);
            r.spread.append(k);
        } else {
            r.any = true;
            r.spread.append(py::reinterpret_borrow<py::object>(found));
        }
        ++position;
    }
    return r;
}

// table.iloc[:, positions]
py::object columns_at(py::handle table, py::handle positions) {
    return table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             positions)];
}

// `keep_from`: when set, only the root's rows from that date on are used, so
// a per-date kernel at the root leaves out the warm-up rows that its
// sub-factor's look-back needed (they would be dropped afterwards).
//
// Within one run each table is computed once: a cross-sectional or pinned
// node, or a sub-factor, that the expression reaches along several paths
// (an expression built step by step reuses its own nodes at every level)
// is taken from the run's memo the second time, instead of being computed
// again with everything below it.
py::object run_tables(Task root, py::handle order_book_ids, py::handle brenlow,
                      py::handle keep_from = py::handle()) {
    auto &N = engine_names();
    nodes::ShiftMemo shifts;  // look-backs, worked out once per node in this run
    struct Memo {
        py::object node, table;
    };
    std::unordered_map<PyObject *, Memo> memo;  // dependency and sub-factor tables, by node
    auto remembered = [&](py::handle node) -> py::object {
        auto it = memo.find(node.ptr());
        return it == memo.end() ? py::object() : it->second.table;
    };
    std::optional<Repeats> repeats;  // worked out at the first cross-section
    std::vector<Task> stack;
    stack.push_back(std::move(root));
    py::object done;  // the table the task on top of the stack asked for, once computed
    while (true) {
        Task &t = stack.back();
        py::object result;
        switch (t.kind) {
        case Task::Factor:
            if (!t.started) {
                t.started = true;
                if (py::isinstance(t.node, N.cross_sectional)) {
                    t.kind = Task::CrossSectional;  // its own table, as it comes
                    t.started = false;
                    continue;
                }
                if (!t.only && stack.size() > 1) {
                    if (py::object table = remembered(t.node)) {
                        result = table;
                        break;
                    }
                }
                for (py::handle dep : nodes::distinct_dependencies(t.node)) {
                    if (py::isinstance(dep, N.cross_sectional) || py::isinstance(dep, N.fixed)) {
                        t.needs.push_back(py::reinterpret_borrow<py::object>(dep));
                    }
                }
            } else if (done) {
                brenlow.attr("update")(t.needs[t.next], done);
                done = py::object();
                ++t.next;
            }
            while (t.next < t.needs.size()) {
                py::object table = remembered(t.needs[t.next]);
                if (!table) break;
                brenlow.attr("update")(t.needs[t.next], table);
                ++t.next;
            }
            if (t.next < t.needs.size()) {
                py::handle dep = t.needs[t.next];
                const bool cs = py::isinstance(dep, N.cross_sectional);
                stack.push_back(task(cs ? Task::CrossSectional : Task::Fixed, dep));
                continue;
            }
            result = per_instrument(t.node, order_book_ids, brenlow, t.only, shifts);
            if (!t.only && stack.size() > 1) memo[t.node.ptr()] = Memo{t.node, result};
            break;
        case Task::CrossSectional:
            if (!t.started) {
                t.started = true;
                if (stack.size() > 1) {
                    if (py::object table = remembered(t.node)) {
                        result = table;
                        break;
                    }
                }
                for (py::handle sub : t.node.attr("sub_factors"))
                    t.needs.push_back(py::reinterpret_borrow<py::object>(sub));
            } else if (done) {
                // A table from the memo may go to several kernels: each gets
                // its own frame (sharing the values, copied on a write), so
                // that one writing into its input changes nobody else's.
                t.tables.append(done.attr("copy")(py::arg("deep") = false));
                done = py::object();
                ++t.next;
            }
            if (t.next < t.needs.size()) {
                stack.push_back(task(Task::Factor, t.needs[t.next]));
                continue;
            }
            {
                if (!repeats) repeats = repeats_of(order_book_ids);
                if (repeats->any) {
                    for (size_t k = 0; k < t.tables.size(); ++k)
                        t.tables[k] = columns_at(t.tables[k], repeats->first);
                }
                py::object mask = brenlow.attr("mask");
                if (!mask.is_none()) {
                    for (size_t k = 0; k < t.tables.size(); ++k)
                        t.tables[k] = t.tables[k].attr("where")(mask);
                }
                if (keep_from && stack.size() == 1 && per_date(t.node)) {
                    for (size_t k = 0; k < t.tables.size(); ++k) {
                        py::object table = t.tables[k];
                        py::object first = table.attr("index").attr("searchsorted")(keep_from);
                        t.tables[k] = table.attr("iloc")[py::slice(first, py::none(), py::none())];
                    }
                }
                result = t.node.attr("execute")(*t.tables);
                // A kernel of ours keeps its input's columns; anything else
                // is handed on as it came.
                if (repeats->any && py::hasattr(result, "iloc") &&
                    py::len(result.attr("columns")) == py::len(repeats->first)) {
                    result = columns_at(result, repeats->spread);
                }
                if (stack.size() > 1) memo[t.node.ptr()] = Memo{t.node, result};
            }
            break;
        case Task::Fixed:
            if (!t.started) {
                t.started = true;
                if (py::object table = remembered(t.node)) {
                    result = table;
                    break;
                }
                py::object inner = t.node.attr("factor");
                py::object code = t.node.attr("order_book_id");
                if (py::bool_(N.is_cross_sectional(inner)).cast<bool>()) {
                    t.pinned_cross_sectional = true;
                    stack.push_back(task(Task::CrossSectional, inner));
                    continue;
                }
                // Only the pinned instrument's column is read, so only it is evaluated.
                py::ssize_t position = 0;
                for (py::handle id : order_book_ids) {
                    if (id.equal(code)) break;
                    ++position;
                }
                if (position == static_cast<py::ssize_t>(py::len(order_book_ids))) {
                    raise_not_requested(code);
                }
                t.position = position;
                stack.push_back(task(Task::Factor, inner, code));
                continue;
            }
            if (t.pinned_cross_sectional) {
                py::object code = t.node.attr("order_book_id");
                if (!pyx::truth(done.attr("columns").attr("__contains__")(code))) {
                    raise_not_requested(code);
                }
                result = done[code];
                // A code listed twice labels two columns, both its own
                // values: the first is the pinned instrument's.
                if (py::isinstance(result, N.pd.attr("DataFrame"))) {
                    result = columns_at(result, py::int_(0));
                }
            } else {
                result = done.attr("iloc")[py::make_tuple(
                    py::slice(py::none(), py::none(), py::none()), t.position)];
            }
            done = py::object();
            memo[t.node.ptr()] = Memo{t.node, result};
            break;
        }
        stack.pop_back();
        if (stack.empty()) return result;
        done = std::move(result);
    }
}

}  // namespace

EngineNames &engine_names() {
    static EngineNames *names = new EngineNames();  // lives as long as the module
    return *names;
}

py::object exec_factor(py::object factor, py::object order_book_ids, py::object brenlow) {
    return run_tables(task(Task::Factor, factor), order_book_ids, brenlow);
}

py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle brenlow) {
    return eval_tree(expr, order_book_id, brenlow);
}

py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object brenlow) {
    return run_tables(task(Task::CrossSectional, factor), order_book_ids, brenlow);
}

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object brenlow) {
    return run_tables(task(Task::Fixed, factor), order_book_ids, brenlow);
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

namespace {

// The instruments of a run: a sized sequence of code strings, at least one,
// read once into a new list of plain str.  So the codes label the table's
// columns, and reach a user's leaf function, as a list's would (not as numpy
// str_ items or in pandas' string dtypes); the run holds every code it reads
// (some sequences make a new item at each step of an iteration and let it go
// at the next); and the run's codes are its own: the caller's list is handed
// to no code of the caller's (a leaf function, a context class), and nothing
// done to it during the run moves the run's columns.
py::object checked_codes(py::handle order_book_ids) {
    const std::string what = "execute_factor: order_book_ids should be a list of instrument codes";
    if (PyUnicode_Check(order_book_ids.ptr())) {
        const std::string code = pyx::shorten(order_book_ids);
        pyx::raise(PyExc_TypeError,
                   what + ", got the single code " + code + "; write [" + code + "]");
    }
    const py::ssize_t n = PyObject_Length(order_book_ids.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // no length: a number, None, a generator
        pyx::raise(PyExc_TypeError, what + ", got " + pyx::describe(order_book_ids));
    }
    if (n == 0) {
        pyx::raise(PyExc_ValueError,
                   "execute_factor: order_book_ids is empty; give at least one instrument code");
    }
    py::list codes;
    py::ssize_t position = 0;
    for (py::handle code : order_book_ids) {
        if (!PyUnicode_Check(code.ptr())) {
            pyx::raise(PyExc_TypeError, what + ", got " + pyx::describe(code) + " at position " +
                                            std::to_string(position));
        }
        // The same text as a plain str (a numpy str_ is a subclass).
        codes.append(pyx::checked(PyUnicode_FromObject(code.ptr())));
        ++position;
    }
    return std::move(codes);
}

// The factor's look-back as a count of trading days.  Each window and shift
// is checked when its node is built, but their sum can still pass what a
// count holds (or a node was built directly, past the operators' checks).
py::ssize_t factor_lookback(py::handle factor) {
    py::object shift = factor.attr("shift");
    const Py_ssize_t n = PyNumber_AsSsize_t(shift.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        pyx::raise(PyExc_ValueError, "execute_factor: factor looks back " + pyx::shorten(shift) +
                                         " trading days, more than can be counted: a window or "
                                         "shift in it is too large");
    }
    return n;
}

}  // namespace

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe, py::object brenlow_class) {
    auto &N = engine_names();
    // Arguments are checked before anything is requested, so that a wrong one
    // is named here rather than by whatever fails first deep inside the run.
    if (!py::isinstance(factor, N.abstract)) {
        std::string hint;
        if (PyUnicode_Check(factor.ptr())) {
            hint = "; a stored field is written Factor(" + pyx::shorten(factor) + ")";
        }
        pyx::raise(PyExc_TypeError,
                   "execute_factor: factor should be a factor expression, got " +
                       pyx::describe(factor) + hint);
    }
    order_book_ids = checked_codes(order_book_ids);
    py::object start = pyx::date_argument(start_date, "execute_factor: start_date");
    py::object end = pyx::date_argument(end_date, "execute_factor: end_date");
    if (start.attr("__gt__")(end).cast<bool>()) {
        pyx::raise(PyExc_ValueError, "execute_factor: start_date " + day_of(start) +
                                         " is after end_date " + day_of(end));
    }
    if (!pyx::within_calendar(start, end)) {
        pyx::raise(N.unavailable, "execute_factor: no trading date from start_date " +
                                      day_of(start) + " to end_date " + day_of(end));
    }
    if (!brenlow_class.is_none() && !PyType_Check(brenlow_class.ptr())) {
        pyx::raise(PyExc_TypeError,
                   "execute_factor: brenlow_class should be an execution context class such as "
                   "ThreadingBrenlow, got " + pyx::describe(brenlow_class));
    }
    factor_lookback(factor);  // refuses a look-back too large to count
    // The reads of the run, on this thread and on the pool's, go to the store
    // the run began on, even when an import replaces it meanwhile.
    const pyx::StoreRun store_run(N.run_marks);

    // A stored field on its own takes the general path too: its table then
    // has the requested codes as columns, in request order, and values on
    // each instrument's traded days, as any expression over it has.
    py::object leaves = N.get_leaves(factor);
    Reads reads(factor);
    py::object leaf_start = start;
    if (reads.reach > 0 || py::bool_(N.use_corvi(factor)).cast<bool>()) {
        // Further back than any calendar reaches is as far as it goes; the
        // count stays clear of overflow in the client's own arithmetic.
        leaf_start = N.velmio.attr("trading_date_offset")(start, -reads.reach - 126);
    }
    end = ensure_end_date(end);
    if (start.attr("__gt__")(end).cast<bool>()) {
        pyx::raise(N.unavailable, "execute_factor: no data from start_date " + day_of(start) +
                                      " on: the newest trading date with data is " + day_of(end));
    }
    // The data window starts on a trading day; one after the range's end
    // means the calendar has none within it (a range before its first day).
    if (N.pd.attr("Timestamp")(leaf_start).attr("__gt__")(end).cast<bool>()) {
        pyx::raise(N.unavailable, "execute_factor: no trading date from start_date " +
                                      day_of(start) + " to end_date " + day_of(end));
    }
    // Windows count each instrument's own traded days: one suspended for long
    // enough inside the usual window needs its data from further back.
    py::object first_days = py::none();
    if (reads.reach > 0) {
        DataWindow window = data_window(reads, order_book_ids, start, end, leaf_start, leaves);
        leaf_start = window.start;
        first_days = window.first_days;
    }
    py::object cls = brenlow_class.is_none() ? N.context_class : brenlow_class;
    py::object brenlow = cls(leaves, order_book_ids, leaf_start, end, py::arg("universe") = universe);
    // Each instrument's series starts where its own windows need it to; a
    // context of another class reads every instrument from the data start.
    if (!first_days.is_none() && py::isinstance(brenlow, N.context_class) &&
        PyCapsule_CheckExact(py::getattr(brenlow, "_run", py::none()).ptr())) {
        start_series_at(brenlow, first_days);
    }
    py::object table = run_tables(task(Task::Factor, factor), order_book_ids, brenlow, start);
    return table.attr("loc")[py::slice(start, end, py::none())];
}

}  // namespace ostrel::engine
