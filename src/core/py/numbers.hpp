// The values of a table that should hold numbers (a factor table, the table
// a user leaf's function answers) as float64, and the values found there that
// are none.  Both entries that take such tables read them by these rules and
// only word their refusals differently.
//
// numpy's own conversion to float64 reads some values that are no numbers:
// its dates and durations as counts of their unit (np.datetime64('2020-01-01')
// as 18262.0, NaT as the smallest int64) and its complex numbers as their real
// part, whether they fill a typed column, stand as scalars in a column of
// Python objects, or hide in 0-d arrays there.  And it refuses some missing
// markers that pandas hands out (pd.NA, pd.NaT).  The rules here refuse the
// first and read the second as NaN.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

// Where a table holds something that is no number.
struct NotANumber {
    py::ssize_t column = -1;  // the column's position; -1 when nothing was found
    py::ssize_t row = -1;     // the value's row; -1 when the column's type is refused
    py::object value;         // the value, or the refused column's dtype
    explicit operator bool() const { return column >= 0; }
};

// The first column, in column order, whose dtype holds dates, durations
// (with a time zone too) or complex numbers, a categorical one whose
// categories do included, or whose Python objects hold one of numpy's
// scalars of those kinds or a 0-d array of one.  Only the columns of objects
// before the first refused typed column are looked through; columns of
// numbers pay only for a look at their dtype.  With `flags`, yes/no values
// (a boolean or nullable boolean column, Python's or numpy's booleans among
// objects) are refused too: where a number has a unit (a close), True is no
// 1.
NotANumber disguised_numbers(py::handle table, bool flags = false);

// A table's values read cell by cell, for a table that numpy's conversion
// refuses: rows x columns, column-major, or the first value (in column order)
// that is no number, and then no values.
struct CellNumbers {
    py::array values;
    NotANumber refused;
};

// Each cell as float() reads it (a text of a number too), missing markers
// (None, pd.NA, pd.NaT, NaN) as NaN; numpy's dates, durations and complex
// numbers, and a value float() refuses or cannot hold (Decimal('sNaN'),
// 10**400), are no numbers.
CellNumbers cell_numbers(py::handle table);

// Whether a value is a missing marker: None, a float NaN, pd.NA, pd.NaT, or
// one of numpy's missing scalars of any width (NaN of float16, float32 or
// longdouble, NaT of datetime64 or timedelta64), the values that differ from
// themselves.
bool missing_value(py::handle value);

}  // namespace ostrel::pyx
