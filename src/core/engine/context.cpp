#include "core/engine/context.hpp"

#include "core/buffer.hpp"
#include "core/engine/grid.hpp"
#include "core/engine/traded.hpp"
#include "core/py/errors.hpp"
#include "core/py/numbers.hpp"
#include "core/py/values.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace ostrel::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool contains(py::handle set, py::handle item) {
    const int found = PySet_Contains(set.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// A table in dense form: the table as stored, its block as a column-major
// array (float64 where the values allow), the column position of each
// instrument code, and whether the table reaches the run's last date.
struct Dense {
    py::object table, array;
    py::dict columns;
    bool available = false;
};

py::tuple pack(const Dense &d) {
    return py::make_tuple(d.table, d.array, d.columns, py::bool_(d.available));
}

Dense unpack(py::handle t) {
    auto tup = py::reinterpret_borrow<py::tuple>(t);
    return Dense{tup[0], tup[1], tup[2], tup[3].cast<bool>()};
}

bool ends_on_last_date(py::handle self, py::handle table) {
    py::object index = self.attr("index");
    if (py::len(index) == 0) return true;  // nothing to be stale against
    if (table.attr("empty").cast<bool>()) return false;
    py::object last = table.attr("index")[py::int_(-1)];
    return last.equal(index[py::int_(-1)]);
}

py::object float_block(py::handle table) {
    return context_names().np.attr("asfortranarray")(
        table.attr("to_numpy")(py::arg("dtype") = "float64"));
}

py::object dense_block(py::handle table) {
    try {
        return float_block(table);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return context_names().np.attr("asfortranarray")(table.attr("to_numpy")());
    }
}

// How a refusal of a user function's table begins.
std::string not_numbers(py::handle leaf) {
    return pyx::format("function {}'s returned value expect numbers, but got ",
                       leaf.attr("_func_name"));
}

[[noreturn]] void raise_column_type(py::handle leaf, py::handle label, py::handle dtype) {
    pyx::raise(context_names().invalid_user_factor,
               not_numbers(leaf) + "values of type " + pyx::utf8(py::str(dtype)) + " in column " +
                   pyx::shorten(label) + ".");
}

[[noreturn]] void raise_value(py::handle leaf, py::handle value, py::handle label,
                              py::handle date) {
    pyx::raise(context_names().invalid_user_factor,
               not_numbers(leaf) + pyx::describe(value) + " in column " + pyx::shorten(label) +
                   " on " + day_of(date) + ".");
}

// A user function's table holds something that numpy reads as numbers
// though it is none (core/py/numbers.hpp): name the first such column and
// its type, or the first such value, its column and its date.
void refuse_disguised_numbers(py::handle leaf, py::handle table) {
    const pyx::NotANumber found = pyx::disguised_numbers(table);
    if (!found) return;
    py::object label = table.attr("columns")[py::int_(found.column)];
    if (found.row < 0) raise_column_type(leaf, label, found.value);
    raise_value(leaf, found.value, label, table.attr("index")[py::int_(found.row)]);
}

py::dict column_positions(py::handle labels) {
    py::dict columns;
    py::ssize_t i = 0;
    for (py::handle label : labels) {
        if (!columns.contains(label)) columns[label] = i;
        ++i;
    }
    return columns;
}

// The codes once each, in first-seen order (`codes` itself when none
// repeats): a user function answers for each instrument once, and its table
// is spread over the repeated columns when it is laid on the run's grid.
py::object distinct_codes(py::handle codes) {
    auto &N = context_names();
    py::list once = N.builtins.attr("list")(N.builtins.attr("dict").attr("fromkeys")(codes));
    if (py::len(once) == py::len(codes)) return py::reinterpret_borrow<py::object>(codes);
    return std::move(once);
}

RunState &run_state(py::handle self) {
    return *py::capsule(self.attr("_run")).get_pointer<RunState>();
}

// Stores a table laid out on the run's grid (trading dates by requested
// codes, column-major) under `node`, with its dense form.  The tables share
// one column index: made from the codes for each, it would cost more than
// the table.
void store_grid(py::handle self, py::handle node, py::object array, bool available) {
    auto &N = context_names();
    RunState &run = run_state(self);
    if (!run.column_index) run.column_index = code_index(self.attr("_ids"));
    py::object table = N.data_frame(array, py::arg("index") = self.attr("index"),
                                    py::arg("columns") = run.column_index, py::arg("copy") = false);
    py::dict context = self.attr("_context");
    py::dict dense = self.attr("_dense");
    context[node] = table;
    dense[node] = pack(Dense{table, array, self.attr("_columns"), available});
}

// Places a loaded table on the run's grid: the run's trading dates as rows and
// the requested codes as columns, in request order.  Tables are read by row
// position against the date index, so a client answer lacking some dates must
// not shift values onto other days; staleness is judged on the answer itself.
void adopt(py::handle self, py::handle node, py::object raw, double fill) {
    auto &N = context_names();
    if (raw.is_none() || !py::isinstance(raw, N.data_frame)) {
        py::dict context = self.attr("_context");
        py::dict dense = self.attr("_dense");
        context[node] = raw;
        if (dense.contains(node)) PyDict_DelItem(dense.ptr(), node.ptr());
        return;
    }
    const bool available = ends_on_last_date(self, raw);
    auto laid_out = [&](py::handle table) {
        return table.attr("reindex")(py::arg("index") = self.attr("index"),
                                     py::arg("columns") = code_index(self.attr("_ids")),
                                     py::arg("fill_value") = fill);
    };
    py::object grid = laid_out(raw);
    if (!py::isinstance(node, N.user_leaf)) {
        store_grid(self, node, dense_block(grid), available);
        return;
    }
    // The kernels take numbers: a user's table of anything else is refused
    // here, naming what it holds, rather than by the first kernel it reaches.
    refuse_disguised_numbers(node, raw);
    py::object block;
    try {
        block = float_block(grid);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_OverflowError))
            throw;
        // Missing markers numpy refuses (pd.NA, pd.NaT), or a value that is
        // no number: the table read cell by cell.
        pyx::CellNumbers read = pyx::cell_numbers(raw);
        if (const pyx::NotANumber &bad = read.refused)
            raise_value(node, bad.value, raw.attr("columns")[py::int_(bad.column)],
                        raw.attr("index")[py::int_(bad.row)]);
        block = float_block(laid_out(N.data_frame(read.values, py::arg("index") = raw.attr("index"),
                                                 py::arg("columns") = raw.attr("columns"),
                                                 py::arg("copy") = false)));
    }
    store_grid(self, node, block, available);
}

// The column of each label of `table`.  A table whose labels are the
// requested codes in request order (a cross-sectional kernel's keeps its
// input's) has the run's own columns, and is read as a table of the run.
py::dict columns_of(py::handle self, py::handle table) {
    py::object labels = table.attr("columns");
    py::object ids = self.attr("_ids");
    bool same = labels.is(run_state(self).column_index);
    if (!same && py::len(labels) == py::len(ids)) {
        same = true;
        auto id = py::iter(ids);
        for (py::handle label : labels) {
            const int equal = PyObject_RichCompareBool(label.ptr(), (*id).ptr(), Py_EQ);
            if (equal < 0) throw py::error_already_set();
            ++id;
            if (!equal) {
                same = false;
                break;
            }
        }
    }
    return same ? py::dict(self.attr("_columns")) : column_positions(labels);
}

// The dense form of the value stored under `node`, built once per stored table.
Dense dense_of(py::handle self, py::handle node, py::handle table) {
    py::dict dense = self.attr("_dense");
    PyObject *cached = PyDict_GetItemWithError(dense.ptr(), node.ptr());
    if (cached == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (cached != nullptr) {
        Dense d = unpack(cached);
        if (d.table.is(table)) return d;
    }
    Dense d{py::reinterpret_borrow<py::object>(table), dense_block(table), columns_of(self, table),
            ends_on_last_date(self, table)};
    dense[node] = pack(d);
    return d;
}

bool on_grid(py::handle self, const Dense &d) {
    if (!d.columns.is(self.attr("_columns"))) return false;
    py::array block = d.array;
    return block.ndim() == 2 && block.dtype().is(py::dtype::of<double>()) &&
           block.shape(0) == py::len(self.attr("index"));
}

// Per grid column (or for the one column `only`), the row of its first day
// in the run's index; empty when every series starts on the first date.
std::vector<py::ssize_t> first_rows(py::handle self, const RunState &run, py::ssize_t only = -1) {
    std::vector<py::ssize_t> rows;
    if (run.first_day.empty()) return rows;
    py::array_t<std::int64_t> index = py::object(self.attr("index").attr("asi8"));
    const auto days = buf::vec<std::int64_t>(index);
    auto row_of = [&](std::int64_t day) {
        py::ssize_t lo = 0, hi = days.size();
        while (lo < hi) {
            const py::ssize_t mid = lo + (hi - lo) / 2;
            if (days[mid] < day) lo = mid + 1; else hi = mid;
        }
        return lo;
    };
    if (only >= 0) return {row_of(run.first_day[static_cast<size_t>(only)])};
    rows.reserve(run.first_day.size());
    for (std::int64_t day : run.first_day) rows.push_back(row_of(day));
    return rows;
}

// The run's traded days, worked out again only when the volume table is
// replaced; nullptr when that table does not lie on the run's grid.
const TradedDays *traded(py::handle self) {
    RunState &run = run_state(self);
    py::object volume = self.attr("_volume_factor");
    py::object table = self.attr("_context")[volume];
    if (!run.volume_table.is(table)) {
        Dense d = dense_of(self, volume, table);
        run.volume_table = table;
        run.readable.clear();
        run.on_grid = on_grid(self, d);
        if (run.on_grid) run.days = traded_days(buf::mat<double>(d.array), first_rows(self, run));
    }
    return run.on_grid ? &run.days : nullptr;
}

// `node`'s values for the instrument in grid column `pos`: its column read at
// the instrument's traded rows, past the look-back.
py::array read_traded(const RunState &run, const Readable &r, py::ssize_t pos) {
    const py::ssize_t begin = run.days.offsets[pos], end = run.days.offsets[pos + 1];
    const buf::Mat<double> block = buf::mat<double>(r.block);
    return gather_traded(block.col(pos), run.days.rows.data() + std::min(begin + r.skip, end),
                         run.days.rows.data() + end);
}

const Readable &readable(RunState &run, py::handle node, const Dense &d, py::ssize_t skip) {
    Readable r{py::reinterpret_borrow<py::object>(node), d.table, d.array,
               std::max<py::ssize_t>(skip, 0)};
    return run.readable[node.ptr()] = std::move(r);
}

[[noreturn]] void raise_unavailable(py::handle self, py::handle factor) {
    auto &N = context_names();
    // A cross-sectional node has no field name: name it by its printed form.
    py::object name = py::hasattr(factor, "name") ? factor.attr("name") : py::repr(factor);
    py::object index = self.attr("index");
    py::object day = py::len(index) ? index[py::int_(-1)].attr("date")() : py::none();
    pyx::raise(N.unavailable, pyx::format("factor {}@{} not available", name, day));
}

// The values at rows[skip:], a look-back outside 0 .. len(rows) taken as the
// nearer end (a negative one, from a negative shift, keeps every row).
py::object values_at(const py::array &column, const std::vector<py::ssize_t> &rows,
                     py::ssize_t skip) {
    if (!rows.empty() && rows.back() >= column.shape(0)) {
        throw py::value_error("traded-day mask is longer than the stored values");
    }
    const py::array block_column = buf::readable(column);
    if (block_column.dtype().is(py::dtype::of<double>())) {
        return gather(buf::vec<double>(block_column), rows, skip);
    }
    // Values of another element type keep it, as the kernel that made them gave it.
    auto &N = context_names();
    skip = std::clamp<py::ssize_t>(skip, 0, static_cast<py::ssize_t>(rows.size()));
    std::vector<py::ssize_t> kept(rows.begin() + skip, rows.end());
    py::array_t<py::ssize_t> positions(static_cast<py::ssize_t>(kept.size()), kept.data());
    return block_column.attr("take")(positions);
}

}  // namespace

ContextNames &context_names() {
    static ContextNames *names = new ContextNames();  // lives as long as the module
    return *names;
}

py::ssize_t grid_column(const RunState &run, py::handle code) {
    PyObject *found = PyDict_GetItemWithError(run.columns.ptr(), code.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return py::reinterpret_borrow<py::object>(found).cast<py::ssize_t>();
}

// Used by both engine modules, so it reads no module's names.
py::object code_index(py::handle codes) {
    py::object index = py::module_::import("pandas").attr("Index");
    // Read as a list, so that the labels are what a list's would be: pandas
    // keeps a Series' or an Index's own dtype (object, its string types).
    py::object listed = py::reinterpret_borrow<py::object>(codes);
    if (!PyList_Check(codes.ptr()) && !PyTuple_Check(codes.ptr())) listed = py::list(listed);
    try {
        return index(listed);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return index(listed, py::arg("dtype") = "object");
    }
}

py::tuple allocate_price_call(py::handle factors) {
    auto &N = context_names();
    py::list adjusted, unadjusted, either;
    for (py::handle f : factors)
        if (contains(N.adjusted, f)) adjusted.append(f);
    for (py::handle f : factors)
        if (contains(N.unadjusted, f)) unadjusted.append(f);
    for (py::handle f : factors)
        if (contains(N.turnover, f)) either.append(f);

    if (py::len(adjusted) && !py::len(unadjusted)) {
        for (py::handle f : either) adjusted.append(f);
        if (!adjusted.contains(N.volume)) adjusted.append(N.volume);
        return py::make_tuple(N.volume, adjusted, py::list());
    }
    if (py::len(unadjusted) && !py::len(adjusted)) {
        for (py::handle f : either) unadjusted.append(f);
        if (!unadjusted.contains(N.volume_unadjusted)) unadjusted.append(N.volume_unadjusted);
        return py::make_tuple(N.volume_unadjusted, py::list(), unadjusted);
    }
    py::object volume = N.volume;
    if (!adjusted.contains(N.volume)) {
        volume = N.volume_unadjusted;
        if (!unadjusted.contains(N.volume_unadjusted)) unadjusted.append(N.volume_unadjusted);
    }
    py::list rest(unadjusted);
    for (py::handle f : either) rest.append(f);
    return py::make_tuple(volume, adjusted, rest);
}

py::object fetch_stored_field(py::object order_book_ids, py::object field, py::object start_date,
                              py::object end_date, py::object universe) {
    auto &N = context_names();
    py::object answer =
        N.velmio.attr("get_factor")(order_book_ids, field, start_date, end_date,
                                    py::arg("universe") = universe, py::arg("expect_df") = true);
    if (answer.is_none()) return answer;
    return unstack_codes(answer[field]);
}

bool own_client(py::handle velmio, py::handle own) {
    if (own.is_none()) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(own)) {
        py::object now = py::getattr(velmio, item.first, py::none());
        if (!now.is(item.second)) return false;
    }
    return true;
}

py::object velmio_internals() {
    try {
        py::object api = py::module_::import("velmio._api");
        if (py::hasattr(api, "_read_prices") && py::hasattr(api, "_bars_published") &&
            py::hasattr(api, "_trading_index")) {
            return api;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::none();
}

py::object own_calls(py::handle api, std::initializer_list<const char *> names) {
    if (api.is_none()) return py::none();
    py::dict own;
    for (const char *name : names) own[name] = api.attr(name);
    return own;
}

namespace {

// The answer of one batched price request, kept until the run's dates are
// known: per leaf, either the answer's column (the public call) or the
// leaf's block of velmio's columnar read.
struct PriceAnswer {
    py::object leaf, column;           // column: a Series indexed by code and date
    py::object dates, block;           // block: (codes, dates) float64, dates ascending
};

[[noreturn]] void raise_no_trading_date(py::handle start, py::handle end) {
    pyx::raise(context_names().unavailable,
               "no trading date from " + day_of(start) + " to " + day_of(end));
}

// No price at all for the run: say whether the dates or the codes are why.
[[noreturn]] void raise_no_prices(py::handle self) {
    auto &N = context_names();
    py::object start = self.attr("_start_date"), end = self.attr("_end_date");
    if (py::len(N.velmio.attr("get_trading_dates")(start, end)) == 0) {
        raise_no_trading_date(start, end);
    }
    pyx::raise(N.unavailable, "no prices for any of the order_book_ids " +
                                  pyx::shorten(self.attr("_ids")) + " from " + day_of(start) +
                                  " to " + day_of(end) +
                                  ": codes the market data does not know, or none of them "
                                  "traded then");
}

void request_prices(py::handle self, py::list leaves, const char *adjust_type, bool mapped,
                    std::vector<PriceAnswer> &answers) {
    if (!py::len(leaves)) return;
    auto &N = context_names();
    py::list fields;
    for (py::handle leaf : leaves) {
        py::object name = leaf.attr("name");
        fields.append(mapped ? N.unadjusted_mapping[name] : name);
    }
    if (self.attr("_own_client").cast<bool>()) {
        // Our own velmio hands its values over as blocks, without building
        // the long frame the public call answers with; where that call would
        // answer None, it is made, so the run fails as it would there.
        py::object read = N.read_prices(self.attr("_ids"), self.attr("_start_date"),
                                        self.attr("_end_date"), fields, adjust_type, 0.0);
        if (!read.is_none()) {
            auto parts = py::reinterpret_borrow<py::tuple>(read);
            py::list names = parts[1];
            py::object values = parts[2];
            for (size_t i = 0; i < fields.size(); ++i) {
                py::object at = names.attr("index")(fields[i]);
                answers.push_back({leaves[i], py::none(), parts[0], values[at]});
            }
            return;
        }
    }
    py::object answer = N.velmio.attr("get_price")(
        self.attr("_ids"), self.attr("_start_date"), self.attr("_end_date"),
        py::arg("frequency") = "1d", py::arg("adjust_type") = adjust_type,
        py::arg("fields") = fields, py::arg("expect_df") = true);
    if (answer.is_none()) raise_no_prices(self);
    for (size_t i = 0; i < fields.size(); ++i) {
        answers.push_back({leaves[i], answer[fields[i]], py::none(), py::none()});
    }
}

// The row of the run's index each date of a read lies on (-1: none); the
// read's dates are usually the index itself.
py::array_t<std::int64_t> rows_of(py::handle index, py::handle dates) {
    auto &N = context_names();
    py::array_t<std::int64_t> own = py::object(index.attr("asi8"));
    py::array theirs = N.np.attr("asarray")(dates);
    if (theirs.dtype().equal(N.np.attr("dtype")("datetime64[ns]")) &&
        theirs.ndim() == 1 && theirs.shape(0) == own.shape(0)) {
        const py::array days = theirs.attr("view")("int64");
        const auto a = buf::vec<std::int64_t>(own);
        const auto b = buf::vec<std::int64_t>(days);
        bool same = true;
        for (py::ssize_t r = 0; same && r < a.size(); ++r) same = a[r] == b[r];
        if (same) return N.np.attr("arange")(a.size(), py::arg("dtype") = "int64");
    }
    return N.np.attr("asarray")(index.attr("get_indexer")(dates), "int64");
}

// A price table: cells the answer has no row for count as 0 (no volume).
// `at`: the rows of the read's dates, for a leaf of velmio's columnar read.
void store_prices(py::handle self, const PriceAnswer &answer, const py::array_t<std::int64_t> &at) {
    py::object index = self.attr("index");
    const py::ssize_t nrows = py::len(index);
    if (answer.block.is_none()) {
        Grid grid = to_grid(answer.column, index, self.attr("_ids"), 0.0);
        const bool available = nrows == 0 || (!grid.last_date.is_none() &&
                                               grid.last_date.equal(index[py::int_(-1)]));
        store_grid(self, answer.leaf, grid.values, available);
        return;
    }
    // The block's transpose is the grid, column-major, when the read covers
    // the run's dates; otherwise its rows go to their dates and the rest is 0.
    py::array block = answer.block;
    const auto row_of = buf::vec<std::int64_t>(at);
    bool same = row_of.size() == nrows;
    for (py::ssize_t r = 0; same && r < nrows; ++r) same = row_of[r] == r;
    py::object grid = block.attr("T");
    if (!same) {
        const py::ssize_t ncols = block.shape(0);
        py::array_t<double, py::array::f_style> padded({nrows, ncols});
        double *out = padded.mutable_data();
        fill(out, nrows * ncols, 0.0);
        const auto values = buf::mat<double>(block);
        buf::without_gil([&] {
            for (py::ssize_t c = 0; c < ncols; ++c)
                for (py::ssize_t k = 0; k < row_of.size(); ++k)
                    if (row_of[k] >= 0) out[c * nrows + row_of[k]] = values(c, k);
        });
        grid = padded;
    }
    const py::ssize_t ndates = row_of.size();
    const bool available = nrows == 0 || (ndates > 0 && row_of[ndates - 1] == nrows - 1);
    store_grid(self, answer.leaf, grid, available);
}

py::object universe_all_mask(py::handle self) {
    auto &N = context_names();
    py::object index = self.attr("index");
    py::object days = N.np.attr("asarray")(index.attr("strftime")("%Y-%m-%d"), "U10");
    py::list wanted;
    for (const char *c : {"order_book_id", "listed_date", "de_listed_date"}) wanted.append(c);
    py::object stocks = N.velmio.attr("all_instruments")("CS")[wanted].attr("set_index")(
        "order_book_id");
    // Codes the stock list does not know get no column, and a repeated code
    // one: the mask is laid on the tables by label.
    py::object listed_codes = code_index(distinct_codes(self.attr("_ids")));
    stocks = stocks.attr("reindex")(listed_codes).attr("dropna")();
    py::object listed = N.np.attr("asarray")(stocks["listed_date"], "U10");
    py::object delisted = N.np.attr("asarray")(stocks["de_listed_date"], "U10");
    py::object col = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none());
    py::object row = py::make_tuple(py::none(), py::slice(py::none(), py::none(), py::none()));
    py::object d = days[col];
    // Texts of the form YYYY-MM-DD order like the dates they name.
    py::object in = listed[row].attr("__le__")(d).attr("__and__")(
        delisted[row].attr("__eq__")(py::str("0000-00-00"))
            .attr("__or__")(d.attr("__lt__")(delisted[row])));
    return N.data_frame(in, py::arg("index") = index, py::arg("columns") = stocks.attr("index"));
}

py::object universe_index_mask(py::handle self, py::handle universe) {
    auto &N = context_names();
    py::object data =
        N.velmio.attr("index_components")(universe, py::arg("start_date") = self.attr("_start_date"),
                                          py::arg("end_date") = self.attr("_end_date"));
    // An empty answer is an error, as taking the longest of no lists would be.
    N.builtins.attr("max")(N.builtins.attr("map")(N.builtins.attr("len"), data.attr("values")()));
    // One column per code, as for "all": a repeated code is one member.
    py::list ids = N.builtins.attr("list")(distinct_codes(self.attr("_ids")));
    const auto n = static_cast<py::ssize_t>(ids.size());
    const auto rows = static_cast<py::ssize_t>(py::len(data));
    auto cells = buf::empty<bool>(rows, n);
    bool *out = buf::out(cells);
    py::list dates;
    py::ssize_t r = 0;
    for (auto item : data.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        dates.append(N.pd.attr("Timestamp")(pair[0]));
        py::set members(pair[1]);  // the client's list is read, never changed
        for (py::ssize_t c = 0; c < n; ++c) out[r * n + c] = members.contains(ids[c]);
        ++r;
    }
    return N.data_frame(cells, py::arg("index") = N.pd.attr("DatetimeIndex")(dates),
                        py::arg("columns") = code_index(ids));
}

}  // namespace

// Used by both engine modules, so it reads no module's names: only errors
// call it.
std::string day_of(py::handle date) {
    return py::str(py::module_::import("pandas").attr("Timestamp")(date).attr("date")());
}

py::object run_pool_task(py::object func, py::object args) {
    // Plain C calls, no C++ object of our own: when the interpreter ends while
    // a task still runs, the worker thread is unwound without the GIL, and
    // nothing here may be freed then.
    PyObject *value = PyObject_Call(func.ptr(), args.ptr(), nullptr);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyObject *type, *exception, *traceback;
    PyErr_Fetch(&type, &exception, &traceback);
    PyErr_NormalizeException(&type, &exception, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(exception, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py::make_tuple(context_names().interrupted,
                          py::reinterpret_steal<py::object>(exception));
}

namespace {

// The value of a finished pool task; a task that ended in a BaseException
// raises it here, on the reading thread, with its traceback.
py::object task_value(py::handle pending) {
    py::object value = pending.attr("get")();
    if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2 &&
        PyTuple_GET_ITEM(value.ptr(), 0) == context_names().interrupted.ptr()) {
        PyObject *exception = PyTuple_GET_ITEM(value.ptr(), 1);
        Py_INCREF(exception);
        Py_INCREF(Py_TYPE(exception));
        PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception,
                      PyException_GetTraceback(exception));
        throw py::error_already_set();
    }
    return value;
}

}  // namespace

namespace {

py::object own_value(py::handle self, RunState &run, py::handle node, py::handle code,
                     py::ssize_t column) {
    // The common read: a table on the run's grid, checked at its first read,
    // and still the one stored under the node.
    if (column >= 0) {
        auto it = run.readable.find(node.ptr());
        if (it != run.readable.end()) {
            Readable &r = it->second;
            if (r.pass != run.pass) {
                PyObject *found = PyDict_GetItemWithError(run.context.ptr(), node.ptr());
                if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
                if (found == r.table.ptr()) r.pass = run.pass;
            }
            if (r.pass == run.pass) return read_traded(run, r, column);
        }
    }
    return context_value(py::reinterpret_borrow<py::object>(self),
                         py::reinterpret_borrow<py::object>(node),
                         py::reinterpret_borrow<py::object>(code));
}

py::object own_mask_for(py::handle self, py::handle code) {
    return context_mask_for(py::reinterpret_borrow<py::object>(self),
                            py::reinterpret_borrow<py::object>(code));
}

const OwnReads kOwnReads{&traded, &own_value, &own_mask_for};

}  // namespace


void context_init(py::object self, py::object leaves, py::object order_book_ids,
                  py::object start_date, py::object end_date, py::object universe) {
    auto &N = context_names();
    py::object pool = self.attr("pool");
    // The tasks read the store this run reads, whatever replaces it meanwhile.
    auto in_run = [&N](py::object task) {
        return N.bind_to_run.is_none() ? task : N.bind_to_run(task);
    };
    py::object fetch = in_run(N.fetch);

    py::dict context;
    for (py::handle leaf : leaves) {
        if (contains(N.pricing, leaf) || py::isinstance(leaf, N.user_leaf)) continue;
        context[leaf] = pool.attr("apply_async")(
            N.run_task, py::make_tuple(fetch, py::make_tuple(order_book_ids, leaf.attr("name"),
                                                             start_date, end_date, universe)));
    }
    py::list user_pending;
    py::object user_codes;
    for (py::handle leaf : leaves) {
        if (!py::isinstance(leaf, N.user_leaf)) continue;
        if (!user_codes) user_codes = distinct_codes(order_book_ids);
        // Each function gets a list of its own: one that reorders or edits
        // the list it is given changes neither the run's codes (which label
        // the columns and every read) nor the caller's, nor another leaf's.
        py::object own = pyx::checked(PySequence_List(user_codes.ptr()));
        user_pending.append(py::make_tuple(
            leaf, pool.attr("apply_async")(
                      N.run_task, py::make_tuple(in_run(leaf.attr("execute")),
                                                 py::make_tuple(own, start_date, end_date)))));
    }
    for (py::handle entry : user_pending) {
        auto pair = py::reinterpret_borrow<py::tuple>(entry);
        context[pair[0]] = pair[1];
    }
    self.attr("_context") = context;
    self.attr("_ids") = order_book_ids;
    self.attr("_start_date") = start_date;
    self.attr("_end_date") = end_date;
    self.attr("_columns") = column_positions(order_book_ids);
    self.attr("_dense") = py::dict();
    auto *run = new RunState();
    self.attr("_run") = py::capsule(run, [](void *p) { delete static_cast<RunState *>(p); });
    run->reads = &kOwnReads;
    run->context = context;
    run->ids = order_book_ids;
    run->columns = self.attr("_columns");
    for (py::handle code : order_book_ids) run->column_at.push_back(grid_column(*run, code));
    run->own_masks = py::object(py::type::of(self).attr("get_mask_for")).is(N.mask_for);

    py::list pricing;
    for (py::handle leaf : leaves)
        if (contains(N.pricing, leaf)) pricing.append(leaf);
    py::tuple plan = allocate_price_call(pricing);
    self.attr("_volume_factor") = plan[0];
    self.attr("_own_client") = py::bool_(own_client(N.velmio, N.own_calls));
    std::vector<PriceAnswer> answers;
    request_prices(self, plan[1], "post_volume", false, answers);
    request_prices(self, plan[2], "none", true, answers);

    // Nanosecond dates, whatever resolution the client's date objects suggest.
    if (own_client(N.velmio, N.own_dates)) {
        self.attr("index") = N.trading_index(start_date, end_date);
    } else {
        self.attr("index") = N.pd.attr("to_datetime")(
            N.velmio.attr("get_trading_dates")(start_date, end_date)).attr("as_unit")("ns");
    }
    py::object index = self.attr("index");
    if (py::len(index) == 0) raise_no_trading_date(start_date, end_date);
    py::object dates;  // the leaves of one read share their dates
    py::array_t<std::int64_t> rows;
    for (const PriceAnswer &answer : answers) {
        if (!answer.block.is_none() && !answer.dates.is(dates)) {
            dates = answer.dates;
            rows = rows_of(index, dates);
        }
        store_prices(self, answer, rows);
    }

    self.attr("mask") = py::none();
    if (!universe.is_none()) {
        const bool all = PyUnicode_Check(universe.ptr()) && universe.equal(py::str("all"));
        self.attr("mask") = all ? universe_all_mask(self) : universe_index_mask(self, universe);
    }
    self.attr("_mask_ob") = py::none();
    self.attr("_mask") = py::none();
}

void start_series_at(py::handle context, py::handle first_days) {
    RunState &run = run_state(context);
    const auto given = buf::vec<std::int64_t>(py::array_t<std::int64_t>(
        py::reinterpret_borrow<py::object>(first_days)));
    std::vector<std::int64_t> days(static_cast<size_t>(given.size()));
    for (py::ssize_t i = 0; i < given.size(); ++i) days[static_cast<size_t>(i)] = given[i];
    if (days.size() != run.column_at.size()) {
        throw std::logic_error("one first day per requested code expected");
    }
    // The tables' columns are the requested codes, position by position.
    run.first_day = std::move(days);
    // Masks and traded days are worked out afresh at the next read.
    run.volume_table = py::object();
    run.readable.clear();
    context.attr("_mask_ob") = py::none();
    context.attr("_mask") = py::none();
}

py::object context_ndays(py::object self) { return py::int_(py::len(self.attr("index"))); }

py::object context_update(py::object self, py::object factor, py::object value) {
    py::dict context = self.attr("_context");
    context[factor] = value;
    return py::none();
}

py::object context_mask_for(py::object self, py::object order_book_id) {
    if (py::object(self.attr("_mask_ob")).equal(order_book_id)) return self.attr("_mask");
    self.attr("_mask_ob") = order_book_id;
    py::object mask;
    if (const TradedDays *days = traded(self)) {
        // A view of the instrument's column of the run's masks.
        const py::ssize_t pos = grid_column(run_state(self), order_book_id);
        const py::ssize_t nrows = days->masks.shape(0);
        if (pos >= 0) {
            mask = py::array(days->masks.dtype(), {nrows}, {py::ssize_t{1}},
                             days->masks.data() + pos * nrows, days->masks);
        } else {
            mask = context_names().np.attr("zeros")(nrows, "bool");
        }
        self.attr("_mask") = mask;
        return mask;
    }
    py::object volume = self.attr("_volume_factor");
    py::object table = self.attr("_context")[volume];
    Dense d = dense_of(self, volume, table);
    if (d.columns.contains(order_book_id)) {
        py::array block = d.array;
        const auto pos = d.columns[order_book_id].cast<py::ssize_t>();
        py::array column = block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
        column = context_names().np.attr("asarray")(column, "float64");
        py::array_t<bool> traded = positive(buf::vec<double>(column));
        const py::ssize_t col = grid_column(run_state(self), order_book_id);
        if (col >= 0 && !run_state(self).first_day.empty()) {
            const py::ssize_t first = first_rows(self, run_state(self), col).front();
            bool *m = traded.mutable_data();
            for (py::ssize_t r = 0; r < std::min(first, traded.shape(0)); ++r) m[r] = false;
        }
        mask = traded;
    } else {
        mask = context_names().np.attr("zeros")(py::len(table), "bool");
    }
    self.attr("_mask") = mask;
    return mask;
}

py::object context_value(py::object self, py::object factor, py::object order_book_id) {
    auto &N = context_names();
    RunState &run = run_state(self);
    py::dict context = self.attr("_context");
    PyObject *found = PyDict_GetItemWithError(context.ptr(), factor.ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, factor.ptr());
        throw py::error_already_set();
    }
    // The common read: a table on the run's grid, checked at its first read.
    if (run.own_masks && run.readable.count(factor.ptr())) {
        context_mask_for(self, order_book_id);  // keeps the one-instrument cache as a read would
        auto it = run.readable.find(factor.ptr());  // the masks may have been worked out anew
        const py::ssize_t pos = grid_column(run, order_book_id);
        if (it != run.readable.end() && it->second.table.ptr() == found && pos >= 0) {
            return read_traded(run, it->second, pos);
        }
    }
    py::object value = py::reinterpret_borrow<py::object>(found);
    if (py::isinstance(value, N.async_result)) {
        // Waited for once; a worker's error is raised here, and again on every
        // later read, since the pending result stays in place.
        adopt(self, factor, task_value(value), kNaN);
        value = context[factor];
    }
    const bool is_table = py::isinstance(value, N.data_frame);
    Dense d;
    if (value.is_none()) raise_unavailable(self, factor);
    if (is_table) {
        d = dense_of(self, factor, value);
        if (!d.available) raise_unavailable(self, factor);
    }

    const py::ssize_t skip = pyx::as_ssize(run.shifts.shift(factor));
    if (run.own_masks && is_table && on_grid(self, d) && !py::isinstance(factor, N.fixed)) {
        context_mask_for(self, order_book_id);  // keeps the one-instrument cache as a read would
        const TradedDays *days = traded(self);
        const py::ssize_t pos = days ? grid_column(run, order_book_id) : -1;
        if (pos >= 0) return read_traded(run, readable(run, factor, d, skip), pos);
    }

    py::array mask = N.np.attr("asarray")(self.attr("get_mask_for")(order_book_id), "bool");
    const std::vector<py::ssize_t> rows = traded_rows(buf::vec<bool>(mask));

    if (!py::isinstance(factor, N.fixed) && is_table) {
        if (!d.columns.contains(order_book_id)) {
            const auto count = static_cast<py::ssize_t>(rows.size());
            auto out = buf::empty<double>(count - std::min(skip, count));
            fill(buf::out(out), out.shape(0), kNaN);
            return out;
        }
        py::array block = d.array;
        const auto pos = d.columns[order_book_id].cast<py::ssize_t>();
        py::array column = block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pos)];
        return values_at(column, rows, skip);
    }
    // A pinned instrument's per-date values: handed on as a plain float array,
    // never as a Series that numpy would align by date.
    py::array column = N.np.attr("asarray")(
        py::isinstance(value, N.pd.attr("Series")) ? value.attr("to_numpy")() : value, "float64");
    return values_at(column, rows, skip);
}

RunState *own_run(py::handle context, py::handle own_class) {
    auto *cls = reinterpret_cast<PyTypeObject *>(own_class.ptr());
    PyTypeObject *type = Py_TYPE(context.ptr());
    if (!PyType_IsSubtype(type, cls)) return nullptr;
    py::object attributes = py::getattr(context, "__dict__", py::none());
    for (const char *name : {"get_mask_for", "get_factor_value"}) {
        py::str key(name);
        if (_PyType_Lookup(type, key.ptr()) != _PyType_Lookup(cls, key.ptr())) return nullptr;
        if (!attributes.is_none() && py::reinterpret_borrow<py::dict>(attributes).contains(key)) {
            return nullptr;
        }
    }
    py::object capsule = py::getattr(context, "_run", py::none());
    if (!PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    auto *run = py::reinterpret_borrow<py::capsule>(capsule).get_pointer<RunState>();
    if (run == nullptr || run->reads == nullptr) return nullptr;
    // Reads come from the mapping the constructor made.
    if (!py::getattr(context, "_context", py::none()).is(run->context)) return nullptr;
    return run;
}

}  // namespace ostrel::engine
