// A data source's answers as the factor test reads them.
//
// The test accepts any object as its data source and asks it the market's
// facts: the closes and the trading calendar once per test, the stock list
// with its listing days (velmio's where the data source has no such method),
// and for each tested date the index's constituents, the ST and suspension
// flags, the industry tags and the style exposures or market caps.  Each
// answer is read here, in the forms users' data sources give (pandas tables
// and series, lists, arrays, stamps of any zone or time of day), and refused
// by name, the method and the date, when it is none of them: read as
// something else it would test the wrong stocks or measure the wrong
// returns without a word.  Our own Sarvick, over its own velmio store, is
// read for every date at once through its private bulk readers, which answer
// what the public calls would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "modules/analysis/pemrith_module.hpp"

namespace ostrel::pemrith {

std::string type_name(py::handle value);

// What an object is, for a message refusing it: "None", or its type.
std::string an_object_of(py::handle value);

// ---------------------------------------------------------------- closes and calendar

// How a refusal of a data source's closes begins.
std::string closes_should(const std::string &who);

// A close table's values as numbers (see close_table).
py::array close_values(py::handle close, const std::string &who);

// A data source's closes as the returns are made from them: a table of days
// by stock codes, empty where it has none, its rows in date order.
py::object close_table(py::object answer, const std::string &who);

// A data source's trading dates as an ascending index of days, each once.
py::object trading_dates_of(py::object answer);

// The codes of a close table against the factor table's (`table_codes`, a
// pandas Index): closes of none of them are refused; codes the table does
// not hold are named in a warning.
void require_table_codes(py::handle close_codes, py::handle table_codes);

// A close table (`values` its numbers) against the data source's calendar
// (days in ns since 1970, ascending): a close on a day within the calendar's
// range that it does not hold as a trading day is refused.  Days without a
// price (a table of every calendar day, empty on the others) are no closes.
void require_calendar_days(py::handle close, py::array values,
                           const std::vector<std::int64_t> &calendar);

// The factor table's values on days within the calendar's range that it does
// not hold as trading days, named in a warning: a table and calendar read
// from stamps a day apart.
void warn_values_off_calendar(py::handle table, py::handle index,
                              const std::vector<std::int64_t> &calendar);


// ---------------------------------------------------------------- the stock list

// Where the test asks a market-data question: the data source's own method
// where it has one (ours hands them on to velmio), else velmio's.  `who`
// names the one asked, for a message.
struct MarketCall {
    py::object call;
    std::string who;
};
MarketCall market_call(py::handle data_source, const char *name);

// The stocks the pools are drawn from: the data source's stock list, as
// arrays, without the stocks not listed yet (listed on "2999-12-31"), which
// it still knows.
struct Instruments {
    py::list codes;                       // the listed stocks, in table order
    py::object index;                     // the same codes as an object index
    py::dict position;                    // code -> position in `codes`; size() on: not listed yet
    std::vector<std::int64_t> rank;       // position in ascending code order
    std::vector<std::int64_t> de_listed;  // YYYYMMDD, 0 while listed
    std::vector<std::int64_t> listed;     // ns since 1970, kNoDate when unknown

    // The stock list as `who` answered it.
    Instruments(py::object table, const std::string &who);

    std::size_t size() const { return rank.size(); }

    // Where the list holds a code: its position (size() and on for a stock
    // not listed yet), or -1 for a code it does not know.
    std::int64_t at(py::handle code) const;

    // The codes of an answer (a constituent list) read against the list.
    struct Named {
        std::vector<std::int32_t> members;  // the listed stocks, in its order, each once
        py::list unknown;                   // what the list does not know, in its order
        std::size_t codes = 0;              // the codes it names, each once
        bool any_text = false;              // whether any of them is a text
    };
    // Anything but a text is no code the list knows.
    Named named(py::handle answer) const;

    py::list codes_of(const std::vector<std::int32_t> &members) const;
};

// For each close column, how many of `dates` (ns since 1970, ascending) lie
// before the stock's delisting in the stock list: all of them for a stock
// still listed, none for a code the list does not know.
std::vector<std::int64_t> dates_before_delisting(py::handle close_codes, const Instruments &inst,
                                                 const std::vector<std::int64_t> &dates);

// ---------------------------------------------------------------- each date's facts

// Industry names met so far, each with an id; a missing or blank tag has
// none.
struct Industries {
    py::list names;
    py::dict id_of;

    std::int32_t id(py::handle value);
};

// One date's pool after every filter, in ascending code order: instrument
// positions, their codes as an index, and as the list the data source is given.
struct Pool {
    std::vector<std::int32_t> members;
    py::object index;
    py::list stocks() const { return index.attr("tolist")(); }
};

// The pool a constituent list names (see require_constituents).
Instruments::Named constituents_of(py::handle answer, py::handle date, const Instruments &inst);

// What the date loop asks of the data source for one date (t: the date's
// position among the tested dates).
class Facts {
public:
    virtual ~Facts() = default;
    // The source's constituent list, or None when it has none for the date.
    virtual py::object constituents(std::size_t t) = 0;
    virtual std::vector<char> st(std::size_t t, const std::vector<std::int32_t> &pool) = 0;
    virtual std::vector<char> suspended(std::size_t t, const std::vector<std::int32_t> &pool) = 0;
    // The industry series handed to neutralize (None when the source has no
    // tag at all); fills each member's industry id, -1 for none.
    virtual py::object industry_tag(std::size_t t, const Pool &pool,
                                    std::vector<std::int32_t> &ids) = 0;
    virtual py::object style_factor(std::size_t t, const Pool &pool) = 0;
    virtual py::object market_cap(std::size_t t, const Pool &pool) = 0;
};

// Any data source: one public call per operation per date, with the pool.
std::unique_ptr<Facts> public_facts(py::object source, const Instruments &instruments,
                                    Industries &industries, py::list dates, py::object universe,
                                    py::object style_factors);

// Our own Sarvick: every fact of the dates at `wanted` read at once.
std::unique_ptr<Facts> bulk_facts(py::object source, const Instruments &instruments,
                                  Industries &industries, py::list dates,
                                  const std::vector<std::size_t> &wanted, py::object universe,
                                  bool include_st, bool market, py::object style_factors);

// Whether the data source is our own Sarvick over velmio's own client, whose
// bulk readers then answer what its public calls would.
bool reads_in_bulk(py::handle data_source);

// A data source's style exposures of one date, as the fit takes them.
void require_exposures(py::handle data, py::object date);

// The style exposures a date's neutralisation needs and no stock of the pool
// has, in the order asked (see pemrith_answers.cpp).
std::vector<std::string> missing_exposures(py::object data, py::handle pool_index,
                                           py::handle wanted);

// A data source's market caps on the pool, or None where they give the fit
// no cap to take.
py::object market_caps_on_pool(py::object caps, py::handle pool_index);

// What the test asks of any data source on every run, whatever its options.
void require_data_source(py::handle source);

}  // namespace ostrel::pemrith
