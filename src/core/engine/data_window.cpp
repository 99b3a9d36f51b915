#include "core/engine/data_window.hpp"

#include "core/buffer.hpp"
#include "core/engine/context.hpp"
#include "core/engine/evaluator.hpp"
#include "core/nodes.hpp"
#include "core/py/values.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrel::engine {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
constexpr int kMostRounds = 64;  // each round at least doubles a span: far more than enough
constexpr py::ssize_t kFarthest = py::ssize_t{1} << 40;  // trading days: beyond any calendar

std::int64_t ns(py::handle timestamp) {
    return engine_names().pd.attr("Timestamp")(timestamp).attr("value").cast<std::int64_t>();
}

py::object timestamp(std::int64_t value) { return engine_names().pd.attr("Timestamp")(value); }

// ---------------------------------------------------------------- the calendars

// One instrument's traded days before the requested start, known from
// `known_from` on, and whether it trades from the start on.
struct Calendar {
    // Its days, ascending, in nanoseconds: a stretch of the first read's
    // days, or of `held` once reaching back has added earlier ones.
    const std::int64_t *first = nullptr, *last = nullptr;
    std::vector<std::int64_t> held;
    bool later = false;              // a traded day on or after the start
    std::int64_t known_from = kNever;
    py::ssize_t span = 0;            // trading dates from `known_from` to the start
    bool complete = false;           // no traded day of it before `known_from`
};

constexpr std::int64_t kDay = 86'400'000'000'000;  // nanoseconds

// Days since the epoch of a time in nanoseconds.
std::int64_t day_of_ns(std::int64_t t) { return t / kDay - (t % kDay < 0); }

// velmio's traded flags are numpy booleans, the bytes 0 and 1; any other
// byte than 0 is read as true all the same.
constexpr std::uint64_t kLowBits = 0x0101010101010101;

// The eight flags at `f` as a word whose bytes are 1 where a flag is true, 0
// elsewhere: each byte's bits folded into its lowest one.
std::uint64_t eight_flags(const unsigned char *f) {
    std::uint64_t w;
    std::memcpy(&w, f, 8);
    w |= w >> 4;
    w |= w >> 2;
    w |= w >> 1;
    return w & kLowBits;
}

// How many of flags[0, n) are true, eight at a time: the bytes of a word of
// eight_flags add up in its top byte when multiplied by kLowBits.
size_t count_true(const unsigned char *flags, py::ssize_t n) {
    size_t count = 0;
    py::ssize_t j = 0;
    for (; j + 8 <= n; j += 8) count += (eight_flags(flags + j) * kLowBits) >> 56;
    for (; j < n; ++j) count += flags[j] != 0;
    return count;
}

// days[j] for each true one of flags[0, n), in order, written from `to` on.
// Eight at a time: a stock's days come in long runs of trading or not.
void copy_true(const unsigned char *flags, const std::int64_t *days, py::ssize_t n,
               std::int64_t *to) {
    py::ssize_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const std::uint64_t w = eight_flags(flags + j);
        if (w == kLowBits) {
            std::memcpy(to, days + j, 8 * sizeof(std::int64_t));
            to += 8;
        } else if (w != 0) {
            for (py::ssize_t i = j; i < j + 8; ++i)
                if (flags[i] != 0) *to++ = days[i];
        }
    }
    for (; j < n; ++j)
        if (flags[j] != 0) *to++ = days[j];
}

struct Reader {
    bool own = false;  // our own velmio: its traded days straight from the store
    // Another client's volume field, and its adjustment, as the run's own
    // price request reads its volume leaf.
    py::object field, adjust;
    // Our own velmio's listing day of each code (days since the epoch), by
    // position in the codes of the first read; empty otherwise.
    std::vector<std::int64_t> listed;
    py::tuple table{0};  // our own velmio's table of traded days, read at the first read

    // The traded days of `codes` from `first` to `last`, both included, by
    // position in `codes`: those before `before` as days, the others only as
    // whether there is one.
    //
    // Most codes traded on every date of a stretch: they share one array of
    // its dates.  The others' days go into one pool, code after code: a
    // vector per code would be hundreds of small blocks, allocated and given
    // back on every run.
    struct Days {
        std::vector<std::int64_t> every;  // every date, for the codes traded on each
        std::vector<std::int64_t> pool;
        std::vector<size_t> start;  // other codes' days: pool[start[c], start[c + 1])
        std::vector<char> later, on_every;

        explicit Days(size_t n) : start(n + 1, 0), later(n, 0), on_every(n, 0) {}
        const std::int64_t *begin(size_t c) const {
            return on_every[c] ? every.data() : pool.data() + start[c];
        }
        const std::int64_t *end(size_t c) const {
            return on_every[c] ? every.data() + every.size() : pool.data() + start[c + 1];
        }
    };
    Days read(const py::list &codes, std::int64_t first, std::int64_t last,
              std::int64_t before, bool first_read = false) {
        auto &N = engine_names();
        Days out(codes.size());
        if (own) {
            if (table.empty()) table = py::tuple(N.traded_days());
            const py::array_t<std::int64_t, py::array::c_style> calendar(table[0]);
            const std::int64_t last_bar = py::cast<std::int64_t>(table[1]);
            const py::dict rows = table[2];
            const py::array_t<bool, py::array::c_style> traded(table[3]);
            const py::array_t<std::int64_t, py::array::c_style> listing(table[4]);
            const py::ssize_t width = calendar.size();
            if (traded.ndim() != 2 || traded.shape(1) != width ||
                listing.size() != traded.shape(0)) {
                throw std::logic_error("velmio's table of traded days is not laid out as expected");
            }
            const std::int64_t *cal = calendar.data();
            const auto *cells = reinterpret_cast<const unsigned char *>(traded.data());
            auto at = [&](std::int64_t day) {
                return std::lower_bound(cal, cal + width, day) - cal;
            };
            const py::ssize_t lo = at(day_of_ns(first));
            const py::ssize_t hi = std::max(lo, at(std::min(day_of_ns(last), last_bar) + 1));
            const py::ssize_t split = std::clamp<py::ssize_t>(at(day_of_ns(before)), lo, hi);
            for (py::ssize_t j = lo; j < split; ++j) out.every.push_back(cal[j] * kDay);
            std::vector<const unsigned char *> flags_of(codes.size(), nullptr);
            for (size_t c = 0; c < codes.size(); ++c) {
                PyObject *found = PyDict_GetItemWithError(rows.ptr(), codes[c].ptr());
                if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
                const py::ssize_t row = found ? py::cast<py::ssize_t>(py::handle(found)) : -1;
                if (row >= traded.shape(0)) throw std::logic_error("velmio's code rows run past its table");
                if (first_read)
                    listed.push_back(row >= 0 ? listing.data()[row] : std::numeric_limits<std::int64_t>::min());
                if (row >= 0) flags_of[c] = cells + row * width;  // else: never traded
            }
            // The rows lie a calendar's width apart, each a few misses of its
            // own: each is asked of memory some codes ahead of its count.
            constexpr size_t kAhead = 8;
            auto ask = [&](size_t c) {
                if (c >= codes.size() || flags_of[c] == nullptr) return;
                for (py::ssize_t j = lo; j <= split; j += 64) __builtin_prefetch(flags_of[c] + j);
            };
            for (size_t c = 0; c < kAhead; ++c) ask(c);
            for (size_t c = 0; c < codes.size(); ++c) {
                ask(c + kAhead);
                const unsigned char *flags = flags_of[c];
                out.start[c + 1] = out.start[c];
                if (flags == nullptr) continue;
                out.later[c] = std::find_if(flags + split, flags + hi, [](unsigned char f) {
                                   return f != 0;
                               }) != flags + hi;
                const size_t count = count_true(flags + lo, split - lo);
                if (count == out.every.size()) {
                    out.on_every[c] = 1;
                    flags_of[c] = nullptr;
                } else {
                    out.start[c + 1] += count;
                }
            }
            out.pool.resize(out.start.back());
            for (size_t c = 0; c < codes.size(); ++c) {
                if (flags_of[c] == nullptr) continue;
                copy_true(flags_of[c] + lo, out.every.data(), split - lo,
                          out.pool.data() + out.start[c]);
            }
            return out;
        }
        // Each code asked for once; a code given again has the days of its
        // first position.
        py::dict position;
        py::list distinct;
        for (size_t i = 0; i < codes.size(); ++i) {
            if (position.contains(codes[i])) continue;
            position[codes[i]] = py::int_(i);
            distinct.append(codes[i]);
        }
        py::list fields;
        fields.append(field);
        py::object answer = N.velmio.attr("get_price")(
            distinct, timestamp(first), timestamp(last), py::arg("frequency") = "1d",
            py::arg("adjust_type") = adjust, py::arg("fields") = fields,
            py::arg("expect_df") = true);
        if (answer.is_none()) return out;
        std::vector<std::vector<std::int64_t>> per_code(codes.size());
        py::object column = answer[field];
        py::object traded = column[column.attr("__gt__")(0)];
        py::object index = traded.attr("index");
        py::object at_codes = index.attr("get_level_values")(0);
        py::array days = N.pd.attr("DatetimeIndex")(index.attr("get_level_values")(1))
                             .attr("as_unit")("ns").attr("asi8");
        const auto day = buf::vec<std::int64_t>(days);
        py::ssize_t r = 0;
        for (py::handle code : at_codes) {
            PyObject *found = PyDict_GetItemWithError(position.ptr(), code.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (found != nullptr) {
                const auto c = py::reinterpret_borrow<py::int_>(found).cast<size_t>();
                if (day[r] < before) per_code[c].push_back(day[r]);
                else out.later[c] = 1;
            }
            ++r;
        }
        for (size_t c = 0; c < codes.size(); ++c) {
            const auto at = py::cast<size_t>(position[codes[c]]);
            if (at != c) {
                per_code[c] = per_code[at];
                out.later[c] = out.later[at];
            }
            std::sort(per_code[c].begin(), per_code[c].end());
            out.pool.insert(out.pool.end(), per_code[c].begin(), per_code[c].end());
            out.start[c + 1] = out.pool.size();
        }
        return out;
    }

    // The trading date `step` dates before `from`, a trading date (in
    // nanoseconds), or the calendar's first: what velmio's trading_date_offset
    // answers, from our own velmio's calendar once its table is read.
    std::int64_t earlier(std::int64_t from, py::ssize_t step) {
        if (own && !table.empty()) {
            const py::array_t<std::int64_t, py::array::c_style> calendar(table[0]);
            const std::int64_t *cal = calendar.data();
            const py::ssize_t width = calendar.size();
            if (width > 0) {
                const py::ssize_t i = std::lower_bound(cal, cal + width, day_of_ns(from)) - cal;
                return cal[std::clamp<py::ssize_t>(i - step, 0, width - 1)] * kDay;
            }
        }
        return ns(engine_names().velmio.attr("trading_date_offset")(timestamp(from), -step));
    }
};

// ---------------------------------------------------------------- the expression

// a + b for counts of days, held at kFarthest.
py::ssize_t add(py::ssize_t a, py::ssize_t b) { return a >= kFarthest - b ? kFarthest : a + b; }

// A count argument of a node as a number of days: 0 for anything that is not
// one (the kernel refuses it when the run computes the node).
py::ssize_t days_of(py::handle n) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    const py::ssize_t days = index ? PyNumber_AsSsize_t(index.ptr(), nullptr) : 0;  // clamps
    if (PyErr_Occurred()) PyErr_Clear();
    return std::clamp<py::ssize_t>(days, 0, kFarthest);
}

// The values before its own that a call of `func` reads beyond its look-back,
// `nv` being its second argument: a forward fill carries a value at most nv
// values on, a mean fill averages the nv - 1 values before its own.
py::ssize_t fill_reach(py::handle func, py::handle nv) {
    auto &N = engine_names();
    if (func.is(N.fill_forward)) return days_of(nv);
    if (func.is(N.fill_mean)) return std::max<py::ssize_t>(days_of(nv) - 1, 0);
    return 0;
}

// The same for every call in the evaluation tree of a node whose class has no
// layout (a user's own): each distinct sub-tree once.
py::ssize_t tree_fill_reach(py::handle tree) {
    py::ssize_t reach = 0;
    std::unordered_set<PyObject *> seen;
    std::vector<py::handle> stack{tree};
    while (!stack.empty()) {
        py::handle t = stack.back();
        stack.pop_back();
        if (!PyTuple_Check(t.ptr()) || PyTuple_GET_SIZE(t.ptr()) != 2) continue;
        if (!seen.insert(t.ptr()).second) continue;
        py::handle args = PyTuple_GET_ITEM(t.ptr(), 1);
        if (!PyTuple_Check(args.ptr())) continue;
        if (PyTuple_GET_SIZE(args.ptr()) >= 2) {
            reach = add(reach, fill_reach(PyTuple_GET_ITEM(t.ptr(), 0),
                                          PyTuple_GET_ITEM(args.ptr(), 1)));
        }
        for (py::handle a : py::reinterpret_borrow<py::tuple>(args)) stack.push_back(a);
    }
    return reach;
}

}  // namespace

// The parts of an expression the engine computes as whole tables: the factor
// itself, evaluated instrument by instrument, each cross-sectional node, each
// sub-factor of one, and each pinned node with its inner factor.
struct Unit {
    enum Kind { Factor, CrossSectional, Fixed } kind = Factor;
    py::object node;
    py::ssize_t shift = 0;
    // Factor: the traded days before a date that its value there reads: its
    // look-back, plus what all of its fills together read before the values
    // they fill (at least what any chain of them reads).
    py::ssize_t reach = 0;
    // Factor: the code of the one instrument it is evaluated for (a pinned
    // node's), or null; `only` is that code's position among the run's
    // codes, or -1 for all of them.  A code outside the run is refused when
    // the run computes the node: it needs nothing here.
    py::object pinned;
    int only = -1;
    bool outside = false;
    // The units it reads, with the look-back between its values and theirs.
    std::vector<std::pair<size_t, py::ssize_t>> reads;
    std::int64_t need = kNever;  // its values must be right from this day on
};

namespace {

py::ssize_t look_back(nodes::ShiftMemo &shifts, py::handle node) {
    const Py_ssize_t n = PyNumber_AsSsize_t(shifts.shift(node).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // too large to count: the entry has refused it already
        return 0;
    }
    return std::clamp<py::ssize_t>(n, 0, kFarthest);
}

}  // namespace

struct Graph {
    std::vector<Unit> units;  // units[0] is the factor
    // By node, kind and pinned code: a pinned node on its own is a factor
    // that reads the pinned node.
    std::map<std::tuple<PyObject *, Unit::Kind, PyObject *>, size_t> at;

    size_t unit(Unit::Kind kind, py::handle node, py::handle pinned, nodes::ShiftMemo &shifts,
                std::vector<size_t> &todo) {
        auto key = std::make_tuple(node.ptr(), kind, pinned.ptr());
        auto it = at.find(key);
        if (it != at.end()) return it->second;
        Unit u;
        u.kind = kind;
        u.node = py::reinterpret_borrow<py::object>(node);
        u.shift = look_back(shifts, node);
        u.pinned = py::reinterpret_borrow<py::object>(pinned);
        units.push_back(std::move(u));
        at.emplace(key, units.size() - 1);
        todo.push_back(units.size() - 1);
        return units.size() - 1;
    }
};

Reads::Reads(py::handle factor) : graph(std::make_unique<Graph>()) {
    auto &N = engine_names();
    auto is_cross_sectional = [&](py::handle x) { return py::isinstance(x, N.cross_sectional); };
    auto stands_for_itself = [&](py::handle x) {
        return py::isinstance(x, N.leaf) || is_cross_sectional(x) || py::isinstance(x, N.fixed);
    };
    nodes::ShiftMemo shifts;
    Graph &g = *graph;
    std::vector<size_t> todo;
    g.unit(is_cross_sectional(factor) ? Unit::CrossSectional : Unit::Factor, factor, py::handle(),
           shifts, todo);
    py::ssize_t fills = 0;  // of every unit: what the factor's value reads beyond its look-back
    while (!todo.empty()) {
        const size_t k = todo.back();
        todo.pop_back();
        py::object node = g.units[k].node;
        std::vector<std::pair<size_t, py::ssize_t>> reads;
        switch (g.units[k].kind) {
        case Unit::Factor: {
            py::ssize_t own = 0;
            py::list deps = nodes::visit_distinct(
                node, [&](py::handle n, py::handle func, const std::vector<nodes::Part> &parts) {
                    if (func) {
                        if (parts.size() >= 2) own = add(own, fill_reach(func, parts[1].value));
                    } else if (!stands_for_itself(n)) {
                        own = add(own, tree_fill_reach(n.attr("expr")));
                    }
                });
            g.units[k].reach = add(g.units[k].shift, own);
            fills = add(fills, own);
            for (py::handle dep : deps) {
                const bool cs = is_cross_sectional(dep);
                if (!cs && !py::isinstance(dep, N.fixed)) continue;
                const size_t v = g.unit(cs ? Unit::CrossSectional : Unit::Fixed, dep,
                                        py::handle(), shifts, todo);
                reads.emplace_back(v, std::max<py::ssize_t>(
                                          g.units[k].reach - g.units[v].shift, 0));
            }
            break;
        }
        case Unit::CrossSectional:
            for (py::handle sub : node.attr("sub_factors")) {
                const bool cs = is_cross_sectional(sub);
                reads.emplace_back(g.unit(cs ? Unit::CrossSectional : Unit::Factor, sub,
                                          py::handle(), shifts, todo),
                                   0);
            }
            break;
        case Unit::Fixed: {
            py::object inner = node.attr("factor");
            const bool cs = pyx::truth(N.is_cross_sectional(inner));
            reads.emplace_back(g.unit(cs ? Unit::CrossSectional : Unit::Factor, inner,
                                      cs ? py::handle() : node.attr("order_book_id"), shifts,
                                      todo),
                               0);
            break;
        }
        }
        g.units[k].reads = std::move(reads);
    }
    reach = add(g.units[0].shift, fills);
}

Reads::~Reads() = default;

namespace {

// The units with every unit before the units it reads.
std::vector<size_t> readers_first(const Graph &g) {
    std::vector<size_t> readers(g.units.size(), 0), order, ready{0};
    for (const Unit &u : g.units)
        for (auto [v, a] : u.reads) ++readers[v];
    while (!ready.empty()) {
        const size_t k = ready.back();
        ready.pop_back();
        order.push_back(k);
        for (auto [v, a] : g.units[k].reads)
            if (--readers[v] == 0) ready.push_back(v);
    }
    return order;
}

// ---------------------------------------------------------------- the requirements

struct Needs {
    std::vector<std::int64_t> first;     // per code: the first day its series needs
    std::vector<py::ssize_t> short_by;   // per code: traded days missing before its calendar
};

// The day of instrument c's k-th traded day before `day`: values from `day`
// on, taken over k traded days back, need its data from there.  An
// instrument with no traded day from `day` on needs nothing; one whose whole
// history holds fewer days needs all of it.  Where its calendar is not known
// far enough back, the shortfall is noted and its earliest known traded day
// stands in: a day no earlier than the answer, so that what is worked out
// from it asks for no more than is needed, until the calendar reaches back.
std::int64_t back(const Calendar &cal, std::int64_t day, py::ssize_t k, py::ssize_t &short_by) {
    // Mostly the start, after every day of the calendar: no search then.
    const std::int64_t *from = cal.first == cal.last || cal.last[-1] < day
                                   ? cal.last
                                   : std::lower_bound(cal.first, cal.last, day);
    if (from == cal.last && !cal.later) return kNever;
    if (k == 0) return day;
    const py::ssize_t before = from - cal.first;
    if (before >= k) return from[-k];
    if (!cal.complete) short_by = std::max(short_by, k - before);
    return cal.first == cal.last ? day : std::min(day, *cal.first);
}

Needs needs(Graph &g, const std::vector<size_t> &order, const std::vector<Calendar> &cals,
            std::int64_t start) {
    const size_t ncodes = cals.size();
    Needs n{std::vector<std::int64_t>(ncodes, kNever), std::vector<py::ssize_t>(ncodes, 0)};
    for (Unit &u : g.units) u.need = kNever;
    g.units[0].need = start;
    for (size_t k : order) {
        Unit &u = g.units[k];
        if (u.need == kNever || u.outside) continue;
        if (u.kind != Unit::Factor) {
            for (auto [v, a] : u.reads) g.units[v].need = std::min(g.units[v].need, u.need);
            continue;
        }
        const size_t first = u.only >= 0 ? static_cast<size_t>(u.only) : 0;
        const size_t last = u.only >= 0 ? first + 1 : ncodes;
        for (size_t c = first; c < last; ++c) {
            n.first[c] = std::min(n.first[c], back(cals[c], u.need, u.reach, n.short_by[c]));
            for (auto [v, a] : u.reads) {
                g.units[v].need = std::min(g.units[v].need, back(cals[c], u.need, a, n.short_by[c]));
            }
        }
    }
    return n;
}

// A stock listed inside the calendar has no history before its listing: a
// calendar that reaches back to it is complete.  `listed`: days since the
// epoch per code (the smallest value where unknown).  Whether any was marked.
bool mark_listed(const std::vector<std::int64_t> &listed, std::vector<Calendar> &cals) {
    bool marked = false;
    for (size_t c = 0; c < cals.size() && c < listed.size(); ++c) {
        if (!cals[c].complete && day_of_ns(cals[c].known_from) <= listed[c]) {
            cals[c].complete = marked = true;
        }
    }
    return marked;
}

// The listing days of `codes` from the stock list (days since the epoch; the
// smallest value where the list has none or no date).
std::vector<std::int64_t> listing_days(const py::list &codes) {
    auto &N = engine_names();
    std::vector<std::int64_t> listed(codes.size(), std::numeric_limits<std::int64_t>::min());
    py::object stocks = N.velmio.attr("all_instruments")("CS");
    py::dict text;  // code -> its listing date as written
    {
        auto date = py::iter(stocks["listed_date"]);
        for (py::handle id : stocks["order_book_id"]) {
            text[id] = *date;
            ++date;
        }
    }
    for (size_t c = 0; c < codes.size(); ++c) {
        if (!text.contains(codes[c])) continue;
        py::object written = text[codes[c]];
        if (!PyUnicode_Check(written.ptr())) continue;
        try {
            listed[c] = N.np.attr("datetime64")(written, "D").attr("astype")("int64")
                            .cast<std::int64_t>();
        } catch (py::error_already_set &) {
            // not a date: nothing learnt of this stock
        }
    }
    return listed;
}

}  // namespace

DataWindow data_window(Reads &reads, py::handle order_book_ids, py::handle start, py::handle end,
                       py::handle usual_start, py::handle leaves) {
    auto &N = engine_names();
    DataWindow window{py::reinterpret_borrow<py::object>(usual_start), py::none()};
    if (reads.reach == 0) return window;  // every value is of its own day

    // The codes by position: a code given twice is worked out twice, the same.
    const py::list codes = PyList_Check(order_book_ids.ptr())
                               ? py::reinterpret_borrow<py::list>(order_book_ids)
                               : py::list(py::reinterpret_borrow<py::object>(order_book_ids));
    // A pinned node's code: its first position, looked up in a dictionary
    // made only when some node pins one.
    Graph &g = *reads.graph;
    py::dict position;
    for (Unit &u : g.units) {
        if (!u.pinned) continue;
        if (position.empty()) {
            for (size_t c = codes.size(); c-- > 0;) position[codes[c]] = py::int_(c);
        }
        PyObject *found = PyDict_GetItemWithError(position.ptr(), u.pinned.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        u.outside = found == nullptr;
        if (found != nullptr) u.only = py::reinterpret_borrow<py::int_>(found).cast<int>();
    }
    const std::vector<size_t> order = readers_first(g);

    Reader reader;
    reader.own = !N.traded_days.is_none() && own_client(N.velmio, N.own_price_calls);
    if (!reader.own) {
        py::list pricing;
        for (py::handle leaf : leaves)
            if (PySet_Contains(N.pricing.ptr(), leaf.ptr()) == 1) pricing.append(leaf);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::tuple plan = N.allocate_price_call(pricing);
        reader.field = py::str("volume");
        reader.adjust = py::str(py::object(plan[0]).is(N.volume_leaf) ? "post_volume" : "none");
    }
    const std::int64_t first_day = ns(start), usual = ns(usual_start), last = ns(end);
    const py::ssize_t usual_span = reads.reach + 126;

    std::vector<Calendar> cals(codes.size());
    const Reader::Days read_first = reader.read(codes, usual, last, first_day, true);
    for (size_t c = 0; c < cals.size(); ++c) {
        cals[c].first = read_first.begin(c);
        cals[c].last = read_first.end(c);
        cals[c].later = read_first.later[c] != 0;
        cals[c].known_from = usual;
        cals[c].span = usual_span;
    }
    // A recent listing has no history before it: the stock list says so at
    // once, where reaching back would take a read per doubling of the span.
    bool listings_known = reader.own;
    if (reader.own) mark_listed(reader.listed, cals);
    Needs n;
    for (int round = 0;; ++round) {
        n = needs(g, order, cals, first_day);
        if (!listings_known && std::any_of(n.short_by.begin(), n.short_by.end(),
                                           [](py::ssize_t k) { return k > 0; })) {
            listings_known = true;
            if (mark_listed(listing_days(codes), cals)) continue;
        }
        // Calendars not known far enough back reach further, a batch per day
        // they are known from, until every window is found or the calendar
        // has no earlier date.
        std::map<std::pair<std::int64_t, py::ssize_t>, std::vector<size_t>> reach;
        for (size_t c = 0; c < cals.size(); ++c) {
            if (n.short_by[c] == 0 || cals[c].complete) continue;
            // Twice the shortfall, and at least the span known so far: the
            // span doubles from round to round (within what a count holds).
            const py::ssize_t step =
                std::min(std::max(2 * n.short_by[c] + 20, cals[c].span), kFarthest);
            reach[{cals[c].known_from, step}].push_back(c);
        }
        if (reach.empty() || round == kMostRounds) break;
        for (auto &[from_step, which] : reach) {
            const auto [from, step] = from_step;
            const std::int64_t earlier = reader.earlier(from, step);
            py::list batch;
            for (size_t c : which) batch.append(codes[c]);
            const Reader::Days days = earlier < from ? reader.read(batch, earlier, from, from)
                                                     : Reader::Days(which.size());
            for (size_t i = 0; i < which.size(); ++i) {
                Calendar &cal = cals[which[i]];
                std::vector<std::int64_t> found(days.begin(i),
                                                std::lower_bound(days.begin(i), days.end(i), from));
                found.insert(found.end(), cal.first, cal.last);
                cal.held = std::move(found);
                cal.first = cal.held.data();
                cal.last = cal.first + cal.held.size();
                cal.complete = earlier >= from;  // the calendar's first date
                cal.known_from = std::min(earlier, from);
                cal.span += step;
            }
        }
    }

    std::int64_t data_start = usual;
    for (std::int64_t day : n.first) data_start = std::min(data_start, day);
    if (data_start >= usual) return window;
    py::array_t<std::int64_t> first_days(static_cast<py::ssize_t>(codes.size()));
    std::int64_t *out = first_days.mutable_data();
    for (size_t c = 0; c < codes.size(); ++c) out[c] = std::min(usual, n.first[c]);
    window.start = timestamp(data_start);
    window.first_days = first_days;
    return window;
}

}  // namespace ostrel::engine
