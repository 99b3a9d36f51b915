/*
 * Lays out a long pandas series, indexed by "order_book_id" and one date level, as a dense
 * column-major float64 array of requested dates by requested codes. levels_of reads the index's
 * level labels and, for each series row, its position among them. to_grid maps each code label to
 * its first requested column and each date label to a grid row. It then writes the values with the
 * GIL released and copies columns whose code is requested more than once. unstack_codes picks the
 * dates and codes the series uses, sorts them, and wraps to_grid's NaN-filled grid in a DataFrame.
 */
#include "core/engine/grid.hpp"

#include "core/buffer.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace ostrel::engine {

namespace {

// Per-row positions follow pandas MultiIndex codes, so -1 stands for a row with no label on that
// level.
struct Levels {
    py::object codes, dates;             // level labels
    py::array code_of_row, date_of_row;  // per answer row: position in the level labels
    py::object date_name;
};

Levels levels_of(py::handle series) {
    py::object index = series.attr("index");
    py::list names = index.attr("names");
    // Only the first two names are checked; if both are "order_book_id", the second one wins.
    int code_level = -1;
    for (int i = 0; i < 2 && i < static_cast<int>(names.size()); ++i)
        if (py::str(names[i]).cast<std::string>() == "order_book_id") code_level = i;
    if (py::len(names) != 2 || code_level < 0) {
        throw py::value_error("expected a table indexed by order_book_id and date");
    }
    // With exactly two levels, the date level is whichever one is not the code level.
    const int date_level = 1 - code_level;
    py::object np = py::module_::import("numpy");
    return Levels{index.attr("levels")[py::int_(code_level)],
                  index.attr("levels")[py::int_(date_level)],
                  np.attr("asarray")(index.attr("codes")[py::int_(code_level)], "int64"),
                  np.attr("asarray")(index.attr("codes")[py::int_(date_level)], "int64"),
                  names[date_level]};
}

}  // namespace

Grid to_grid(py::handle series, py::handle rows, py::handle columns, double fill) {
    py::object np = py::module_::import("numpy");
    Levels lv = levels_of(series);

    // Position of each code label among the requested columns (first one
    // wins); repeated requested codes are copied afterwards.
    py::dict first;
    // For the g-th distinct requested code, first_positions[g] is its first column and repeats[g]
    // lists its later columns. For columns [A, B, A] this gives first {A: 0, B: 1},
    // first_positions [0, 1] and repeats [[2], []].
    std::vector<std::vector<py::ssize_t>> repeats;
    std::vector<py::ssize_t> first_positions;
    py::ssize_t ncols = 0;
    for (py::handle code : columns) {
        if (first.contains(code)) {
            repeats[first[code].cast<size_t>()].push_back(ncols);
        } else {
            first[code] = py::int_(repeats.size());
            repeats.emplace_back();
            first_positions.push_back(ncols);
        }
        ++ncols;
    }
    // A code label that was not requested maps to -1, and its answer rows are dropped.
    std::vector<py::ssize_t> col_of_label;
    for (py::handle code : lv.codes) {
        col_of_label.push_back(first.contains(code)
                                   ? first_positions[first[code].cast<size_t>()]
                                   : -1);
    }
    // get_indexer gives -1 for date labels not in `rows`, which drops those answer rows.
    py::array_t<std::int64_t> row_of_label =
        np.attr("asarray")(rows.attr("get_indexer")(lv.dates), "int64");
    py::array_t<double> values = np.attr("asarray")(series.attr("to_numpy")(), "float64");

    const py::ssize_t nrows = py::len(rows);
    // Fortran order puts cell (row, col) at out[col * nrows + row].
    Grid grid{py::array_t<double, py::array::f_style>({nrows, ncols}), py::none()};
    double *out = grid.values.mutable_data();
    const auto code_of_row = buf::vec<std::int64_t>(lv.code_of_row);
    const auto date_of_row = buf::vec<std::int64_t>(lv.date_of_row);
    const auto row_of = buf::vec<std::int64_t>(row_of_label);
    const auto value = buf::vec<double>(values);
    // A date is marked as soon as a row carries both labels, even if the row falls outside the
    // grid, so last_date is the newest date of the whole answer.
    std::vector<char> date_used(static_cast<size_t>(py::len(lv.dates)), 0);
    buf::without_gil([&] {
        for (py::ssize_t k = 0; k < nrows * ncols; ++k) out[k] = fill;
        for (py::ssize_t k = 0; k < value.size(); ++k) {
            const auto c = code_of_row[k], d = date_of_row[k];
            if (c < 0 || d < 0) continue;  // a missing label in the index
            date_used[static_cast<size_t>(d)] = 1;
            const auto col = col_of_label[static_cast<size_t>(c)];
            const auto row = row_of[d];
            // If two answer rows share a code and date, the later row's value overwrites the
            // earlier one.
            if (col >= 0 && row >= 0) out[col * nrows + row] = value[k];
        }
        // Repeats are copied only after every value is written, so each copy holds the full first
        // column.
        for (size_t g = 0; g < repeats.size(); ++g)
            for (py::ssize_t col : repeats[g])
                for (py::ssize_t r = 0; r < nrows; ++r)
                    out[col * nrows + r] = out[first_positions[g] * nrows + r];
    });

    py::array_t<bool> used(static_cast<py::ssize_t>(date_used.size()));
    for (size_t i = 0; i < date_used.size(); ++i) used.mutable_data()[i] = date_used[i] != 0;
    py::object present = lv.dates.attr("__getitem__")(used);
    // last_date stays None when no row has both labels.
    if (py::len(present)) grid.last_date = present.attr("max")();
    return grid;
}

py::object unstack_codes(py::handle series) {
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    Levels lv = levels_of(series);
    // Labels the answer's rows use (a position of -1 marks a missing label).
    auto used = [&](const py::array &positions) -> py::object {
        py::object unique = np.attr("unique")(positions);
        return unique[unique.attr("__ge__")(0)];
    };
    py::object dates =
        pd.attr("DatetimeIndex")(lv.dates[used(lv.date_of_row)]).attr("sort_values")();
    py::object codes = lv.codes[used(lv.code_of_row)].attr("sort_values")();
    Grid grid = to_grid(series, dates, codes, std::numeric_limits<double>::quiet_NaN());
    // Names are set only after to_grid has finished, so they are not part of the lookups.
    dates.attr("name") = lv.date_name;
    codes.attr("name") = "order_book_id";
    // copy=false lets the frame share the grid's buffer.
    return pd.attr("DataFrame")(grid.values, py::arg("index") = dates,
                                py::arg("columns") = codes, py::arg("copy") = false);
}

}  // namespace ostrel::engine
