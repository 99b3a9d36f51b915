// Neutralisations as users name them, read by one rule wherever one is
// taken (the factor test, its notebook entry, `neutralize` itself): the
// method's name, or the pair (method, style factors) of a style method; and
// the industry tags that name no industry.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ostrel::pyx {

namespace py = pybind11;

// (method, style factors) of a neutralisation: a method name alone, with
// None for its style factors, or the pair (method, style factors), whose
// factors only the style methods take.  Anything else raises ValueError
// "invalid neutralization method": a name no method has (a misspelling, a
// capital) would leave the values unneutralised without a word.  A pair
// naming no style factor (an empty list) is refused too: the fit would take
// the constant alone (the industries alone for "industry_style").  Names
// given as an iterator or a generator are read once, into the list returned.
py::tuple parse_neutralization(py::handle how);

// The style factors a style method asked for, each once, in the order
// asked, as a list (a single name as a text is a list of one); None, for
// every style factor there is, stays None.
py::object asked_names(py::handle asked);

// The exposures a style fit takes from `data` (a table of them, or one as a
// series): the columns named by `wanted` (asked_names' list), in that order,
// whatever else it holds; all of it when `wanted` is None.  A name that
// `data` has no column for raises ValueError, naming it; `who` begins the
// message.
py::object asked_exposures(py::object data, py::handle wanted, const std::string &who);

// Whether an industry tag names no industry: a missing value (None, NaN of
// any float width, NaT of numpy or pandas, pd.NA), or a text that is empty
// or holds only blanks (spaces, tabs, the ideographic space).  The stocks so
// tagged belong to no industry: they form the group of the untagged ones,
// and no industry of that name.
bool no_industry(py::handle tag);

}  // namespace ostrel::pyx
