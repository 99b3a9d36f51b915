// ostrel.kestrin: the 101 formulaic alphas, built once when the module loads
// from the leaf catalogues and operators of the package namespace, with the
// average-volume building block `ADV` and the lookups `ALPHA_` and `ALPHAS`.
//
// The module works like a Python module whose body is `from ostrel import *`
// followed by one statement per series and alpha: every name is read from the
// module's own namespace when its formula runs (core/py/expression.hpp), so
// a name the package does not offer fails the load with Python's own
// NameError at the first alpha that needs it, and an operator's error passes
// through unchanged.
#include <string>
#include <vector>

#include "core/py/errors.hpp"
#include "core/py/expression.hpp"
#include "core/py/module.hpp"
#include "core/py/names.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
using ostrel::pyx::Expr;
using ostrel::pyx::lookup;

namespace {

// Docstring of ADV, in Chinese like the two below: it gives the average volume over n trading
// days, returned as MA(VOLUME, n) with look-back n - 1.
constexpr const char *kAdvDoc = R"(平均成交量

Parameters
----------
n : int
    交易日数

Returns
-------
ostrel.rolling.RollingWindowFactor
    MA(VOLUME, n)，最近 n 个交易日成交量的均值，回看期 n - 1
)";

// Docstring of ALPHA_: it takes the alpha's number from 1 to 101 and returns the factor named
// "alpha{:03}".format(n), or None when no such name exists, with an example showing ALPHA_(1) is
// alpha001.
constexpr const char *kAlphaDoc = R"(按编号取一个 alpha 因子

Parameters
----------
n : int
    alpha 编号，1 到 101

Returns
-------
AbstractFactor or None
    模块中名为 "alpha{:03}".format(n) 的因子；没有该名称时返回 None

Examples
--------
>>> ALPHA_(1) is alpha001
True
>>> execute_factor(ALPHA_(1), ['000001.XSHE'], '2020-01-02', '2020-03-31')
)";

// Docstring of ALPHAS: a new dict keyed "WorldQuant_" plus the factor's name, such as
// "WorldQuant_alpha001", ordered by number.
constexpr const char *kAlphasDoc = R"(全部 alpha 因子

Returns
-------
dict
    新建的字典：键为 "WorldQuant_" 加因子名（如 "WorldQuant_alpha001"），
    值为因子本身，按编号排列
)";

// One binding to make: the module name to assign and the expression whose run() gives the value
// stored under it.
struct Formula {
    const char *name;
    Expr expr;
};

// Bound to the module's __dict__ in the initializer; every Expr made by name() resolves through it
// when run, so the constants below can be built during static setup, before the namespace exists.
ostrel::pyx::Globals globals;  // the module's namespace, bound when it loads

Expr name(const char *n) { return globals.name(n); }

// The package's catalogues and operators, and the module's own series and
// ADV, as the formulas name them.
const Expr Pricing = name("Pricing"), Fundamentals = name("Fundamentals");
// Operators named as the formulas use them; none is looked up here, so a name the package lacks
// only fails when the first formula using it runs.
const Expr ABS = name("ABS"), AS_FLOAT = name("AS_FLOAT"), DELAY = name("DELAY"),
           DELTA = name("DELTA"), EQUAL = name("EQUAL"), IF = name("IF"), LOG = name("LOG"),
           MAX = name("MAX"), MIN = name("MIN"), REF = name("REF"), SIGN = name("SIGN"),
           SIGNEDPOWER = name("SIGNEDPOWER");
const Expr CORRELATION = name("CORRELATION"), COVARIANCE = name("COVARIANCE"),
           DECAY_LINEAR = name("DECAY_LINEAR"), PRODUCT = name("PRODUCT"),
           STDDEV = name("STDDEV"), SUM = name("SUM"), TS_ARGMAX = name("TS_ARGMAX"),
           TS_ARGMIN = name("TS_ARGMIN"), TS_MAX = name("TS_MAX"), TS_MIN = name("TS_MIN"),
           TS_RANK = name("TS_RANK");
const Expr RANK = name("RANK"), SCALE = name("SCALE"),
           INDUSTRY_NEUTRALIZE = name("INDUSTRY_NEUTRALIZE");
// OPEN through VWAP name the module's own series, bound by series() before any alpha runs, and ADV
// names the function the initializer defines.
const Expr OPEN = name("OPEN"), CLOSE = name("CLOSE"), LOW = name("LOW"), HIGH = name("HIGH"),
           VOLUME = name("VOLUME"), RETURNS = name("RETURNS"), CAP = name("CAP"),
           VWAP = name("VWAP"), ADV = name("ADV");

// The shared price series, in binding order.
std::vector<Formula> series() {
    // Run in this order, each result bound before the next runs, so RETURNS finds CLOSE already in
    // the namespace. RETURNS is the change over the previous close: closes 10 then 11 give (11 -
    // 10) / 10 = 0.1. VWAP divides turnover by volume from the same Pricing catalogue.
    return {
        {"OPEN", Pricing.attr("open")},
        {"CLOSE", Pricing.attr("close")},
        {"LOW", Pricing.attr("low")},
        {"HIGH", Pricing.attr("high")},
        {"VOLUME", Pricing.attr("volume")},
        {"RETURNS", (CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)},
        {"CAP", Fundamentals.attr("market_cap")},
        {"VWAP", Pricing.attr("total_turnover") / Pricing.attr("volume")},
    };
}

// The alphas in number order.  `==` between factors is the identity test, so
// equality is written EQUAL(a, b); a weight `(1 - w)` is one plain number.
std::vector<Formula> alphas() {
    using ostrel::pyx::pow;
    // Each entry is only a recipe until run(). IF takes a condition, the value where it holds and
    // the value where it does not: alpha023 gives -1 * DELTA(HIGH, 2) where the 20-day mean of
    // HIGH is below HIGH, else 0. Several conditions spell out a <= b as (a < b) | EQUAL(a, b), as
    // in alpha021 and alpha024, and alpha092 turns a comparison into numbers with AS_FLOAT before
    // DECAY_LINEAR.
    return {
        {"alpha001", RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5},
        {"alpha002", -1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6)},
        {"alpha003", -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)},
        {"alpha004", -1 * TS_RANK(RANK(LOW), 9)},
        {"alpha005", RANK(OPEN - (SUM(VWAP, 10) / 10)) * (-1 * ABS(RANK(CLOSE - VWAP)))},
        {"alpha006", -1 * CORRELATION(OPEN, VOLUME, 10)},
        {"alpha007", IF(ADV(20) < VOLUME, (-1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60)) * SIGN(DELTA(CLOSE, 7)), -1)},
        {"alpha008", -1 * RANK((SUM(OPEN, 5) * SUM(RETURNS, 5)) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10))},
        {"alpha009", IF(0 < TS_MIN(DELTA(CLOSE, 1), 5), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))},
        {"alpha010", RANK(IF(0 < TS_MIN(DELTA(CLOSE, 1), 4), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))))},
        {"alpha011", (RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3))},
        {"alpha012", SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1))},
        {"alpha013", -1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5))},
        {"alpha014", (-1 * RANK(DELTA(RETURNS, 3))) * CORRELATION(OPEN, VOLUME, 10)},
        {"alpha015", -1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3)},
        {"alpha016", -1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5))},
        {"alpha017", ((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(DELTA(DELTA(CLOSE, 1), 1))) * RANK(TS_RANK(VOLUME / ADV(20), 5))},
        {"alpha018", -1 * RANK((STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN)) + CORRELATION(CLOSE, OPEN, 10))},
        {"alpha019", (-1 * SIGN((CLOSE - DELAY(CLOSE, 7)) + DELTA(CLOSE, 7))) * (1 + RANK(1 + SUM(RETURNS, 250)))},
        {"alpha020", ((-1 * RANK(OPEN - DELAY(HIGH, 1))) * RANK(OPEN - DELAY(CLOSE, 1))) * RANK(OPEN - DELAY(LOW, 1))},
        {"alpha021", IF(((SUM(CLOSE, 8) / 8) + STDDEV(CLOSE, 8)) < (SUM(CLOSE, 2) / 2), -1, IF((SUM(CLOSE, 2) / 2) < ((SUM(CLOSE, 8) / 8) - STDDEV(CLOSE, 8)), 1, IF((1 < (VOLUME / ADV(20))) | EQUAL(VOLUME / ADV(20), 1), 1, -1)))},
        {"alpha022", -1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20)))},
        {"alpha023", IF((SUM(HIGH, 20) / 20) < HIGH, -1 * DELTA(HIGH, 2), 0)},
        {"alpha024", IF(((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100)) < 0.05) | EQUAL(DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100), 0.05), -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3))},
        {"alpha025", RANK((((-1 * RETURNS) * ADV(20)) * VWAP) * (HIGH - CLOSE))},
        {"alpha026", -1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3)},
        {"alpha027", IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1)},
        {"alpha028", SCALE((CORRELATION(ADV(20), LOW, 5) + ((HIGH + LOW) / 2)) - CLOSE)},
        {"alpha029", MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5) + TS_RANK(DELAY(-1 * RETURNS, 6), 5)},
        {"alpha030", ((1.0 - RANK((SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2))) + SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) * SUM(VOLUME, 5)) / SUM(VOLUME, 20)},
        {"alpha031", (RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3))) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12)))},
        {"alpha032", SCALE((SUM(CLOSE, 7) / 7) - CLOSE) + (20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230)))},
        {"alpha033", RANK(-1 * pow(1 - (OPEN / CLOSE), 1))},
        {"alpha034", RANK((1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5))) + (1 - RANK(DELTA(CLOSE, 1))))},
        {"alpha035", (TS_RANK(VOLUME, 32) * (1 - TS_RANK((CLOSE + HIGH) - LOW, 16))) * (1 - TS_RANK(RETURNS, 32))},
        {"alpha036", ((((2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15))) + (0.7 * RANK(OPEN - CLOSE))) + (0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)))) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))) + (0.6 * RANK(((SUM(CLOSE, 200) / 200) - OPEN) * (CLOSE - OPEN)))},
        {"alpha037", RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE)},
        {"alpha038", (-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(CLOSE / OPEN)},
        {"alpha039", (-1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9))))) * (1 + RANK(SUM(RETURNS, 250)))},
        {"alpha040", (-1 * RANK(STDDEV(HIGH, 10))) * CORRELATION(HIGH, VOLUME, 10)},
        {"alpha041", pow(HIGH * LOW, 0.5) - VWAP},
        {"alpha042", RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE)},
        {"alpha043", TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8)},
        {"alpha044", -1 * CORRELATION(HIGH, RANK(VOLUME), 5)},
        {"alpha045", -1 * ((RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2)) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2)))},
        {"alpha046", IF(0.25 < (((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)), -1, IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < 0, 1, -1 * (CLOSE - DELAY(CLOSE, 1))))},
        {"alpha047", (((RANK(1 / CLOSE) * VOLUME) / ADV(20)) * ((HIGH * RANK(HIGH - CLOSE)) / (SUM(HIGH, 5) / 5))) - RANK(VWAP - DELAY(VWAP, 5))},
        {"alpha048", INDUSTRY_NEUTRALIZE((CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1)) / CLOSE) / SUM(pow(DELTA(CLOSE, 1) / DELAY(CLOSE, 1), 2), 250)},
        {"alpha049", IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.1, 1, -1 * (CLOSE - DELAY(CLOSE, 1)))},
        {"alpha050", -1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5)},
        {"alpha051", IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.05, 1, -1 * (CLOSE - DELAY(CLOSE, 1)))},
        {"alpha052", (((-1 * TS_MIN(LOW, 5)) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220)) * TS_RANK(VOLUME, 5)},
        {"alpha053", -1 * DELTA(((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW), 9)},
        {"alpha054", (-1 * ((LOW - CLOSE) * pow(OPEN, 5))) / ((LOW - HIGH) * pow(CLOSE, 5))},
        {"alpha055", -1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6)},
        {"alpha056", 0 - (1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP)))},
        {"alpha057", 0 - (1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2)))},
        {"alpha058", -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6)},
        {"alpha059", -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE((VWAP * 0.728317) + (VWAP * (1 - 0.728317))), VOLUME, 4), 16), 8)},
        {"alpha060", 0 - (1 * ((2 * SCALE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))) - SCALE(RANK(TS_ARGMAX(CLOSE, 10)))))},
        {"alpha061", RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18))},
        {"alpha062", (RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK((RANK(OPEN) + RANK(OPEN)) < (RANK((HIGH + LOW) / 2) + RANK(HIGH)))) * -1},
        {"alpha063", (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION((VWAP * 0.318108) + (OPEN * (1 - 0.318108)), SUM(ADV(180), 37), 14), 12))) * -1},
        {"alpha064", (RANK(CORRELATION(SUM((OPEN * 0.178404) + (LOW * (1 - 0.178404)), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA((((HIGH + LOW) / 2) * 0.178404) + (VWAP * (1 - 0.178404)), 4))) * -1},
        {"alpha065", (RANK(CORRELATION((OPEN * 0.00817205) + (VWAP * (1 - 0.00817205)), SUM(ADV(60), 9), 6)) < RANK(OPEN - TS_MIN(OPEN, 14))) * -1},
        {"alpha066", (RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR((((LOW * 0.96633) + (LOW * (1 - 0.96633))) - VWAP) / (OPEN - ((HIGH + LOW) / 2)), 11), 7)) * -1},
        {"alpha067", pow(RANK(HIGH - TS_MIN(HIGH, 2)), RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1},
        {"alpha068", (TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA((CLOSE * 0.518371) + (LOW * (1 - 0.518371)), 1))) * -1},
        {"alpha069", pow(RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)), TS_RANK(CORRELATION((CLOSE * 0.490655) + (VWAP * (1 - 0.490655)), ADV(20), 5), 9)) * -1},
        {"alpha070", pow(RANK(DELTA(VWAP, 1)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1},
        {"alpha071", MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR(pow(RANK((LOW + OPEN) - (VWAP + VWAP)), 2), 16), 4))},
        {"alpha072", RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3))},
        {"alpha073", MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR((DELTA((OPEN * 0.147155) + (LOW * (1 - 0.147155)), 2) / ((OPEN * 0.147155) + (LOW * (1 - 0.147155)))) * -1, 3), 17)) * -1},
        {"alpha074", (RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK((HIGH * 0.0261661) + (VWAP * (1 - 0.0261661))), RANK(VOLUME), 11))) * -1},
        {"alpha075", RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12))},
        {"alpha076", MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1},
        {"alpha077", MIN(RANK(DECAY_LINEAR((((HIGH + LOW) / 2) + HIGH) - (VWAP + HIGH), 20)), RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6)))},
        {"alpha078", pow(RANK(CORRELATION(SUM((LOW * 0.352233) + (VWAP * (1 - 0.352233)), 20), SUM(ADV(40), 20), 7)), RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6)))},
        {"alpha079", RANK(DELTA(INDUSTRY_NEUTRALIZE((CLOSE * 0.60733) + (OPEN * (1 - 0.60733))), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15))},
        {"alpha080", pow(RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE((OPEN * 0.868128) + (HIGH * (1 - 0.868128))), 4))), TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1},
        {"alpha081", (RANK(LOG(PRODUCT(RANK(pow(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)), 4)), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1},
        {"alpha082", MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), (OPEN * 0.634196) + (OPEN * (1 - 0.634196)), 17), 7), 13)) * -1},
        {"alpha083", (RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME))) / (((HIGH - LOW) / (SUM(CLOSE, 5) / 5)) / (VWAP - CLOSE))},
        {"alpha084", SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5))},
        {"alpha085", pow(RANK(CORRELATION((HIGH * 0.876703) + (CLOSE * (1 - 0.876703)), ADV(30), 10)), RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7)))},
        {"alpha086", (TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK((OPEN + CLOSE) - (VWAP + OPEN))) * -1},
        {"alpha087", MAX(RANK(DECAY_LINEAR(DELTA((CLOSE * 0.369701) + (VWAP * (1 - 0.369701)), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1},
        {"alpha088", MIN(RANK(DECAY_LINEAR((RANK(OPEN) + RANK(LOW)) - (RANK(HIGH) + RANK(CLOSE)), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3))},
        {"alpha089", TS_RANK(DECAY_LINEAR(CORRELATION((LOW * 0.967285) + (LOW * (1 - 0.967285)), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15)},
        {"alpha090", pow(RANK(CLOSE - TS_MAX(CLOSE, 5)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1},
        {"alpha091", (TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1},
        {"alpha092", MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT((((HIGH + LOW) / 2) + CLOSE) < (LOW + OPEN)), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7))},
        {"alpha093", TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA((CLOSE * 0.524434) + (VWAP * (1 - 0.524434)), 3), 16))},
        {"alpha094", pow(RANK(VWAP - TS_MIN(VWAP, 12)), TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1},
        {"alpha095", RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(pow(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)), 5), 12)},
        {"alpha096", MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1},
        {"alpha097", (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE((LOW * 0.721001) + (VWAP * (1 - 0.721001))), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1},
        {"alpha098", RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8))},
        {"alpha099", (RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1},
        {"alpha100", 0 - (1 * (((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))))) - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))) * (VOLUME / ADV(20))))},
        {"alpha101", (CLOSE - OPEN) / ((HIGH - LOW) + 0.001)},
    };
}

// Copies the package's public names into the module, as `from ostrel import *`.
void take_package_namespace(py::module_ &m) {
    // The package is the module's parent per its import spec, ostrel for ostrel.kestrin, imported
    // through importlib, so the module has to be loaded as part of that package.
    py::object package = py::module_::import("importlib").attr("import_module")(
        m.attr("__spec__").attr("parent"));
    py::dict ns = m.attr("__dict__");
    // With __all__, exactly the listed names are copied, each read as an attribute, so a listed
    // name the package lacks raises AttributeError and stops the load.
    if (py::hasattr(package, "__all__")) {
        for (py::handle key : package.attr("__all__")) ns[key] = package.attr(key);
        return;
    }
    // Without __all__, every package attribute whose name does not start with an underscore is
    // copied, as a star-import does.
    for (auto item : package.attr("__dict__").cast<py::dict>()) {
        // rfind('_', 0) can only return 0, the start, when the name begins with '_': "_x" is
        // skipped, while "x_y" is kept.
        if (py::str(item.first).cast<std::string>().rfind('_', 0) != 0) ns[item.first] = item.second;
    }
}

}  // namespace

OSTREL_MODULE(kestrin, m) {
    m.doc() =
        "The 101 formulaic alphas as ready factor expressions, built when the module is\n"
        "imported: alpha001 ... alpha101, ALPHA_(n) for one by number, ALPHAS() for all of them\n"
        "keyed by name, and ADV(n), the n-day average volume they are built from.";
    py::dict ns = m.attr("__dict__");
    // Bound before anything is copied in, so every Expr built at load time reads this dict and
    // sees each later assignment.
    globals.bind(ns);
    // The package names arrive first, so a series or alpha bound below with the same name replaces
    // the package's value.
    take_package_namespace(m);
    // Set after the copy, so `from ostrel.kestrin import *` yields only ALPHA_ and ALPHAS, not the
    // alphas, the series or the copied names.
    m.attr("__all__") = py::list(py::make_tuple("ALPHA_", "ALPHAS"));
    // Each run reads the namespace as it stands, so the series see the package names copied just
    // above, and each series sees those bound before it.
    for (const Formula &f : series()) ns[f.name] = f.expr.run();

    // The functions read the namespace they were made in, at each call.
    ostrel::pyx::def_function(
        m, "ADV",
        [ns](py::object n) {
            // MA and VOLUME are looked up in the captured module dict at each call, so ADV(20) is
            // MA(VOLUME, 20) with whatever those names hold then.
            py::object ma = lookup(ns, "MA");
            return ma(lookup(ns, "VOLUME"), n);
        },
        py::arg("n"), py::doc(kAdvDoc));
    ostrel::pyx::def_function(
        m, "ALPHA_",
        [ns](py::object n) -> py::object {
            // "{:03}" pads a text on the right ("1" would give alpha100): no
            // text names an alpha.
            if (PyUnicode_Check(n.ptr()))
                ostrel::pyx::raise(PyExc_ValueError,
                                   ostrel::pyx::format("ALPHA_: expected the alpha's number (1 to 101), got text {!r}", n));
            // The number is formatted into the key: 1 gives "alpha001" and 101 gives "alpha101",
            // while 0 or 102 give keys no alpha has, so None comes back; a float such as 1.0 gives
            // "alpha1.0" and also None.
            py::str key = py::str("alpha{:03}").format(n);
            // The call returns a borrowed pointer, or null both when the key is absent and when
            // the lookup itself failed; PyErr_Occurred tells the two apart, and reinterpret_borrow
            // gives the caller its own reference.
            PyObject *found = PyDict_GetItemWithError(ns.ptr(), key.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            return found ? py::reinterpret_borrow<py::object>(found) : py::none();
        },
        py::arg("n"), py::doc(kAlphaDoc));
    ostrel::pyx::def_function(
        m, "ALPHAS",
        [ns]() {
            // A new dict on every call, filled in the namespace's insertion order; the alphas are
            // bound last and in number order, so they come out alpha001 to alpha101, after any
            // earlier key that also matches.
            py::dict results;
            for (auto [key, value] : ns) {
                // The two lookup functions are skipped by name before the substring test below.
                if (key.equal(py::str("ALPHA_")) || key.equal(py::str("ALPHAS"))) continue;
                // On a str, PySequence_Contains is a substring test returning 1, 0, or -1 with an
                // error set: "alpha001" and "my_alpha" both match, and a key that cannot be
                // searched raises.
                const int named = PySequence_Contains(key.ptr(), py::str("alpha").ptr());
                if (named < 0) throw py::error_already_set();
                // Each key is prefixed, so alpha001 is stored as "WorldQuant_alpha001" with the
                // factor itself as the value.
                if (named) results[py::str("WorldQuant_{}").format(key)] = value;
            }
            return results;
        },
        py::doc(kAlphasDoc));

    // The alphas run last, once the series and ADV are in the namespace, since many formulas read
    // them; each result is bound under its name in number order.
    for (const Formula &f : alphas()) ns[f.name] = f.expr.run();
}
