// What the files of ostrel.analysis.pemrith share: the module's references,
// set once when it loads, and the words its messages use.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace ostrel::pemrith {

namespace py = pybind11;

struct Refs {
    py::dict globals;  // the module's namespace
    py::object pd, np, user_exception, invalid_argument, result_type, progress_bar;
    py::object date_int;  // velmio's reader of a date as YYYYMMDD
};
extern Refs *refs;

// Module globals that callers and tests may replace (the client, the random
// generator, logging, the notebook flag) are read when used.
py::object global(const char *name);

// How the factor test's own messages begin.
inline constexpr const char *kWho = "factor_analysis: ";

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::int64_t kNoDate = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kDayNs = 86400LL * 1000000000;

// A date or date-time as YYYY-MM-DD text; anything else as it is.
py::object date2str(py::object d);

// A date as the messages name it, YYYY-MM-DD.
std::string day_text(py::handle date);

// Nanoseconds since 1970 of each date of a date index.
std::vector<std::int64_t> nanoseconds(py::handle index);

// A float series over `index`, its values not copied.
py::object series(py::handle values, py::handle index, py::handle name = py::none());

// Through the root logger itself: the module-level logging functions would
// configure logging on the caller's behalf, which the analysis never does.
void log(const char *level, py::handle message);
void log(const char *level, const std::string &message);

}  // namespace ostrel::pemrith
