// ostrel.indicators: 36 technical indicators.  Each one only composes price
// and volume leaves with the rolling, time-shift, element-wise and recursive
// operators into one factor or a named tuple of factors; nothing is computed.
//
// Formulas read as they would in Python and run in Python's order (see
// core/py/expression.hpp): operators and leaves are the module's own names,
// looked up when an indicator is called, and a name bound by a statement is
// the very node every later use of it refers to, while a call written twice
// builds two nodes.
#include "core/py/expression.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/python_function.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using ostrel::pyx::Expr;
using ostrel::pyx::Value;

namespace {

ostrel::pyx::Globals globals;  // the module's namespace, bound when it loads

Expr name(const char *n) { return globals.name(n); }

using Args = std::vector<py::object>;

// ---------------------------------------------------------------- names the formulas use

const Expr CLOSE = name("CLOSE"), OPEN = name("OPEN"), HIGH = name("HIGH"), LOW = name("LOW"),
    VOL = name("VOL"), TURNOVER = name("TURNOVER"), CAPITAL = name("CAPITAL");

const Expr MA = name("MA"), SUM = name("SUM"), STD = name("STD"), HHV = name("HHV"),
    LLV = name("LLV"), AVEDEV = name("AVEDEV"), COUNT = name("COUNT"), SLOPE = name("SLOPE"),
    REF = name("REF"), MAX = name("MAX"), ABS = name("ABS"), IF = name("IF"), EQUAL = name("EQUAL"),
    DMA = name("DMA"), SMA_CN = name("SMA_CN"), EMA_CN = name("EMA_CN");

const Expr KDJResult = name("KDJResult"), DMIResult = name("DMIResult"),
    MACDResult = name("MACDResult"), BOLLResult = name("BOLLResult"),
    BIASResult = name("BIASResult"), ASIResult = name("ASIResult"), VRResult = name("VRResult"),
    ARBRResult = name("ARBRResult"), DPOResult = name("DPOResult"), TRIXResult = name("TRIXResult"),
    BBIBOLLResult = name("BBIBOLLResult"), LWRResult = name("LWRResult"),
    FSLResult = name("FSLResult"), ADTMResult = name("ADTMResult"), ATRResult = name("ATRResult"),
    DKXResult = name("DKXResult"), TAPIResult = name("TAPIResult"), MTMResult = name("MTMResult"),
    SKDResult = name("SKDResult"), UDLResult = name("UDLResult"), CRResult = name("CRResult"),
    MASSResult = name("MASSResult"), PSYResult = name("PSYResult"), CYRResult = name("CYRResult");

// ---------------------------------------------------------------- the formulas

Expr kdj(const Args &a) {
    // Arguments are read by position, in the order this indicator's table entry lists its
    // parameters; N sets the window for both the highest high and the lowest low.
    const Value N = a[0], M1 = a[1], M2 = a[2];
    // LLV(LOW, N) is written twice here, so it builds two separate nodes. When the window's high
    // equals its low, the denominator is zero and RSV is nan, as the help text says.
    const Value RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100;
    // The parameter 2*M1 - 1 matches the help text's weight of 1/M1. With the default M1 = 3,
    // EMA_CN receives 5.
    const Value K = EMA_CN(RSV, M1 * 2 - 1);
    const Value D = EMA_CN(K, M2 * 2 - 1);
    // J = 3K - 2D, so J moves away from K by twice the gap between K and D. For example, K = 80
    // and D = 70 give J = 100.
    const Value J = K * 3 - D * 2;
    return KDJResult(K, D, J);
}

Expr dmi(const Args &a) {
    // M1 is the summing window for the true range and both directional moves; M2 is both the ADX
    // window and the ADXR lag.
    const Value M1 = a[0], M2 = a[1];
    // This is the true range: the largest of today's span and the distances from the previous
    // close to today's high and low. It is summed over M1 days, not smoothed.
    const Value TR = SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))),
                         M1);
    const Value HD = HIGH - REF(HIGH, 1);
    const Value LD = REF(LOW, 1) - LOW;
    // An up-move counts only when it is positive and beats the down-move. On a tie, both DMP and
    // DMM get 0 for that day.
    const Value DMP = SUM(IF((HD > 0) & (HD > LD), HD, 0), M1);
    const Value DMM = SUM(IF((LD > 0) & (LD > HD), LD, 0), M1);
    const Value DI1 = DMP * 100 / TR;
    const Value DI2 = DMM * 100 / TR;
    // When both DI1 and DI2 are 0, the divisor is zero and that day's term is nan.
    const Value ADX = MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2);
    // ADXR averages today's ADX with the ADX from M2 days earlier, reusing the single ADX node.
    const Value ADXR = (ADX + REF(ADX, M2)) / 2;
    return DMIResult(DI1, DI2, ADX, ADXR);
}

Expr macd(const Args &a) {
    const Value SHORT = a[0], LONG = a[1], M = a[2];
    const Value DIFF = EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG);
    const Value DEA = EMA_CN(DIFF, M);
    // HIST is twice the gap between DIFF and DEA.
    const Value HIST = (DIFF - DEA) * 2;
    return MACDResult(DIFF, DEA, HIST);
}

Expr rsi(const Args &a) {
    const Value N = a[0];
    // LC is bound once, so both MA terms below read the same shifted-close node.
    const Value LC = REF(CLOSE, 1);
    // A ratio of two N-day means equals the ratio of the two sums. It is nan when every close in
    // the window equals the previous one.
    const Value RSI = MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N) * 100;
    return RSI;
}

Expr boll(const Args &a) {
    const Value N = a[0], P = a[1];
    // MID is bound once, but STD(CLOSE, N) is written in both band lines and so builds two nodes.
    const Value MID = MA(CLOSE, N);
    const Value UPPER = MID + STD(CLOSE, N) * P;
    const Value LOWER = MID - STD(CLOSE, N) * P;
    return BOLLResult(UPPER, MID, LOWER);
}

Expr wr(const Args &a) {
    const Value N = a[0];
    const Value WR = (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100;
    return WR;
}

Expr bias(const Args &a) {
    // The three windows are independent. With the defaults 5, 3 and 10, BIAS2 has the shortest
    // window.
    const Value L1 = a[0], L4 = a[1], L5 = a[2];
    // Each mean is written twice, as numerator offset and divisor, so every BIAS line builds two
    // MA nodes with the same window.
    const Value BIAS1 = (CLOSE - MA(CLOSE, L1)) / MA(CLOSE, L1) * 100;
    const Value BIAS2 = (CLOSE - MA(CLOSE, L4)) / MA(CLOSE, L4) * 100;
    const Value BIAS3 = (CLOSE - MA(CLOSE, L5)) / MA(CLOSE, L5) * 100;
    return BIASResult(BIAS1, BIAS2, BIAS3);
}

Expr asi(const Args &a) {
    const Value M1 = a[0], M2 = a[1];
    const Value LC = REF(CLOSE, 1);
    // AA, BB and CC measure today's high against the previous close, today's low against the
    // previous close, and today's high against the previous low.
    const Value AA = ABS(HIGH - LC);
    const Value BB = ABS(LOW - LC);
    const Value CC = ABS(HIGH - REF(LOW, 1));
    const Value DD = ABS(LC - REF(OPEN, 1));
    // Ties fall through to the last branch. If AA = BB = 3, CC = 1 and DD = 2, neither test
    // passes, so R = CC + DD/4 = 1.5.
    const Value R = IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4,
                       IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4));
    // This runs left to right in Python's order. The LC terms cancel in value but are still
    // separate nodes in the tree.
    const Value X = CLOSE - LC + (CLOSE - OPEN) / 2 + LC - REF(OPEN, 1);
    // Python precedence makes this ((X * 16) / R) * MAX(AA, BB).
    const Value SI = X * 16 / R * MAX(AA, BB);
    const Value ASI = SUM(SI, M1);
    const Value ASIT = MA(ASI, M2);
    return ASIResult(ASI, ASIT);
}

Expr vr(const Args &a) {
    const Value M1 = a[0], M = a[1];
    const Value LC = REF(CLOSE, 1);
    // The numerator counts volume on up days; the denominator counts volume on days that closed
    // flat or down.
    const Value VR = SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1) * 100;
    const Value MAVR = MA(VR, M);
    return VRResult(VR, MAVR);
}

Expr arbr(const Args &a) {
    const Value M1 = a[0];
    const Value AR = SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1) * 100;
    // BR clips each distance from the previous close at zero before summing, so one gap day adds
    // to only one side.
    const Value BR =
        SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / SUM(MAX(0, REF(CLOSE, 1) - LOW), M1) * 100;
    return ARBRResult(AR, BR);
}

Expr dpo(const Args &a) {
    const Value M1 = a[0], M2 = a[1], M3 = a[2];
    // The mean is shifted back M2 days. DPO therefore compares today's close with the M1-day
    // average as it stood M2 days ago.
    const Value DPO = CLOSE - REF(MA(CLOSE, M1), M2);
    const Value MADPO = MA(DPO, M3);
    return DPOResult(DPO, MADPO);
}

Expr trix(const Args &a) {
    const Value M1 = a[0], M2 = a[1];
    // Each EMA_CN pass reuses M1, and each pass feeds the next, so the three smoothings form a
    // chain of nested nodes.
    const Value TR = EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1);
    // This is the one-day percentage change of the triple-smoothed close. REF(TR, 1) is written
    // twice and builds two nodes.
    const Value TRIX = (TR - REF(TR, 1)) / REF(TR, 1) * 100;
    const Value MATRIX = MA(TRIX, M2);
    return TRIXResult(TRIX, MATRIX);
}

Expr bbiboll(const Args &a) {
    const Value M1 = a[0], M2 = a[1], M3 = a[2], M4 = a[3], M = a[4], N = a[5];
    // This is the plain average of four closing-price means, which UDL below also computes with
    // its own windows.
    const Value BBIBOLL = (MA(CLOSE, M1) + MA(CLOSE, M2) + MA(CLOSE, M3) + MA(CLOSE, M4)) / 4;
    // The band width comes from the standard deviation of BBIBOLL itself, not of CLOSE, scaled by
    // M.
    const Value BBIBOLL_UP = BBIBOLL + M * STD(BBIBOLL, N);
    const Value BBIBOLL_DOWN = BBIBOLL - M * STD(BBIBOLL, N);
    return BBIBOLLResult(BBIBOLL, BBIBOLL_UP, BBIBOLL_DOWN);
}

// Volume and capital both count shares, so VOL / CAPITAL is the day's
// turnover as a fraction (divided by the cumulative adjustment factor, since
// the engine's volume is adjusted).  Scaled by 100 (a percentage, as for
// volume counted in lots of 100 shares) the weight passes 2 on busy days,
// where the recursion y = w·x + (1 − w)·y' stops averaging and grows without
// bound.
Expr mcst(const Args &) { return DMA(TURNOVER / VOL, VOL / CAPITAL); }

Expr obos(const Args &a) {
    const Value N = a[0];
    // Flat days score -1, the same as down days. For N = 3 with up, flat and up days, OBOS is 1 -
    // 1 + 1 = 1.
    const Value r = IF(CLOSE > REF(CLOSE, 1), 1, -1);
    return SUM(r, N);
}

Expr lwr(const Args &a) {
    const Value N = a[0], M1 = a[1], M2 = a[2];
    // This is the same ratio as WR. It is 0 when the close is at the window high and 100 at the
    // window low.
    const Value RSV = (HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100;
    // The help text gives SMA_CN(x, M1, 1) a weight of 1/M1, and LWR2 smooths LWR1 again the same
    // way with M2.
    const Value LWR1 = SMA_CN(RSV, M1, 1);
    const Value LWR2 = SMA_CN(LWR1, M2, 1);
    return LWRResult(LWR1, LWR2);
}

Expr accer(const Args &a) {
    const Value N = a[0];
    // The N-day slope is divided by today's close, so prices at different levels give comparable
    // rates.
    return SLOPE(CLOSE, N) / CLOSE;
}

Expr cyf(const Args &a) {
    const Value N = a[0];
    // This maps a smoothed turnover e ≥ 0 into [0, 100). For example, e = 0 gives 0 and e = 1
    // gives 50.
    return 100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N));
}

Expr fsl(const Args &) {
    // The 5-day and 10-day recursive averages are weighted 7:3, and the weights add to the divisor
    // 10.
    const Value SWL = (EMA_CN(CLOSE, 5) * 7 + EMA_CN(CLOSE, 10) * 3) / 10;
    // The weight counts turnover as a fraction, as in MCST.
    const Value SWS = DMA(EMA_CN(CLOSE, 12), MAX(1, SUM(VOL, 5) / (3 * CAPITAL)));
    // FSL takes no parameters, so the windows 5, 10 and 12 are fixed in the formula.
    return FSLResult(SWL, SWS);
}

Expr adtm(const Args &a) {
    const Value N = a[0], M = a[1];
    // DTM is zero unless today's open rose above yesterday's; DBM below mirrors it for a falling
    // open.
    const Value DTM = IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1)));
    const Value DBM = IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1)));
    const Value STM = SUM(DTM, N);
    const Value SBM = SUM(DBM, N);
    // The result lies between -1 and 1. STM = 10 and SBM = 4 give 0.6, and STM = 4 and SBM = 10
    // give -0.6. EQUAL covers the tie, including both sums being zero.
    const Value ADTM =
        IF(STM > SBM, (STM - SBM) / STM, IF(EQUAL(STM, SBM), 0, (STM - SBM) / SBM));
    const Value MAADTM = MA(ADTM, M);
    return ADTMResult(ADTM, MAADTM);
}

Expr atr(const Args &a) {
    const Value N = a[0], M = a[1];
    // This is the same true range as in DMI, but summed over M. With a constant daily range t, TR
    // = M*t.
    const Value TR =
        SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))), M);
    const Value ATR = MA(TR, N);
    return ATRResult(TR, ATR);
}

Expr dkx(const Args &a) {
    const Value M = a[0];
    // MID counts the close three times, so the six parts are divided by 6.
    const Value MID = (3 * CLOSE + LOW + OPEN + HIGH) / 6;
    // Weights 20 down to 2 on lags 0 to 18, then 1 on lag 20: no lag 19.
    Expr sum = 20 * MID;
    // sum is an Expr, not a bound Value, so each pass wraps the previous chain in a new addition.
    // Every REF here points at the one MID node.
    for (int lag = 1; lag <= 18; ++lag) sum = sum + (20 - lag) * REF(MID, lag);
    sum = sum + REF(MID, 20);
    // The weights 20 down to 2 add to 209, and the lag-20 term adds 1. Dividing by 210 therefore
    // makes DKX a weighted average of MID.
    const Value DKX = sum / 210;
    const Value MADKX = MA(DKX, M);
    return DKXResult(DKX, MADKX);
}

Expr tapi(const Args &a) {
    const Value M = a[0];
    // Turnover divided by the close gives a volume-like count measured at today's price.
    const Value TAPI = TURNOVER / CLOSE;
    const Value MATAPI = MA(TAPI, M);
    return TAPIResult(TAPI, MATAPI);
}

Expr osc(const Args &a) {
    const Value N = a[0];
    // This is the close's distance from its N-day mean, scaled by 100 and not normalised by price.
    return 100 * (CLOSE - MA(CLOSE, N));
}

Expr cci(const Args &a) {
    const Value N = a[0];
    const Value TYP = (HIGH + LOW + CLOSE) / 3;
    // TYP is bound once, so the mean and the mean absolute deviation share it. A window of
    // identical typical prices makes the divisor zero.
    return (TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N));
}

Expr roc(const Args &a) {
    const Value N = a[0];
    // REF(CLOSE, N) is written twice, so the difference and the divisor are separate nodes.
    return 100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N);
}

Expr mfi(const Args &a) {
    const Value N = a[0];
    const Value TYP = (HIGH + LOW + CLOSE) / 3;
    // A day whose typical price equals yesterday's adds to neither sum.
    const Value V1 = SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N) /
                     SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N);
    // With no down days V1 is infinite and the result is 100; with V1 = 3 it is 75.
    return 100 - 100 / (1 + V1);
}

Expr marsi(const Args &a) {
    const Value N = a[0];
    const Value LC = REF(CLOSE, 1);
    // Unlike RSI above, both moves are smoothed recursively with weight 1/N before the ratio is
    // taken.
    const Value RSI = SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1) * 100;
    // The same N serves as the smoothing parameter and as this final mean's window.
    return MA(RSI, N);
}

Expr mtm(const Args &a) {
    const Value N = a[0], M = a[1];
    const Value MTM = CLOSE - REF(CLOSE, N);
    const Value MAMTM = MA(MTM, M);
    return MTMResult(MTM, MAMTM);
}

Expr skd(const Args &a) {
    const Value N = a[0], M = a[1];
    const Value LOWV = LLV(LOW, N);
    const Value HIGHV = HHV(HIGH, N);
    // The raw stochastic ratio is smoothed once here, and SKD_K smooths it again with the same M.
    const Value RSV = EMA_CN((CLOSE - LOWV) / (HIGHV - LOWV) * 100, M);
    const Value SKD_K = EMA_CN(RSV, M);
    // SKD_D is a simple M-day mean of SKD_K, not a third recursive pass.
    const Value SKD_D = MA(SKD_K, M);
    return SKDResult(SKD_K, SKD_D);
}

Expr udl(const Args &a) {
    const Value N1 = a[0], N2 = a[1], N3 = a[2], N4 = a[3], M = a[4];
    // The four windows N1 to N4 can be changed independently, and the line is their equal-weight
    // mean.
    const Value UDL = (MA(CLOSE, N1) + MA(CLOSE, N2) + MA(CLOSE, N3) + MA(CLOSE, N4)) / 4;
    const Value MAUDL = MA(UDL, M);
    return UDLResult(UDL, MAUDL);
}

Expr cr(const Args &a) {
    const Value N = a[0];
    // MID is the previous day's midpoint of high and low, so today's high and low are measured
    // against yesterday.
    const Value MID = REF(HIGH + LOW, 1) / 2;
    const Value CR = SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N) * 100;
    // The lambda captures CR by reference, so all four lines share the one CR node. As the help
    // text writes it, int(Mi / 2.5) with M4 = 62 gives a shift of 1 + 24 = 25, and with M1 = 10 a
    // shift of 5.
    auto MACR = [&CR](const Value &Mi) { return REF(MA(CR, Mi), 1 + ostrel::pyx::to_int(Mi / 2.5)); };
    const Value MACR1 = MACR(a[1]);
    const Value MACR2 = MACR(a[2]);
    const Value MACR3 = MACR(a[3]);
    const Value MACR4 = MACR(a[4]);
    return CRResult(CR, MACR1, MACR2, MACR3, MACR4);
}

Expr mass(const Args &a) {
    const Value N1 = a[0], N2 = a[1], M = a[2];
    // MA(HIGH - LOW, N1) is written twice, so the numerator and the inner argument of the outer MA
    // are separate nodes.
    const Value MASS = SUM(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1), N2);
    const Value MAMASS = MA(MASS, M);
    return MASSResult(MASS, MAMASS);
}

Expr psy(const Args &a) {
    // The parameter order is (M, N): the first argument sets the MAPSY window, not the count
    // window.
    const Value M = a[0], N = a[1];
    // Flat days are not counted as up. For example, 6 up days with N = 9 give about 66.67.
    const Value PSY = COUNT(CLOSE > REF(CLOSE, 1), N) / N * 100;
    const Value MAPSY = MA(PSY, M);
    return PSYResult(PSY, MAPSY);
}

Expr pcnt(const Args &) { return (CLOSE - REF(CLOSE, 1)) / CLOSE * 100; }

Expr cyr(const Args &a) {
    const Value N = a[0], M = a[1];
    // The ratio of the two smoothed series is an average traded price, scaled by 0.01.
    const Value DIVE = 0.01 * EMA_CN(TURNOVER, N) / EMA_CN(VOL, N);
    // CYR is DIVE's one-day percentage change, for example 2% when DIVE moves from 10 to 10.2.
    const Value CYR = (DIVE / REF(DIVE, 1) - 1) * 100;
    const Value MACYR = MA(CYR, M);
    return CYRResult(CYR, MACYR);
}

// ---------------------------------------------------------------- records

struct Record {
    // define_record binds the type under this name, and the help text's Returns line shows this
    // name too.
    const char *name;      // module-level name
    const char *typename_;  // the type's own name, under which a record prints
    // These are the namedtuple's field names, in the order the matching build function passes the
    // lines.
    std::vector<const char *> fields;
};

// ---------------------------------------------------------------- the table

struct Param {
    const char *name;
    // def_python_function receives this value as the parameter's default, and help_text prints it.
    long default_value;
    // This text is printed indented under the parameter's line in the help text.
    const char *meaning;
};

struct Indicator {
    const char *name;
    // This builds the expression from the call's arguments. define_indicator runs the result on
    // every call.
    Expr (*build)(const Args &);
    const char *title;  // the help text's summary
    // When true, help_text starts with a newline and indents every later line by four spaces.
    bool own_line;      // the summary stands on a line of its own, indented
    std::vector<Param> params;
    // When a record is set, its type is defined before the indicator function.
    const Record *record;  // nullptr: one factor
    const char *returns;   // what the factor, or each line, is
    // An empty string leaves out the Notes section.
    const char *notes;
};

// The macro makes a constant kX whose module-level name is the spelled-out X, followed by the type
// name and field list given.
#define RECORD(name, ...) const Record k##name{#name, __VA_ARGS__}
RECORD(KDJResult, "KDJResult", {"K", "D", "J"});
RECORD(DMIResult, "DMIResult", {"DI1", "DI2", "ADX", "ADXR"});
RECORD(MACDResult, "MACDResult", {"DIFF", "DEA", "HIST"});
RECORD(BOLLResult, "BOLLResult", {"UPPER", "MID", "LOWER"});
RECORD(BIASResult, "BIASResult", {"BIAS1", "BIAS2", "BIAS3"});
RECORD(ASIResult, "ASIResult", {"ASI", "ASIT"});
RECORD(VRResult, "VRResult", {"VR", "MAVR"});
RECORD(ARBRResult, "ARBRResult", {"AR", "BR"});
RECORD(DPOResult, "DPOResult", {"DPO", "MADPO"});
RECORD(TRIXResult, "TRIXResult", {"TRIX", "MATRIX"});
RECORD(BBIBOLLResult, "BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"});
RECORD(LWRResult, "LWRResult", {"LWR1", "LWR2"});
RECORD(FSLResult, "FSLResult", {"SWL", "SWS"});
RECORD(ADTMResult, "ADTMResult", {"ADTM", "MAADTM"});
RECORD(ATRResult, "ATRResult", {"TR", "ATR"});
RECORD(DKXResult, "DKXResult", {"DKX", "MADKX"});
RECORD(TAPIResult, "TAPIResult", {"TAPI", "MATAPI"});
RECORD(MTMResult, "MTAResult", {"MTM", "MAMTM"});  // sic: the type prints as MTAResult
RECORD(SKDResult, "SKDResult", {"SDK_K", "SKD_D"});  // sic: SDK_K
RECORD(UDLResult, "UDLResult", {"UDL", "MAUDL"});
RECORD(CRResult, "CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"});
RECORD(MASSResult, "MASSResult", {"MASS", "MAMASS"});
RECORD(PSYResult, "PSYResult", {"PSY", "MAPSY"});
RECORD(CYRResult, "CYRResult", {"CYR", "MACYR"});
#undef RECORD

// This is joined by literal concatenation onto the notes of the entries that use EMA_CN, SMA_CN or
// DMA.
#define RECURSIVE_NOTE                                                                      \
    "含递推平均（DMA 类），其值取决于序列从哪一天开始计算；引擎会多取 126 个交易日的历史。" \
    "递推不跳过 nan：某日输入为 nan，此后各日的结果都为 nan。"

// In the order of __all__, which is also the order they are created in.
const std::vector<Indicator> kIndicators = {
    {"KDJ", kdj, "随机波动指标", false,
     {{"N", 9, "RSV 取最高价、最低价的窗口"},
      {"M1", 3, "K 的平滑参数，K 以 1/M1 的权重平滑 RSV"},
      {"M2", 3, "D 的平滑参数，D 以 1/M2 的权重平滑 K"}},
     &kKDJResult, "K、D 为 RSV 的两次递推平滑，J = 3K - 2D",
     "RSV = (CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N)) * 100；"
     "K = EMA_CN(RSV, 2*M1 - 1)，D = EMA_CN(K, 2*M2 - 1)。\n"
     "窗口内最高价等于最低价时 RSV 为 nan。" RECURSIVE_NOTE},
    {"DMI", dmi, "DMI 趋向指标", true,
     {{"M1", 14, "真实波幅与方向运动的求和窗口"}, {"M2", 6, "ADX 的均值窗口，也是 ADXR 的间隔"}},
     &kDMIResult, "DI1、DI2 为上升、下降方向线，ADX 为其差距的均值，ADXR = (ADX + M2 日前的 ADX) / 2",
     "TR、DMP、DMM 为 M1 日的简单求和，ADX 为 M2 日的简单均值，都不是递推平滑。"},
    {"MACD", macd, "MACD 指数平滑移动平均线", true,
     {{"SHORT", 12, "快线的平滑参数"}, {"LONG", 26, "慢线的平滑参数"}, {"M", 9, "DEA 的平滑参数"}},
     &kMACDResult, "DIFF = EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG)，DEA = EMA_CN(DIFF, M)，"
                   "HIST = (DIFF - DEA) * 2",
     RECURSIVE_NOTE},
    {"RSI", rsi, "RSI 相对强弱指标", true, {{"N", 6, "均值窗口"}}, nullptr,
     "MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N) * 100，LC 为前一日收盘价",
     "上涨幅度与涨跌幅度都取 N 日简单均值，不是递推平滑（与 MARSI 中的 RSI 不同，"
     "也与常见的 Wilder 平滑不同）。窗口内收盘价没有变化时为 nan。"},
    {"BOLL", boll, "BOLL 布林带", true,
     {{"N", 20, "均值与标准差的窗口"}, {"P", 2, "标准差的倍数"}}, &kBOLLResult,
     "MID = MA(CLOSE, N)，UPPER、LOWER 为 MID 加减 P 倍标准差；记录的顺序为 UPPER、MID、LOWER",
     "标准差为总体标准差（除以 N）。"},
    {"WR", wr, "W&R 威廉指标", true, {{"N", 10, "最高价、最低价的窗口"}}, nullptr,
     "(HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N)) * 100",
     "收盘价为窗口最高价时为 0，为最低价时为 100，不取负号。"},
    {"BIAS", bias, "BIAS 乖离率", true,
     {{"L1", 5, "BIAS1 的均值窗口"}, {"L4", 3, "BIAS2 的均值窗口"}, {"L5", 10, "BIAS3 的均值窗口"}},
     &kBIASResult, "收盘价相对 L1、L4、L5 日均价的偏离百分比",
     "参数名为 L1、L4、L5（没有 L2、L3），默认值 5、3、10 不按大小排列：BIAS2 的窗口最短。"},
    {"ASI", asi, "ASI 震动升降指标", true,
     {{"M1", 26, "振动升降值 SI 的求和窗口"}, {"M2", 10, "ASIT 的均值窗口"}}, &kASIResult,
     "ASI 为 SI 的 M1 日和，ASIT 为 ASI 的 M2 日均值", ""},
    {"VR", vr, "VR容量比率", true, {{"M1", 26, "成交量的求和窗口"}, {"M", 6, "MAVR 的均值窗口"}},
     &kVRResult, "上涨日成交量之和与非上涨日成交量之和的比值（百分比）及其均值",
     "收盘价不变的日子计入分母。"},
    {"ARBR", arbr, "ARBR人气意愿指标", true, {{"M1", 26, "四个求和的窗口"}}, &kARBRResult,
     "AR 为人气指标，BR 为意愿指标（百分比）", "AR 只用当日价格，回看期比 BR 少 1 日。"},
    {"DPO", dpo, "区间震荡线", false,
     {{"M1", 20, "收盘价均值的窗口"}, {"M2", 10, "均值向前平移的交易日数"},
      {"M3", 6, "MADPO 的均值窗口"}},
     &kDPOResult, "DPO = CLOSE - REF(MA(CLOSE, M1), M2)，MADPO 为其 M3 日均值", ""},
    {"TRIX", trix, "三重指数平均移动平均", false,
     {{"M1", 12, "三次递推平滑各自的参数"}, {"M2", 20, "MATRIX 的均值窗口"}}, &kTRIXResult,
     "TRIX 为三重平滑收盘价的日变化百分比，MATRIX 为其 M2 日均值", RECURSIVE_NOTE},
    {"BBIBOLL", bbiboll, "多空指标", false,
     {{"M1", 3, "第一条均线的窗口"}, {"M2", 6, "第二条均线的窗口"}, {"M3", 12, "第三条均线的窗口"},
      {"M4", 24, "第四条均线的窗口"}, {"M", 6, "标准差的倍数"}, {"N", 11, "标准差的窗口"}},
     &kBBIBOLLResult, "BBIBOLL 为四条均线的平均，BBIBOLL_UP、BBIBOLL_DOWN 为其加减 M 倍标准差",
     "标准差为 BBIBOLL 自身的 N 日总体标准差。"},
    {"MCST", mcst, "市场成本", false, {}, nullptr,
     "DMA(TURNOVER / VOL, VOL / CAPITAL)：以换手率为逐日权重递推平均的成交均价",
     "权重为成交量与总股本之比（小数，不乘 100）：乘以 100 后繁忙日的权重超过 2，"
     "递推不再是平均而发散。" RECURSIVE_NOTE},
    {"OBOS", obos, "超买超卖指标", false, {{"N", 10, "求和窗口"}}, nullptr,
     "N 日内收盘价上涨日数减去非上涨日数", "收盘价不变的日子计为 -1。"},
    {"LWR", lwr, "LWR威廉指标", false,
     {{"N", 9, "最高价、最低价的窗口"}, {"M1", 3, "LWR1 的平滑参数（权重 1/M1）"},
      {"M2", 3, "LWR2 的平滑参数（权重 1/M2）"}},
     &kLWRResult, "LWR1、LWR2 为收盘价距 N 日最高价的百分比的两次递推平滑", RECURSIVE_NOTE},
    {"ACCER", accer, "幅度涨速", false, {{"N", 8, "斜率的窗口"}}, nullptr,
     "SLOPE(CLOSE, N) / CLOSE：收盘价 N 日最小二乘斜率除以当日收盘价", ""},
    {"CYF", cyf, "市场能量 CYF", false, {{"N", 21, "换手率的平滑参数"}}, nullptr,
     "100 - 100 / (1 + EMA_CN(VOL / CAPITAL, N))", RECURSIVE_NOTE},
    {"FSL", fsl, "分水岭", false, {}, &kFSLResult,
     "SWL 为收盘价 5 日与 10 日递推均线按 7:3 的组合；SWS 为 12 日递推均线再以 "
     "MAX(1, SUM(VOL, 5) / (3 * CAPITAL)) 为逐日权重递推平均",
     "SWS 的权重按换手率的小数计（不乘 100）：乘以 100 后权重常超过 2，递推发散。"
     "五日换手率很少超过 300%，所以权重几乎总为 1，SWS 即 EMA_CN(CLOSE, 12)。" RECURSIVE_NOTE},
    {"ADTM", adtm, "动态买卖气指标 ADTM", false,
     {{"N", 23, "DTM、DBM 的求和窗口"}, {"M", 8, "MAADTM 的均值窗口"}}, &kADTMResult,
     "ADTM 在 -1 与 1 之间：STM 较大时为 (STM - SBM) / STM，两者相等时为 0，"
     "SBM 较大时为 (STM - SBM) / SBM；MAADTM 为其 M 日均值",
     ""},
    {"ATR", atr, "真实波幅 ATR", false,
     {{"N", 23, "ATR 的均值窗口"}, {"M", 9, "TR 的求和窗口"}}, &kATRResult,
     "TR 为每日真实波幅的 M 日之和，ATR 为 TR 的 N 日均值",
     "TR 是 M 日的和，不是当日的真实波幅：真实波幅每日都为 t 时，TR 与 ATR 都为 M*t。"},
    {"DKX", dkx, "多空线", false, {{"M", 10, "MADKX 的均值窗口"}}, &kDKXResult,
     "DKX 为 MID = (3*CLOSE + LOW + OPEN + HIGH) / 6 的加权和除以 210，MADKX 为其 M 日均值",
     "权重 20 到 2 依次对应 0 到 18 日前的 MID，权重 1 对应 20 日前的 MID；"
     "没有 19 日前的项。"},
    {"TAPI", tapi, "加权指数成交值", false, {{"M", 6, "MATAPI 的均值窗口"}}, &kTAPIResult,
     "TAPI = TURNOVER / CLOSE，MATAPI 为其 M 日均值", ""},
    {"OSC", osc, "变动速率线", false, {{"N", 10, "均值窗口"}}, nullptr,
     "100 * (CLOSE - MA(CLOSE, N))", ""},
    {"CCI", cci, "商品路径指标", false, {{"N", 14, "均值与平均绝对偏差的窗口"}}, nullptr,
     "(TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))，TYP = (HIGH + LOW + CLOSE) / 3", ""},
    {"ROC", roc, "变形率指标", false, {{"N", 12, "间隔的交易日数"}}, nullptr,
     "100 * (CLOSE - REF(CLOSE, N)) / REF(CLOSE, N)", ""},
    {"MFI", mfi, "资金流量指标", false, {{"N", 14, "求和窗口"}}, nullptr,
     "100 - 100 / (1 + V1)，V1 为 N 日内典型价格上涨日与下跌日的资金流量之比",
     "窗口内没有下跌日时为 100，没有上涨日时为 0，两者都没有时为 nan。"},
    {"MARSI", marsi, "相对强弱平均线", false,
     {{"N", 6, "两次递推平滑（权重 1/N）与最后均值的窗口"}}, nullptr,
     "以递推平滑计算的 RSI 的 N 日均值", RECURSIVE_NOTE},
    {"MTM", mtm, "动量线", false, {{"N", 14, "间隔的交易日数"}, {"M", 6, "MAMTM 的均值窗口"}},
     &kMTMResult, "MTM = CLOSE - REF(CLOSE, N)，MAMTM 为其 M 日均值",
     "记录类型的名称为 MTAResult。"},
    {"SKD", skd, "慢速随机指标", false,
     {{"N", 9, "最高价、最低价的窗口"}, {"M", 3, "两次递推平滑与最后均值的参数"}}, &kSKDResult,
     "SDK_K 为 RSV 的两次递推平滑，SKD_D 为其 M 日均值",
     "第一个字段名为 SDK_K。窗口内最高价等于最低价时为 nan。" RECURSIVE_NOTE},
    {"UDL", udl, "引力线", false,
     {{"N1", 3, "第一条均线的窗口"}, {"N2", 5, "第二条均线的窗口"}, {"N3", 10, "第三条均线的窗口"},
      {"N4", 20, "第四条均线的窗口"}, {"M", 6, "MAUDL 的均值窗口"}},
     &kUDLResult, "UDL 为四条收盘价均线的平均，MAUDL 为其 M 日均值", ""},
    {"CR", cr, "CR指标", false,
     {{"N", 26, "求和窗口"}, {"M1", 10, "MACR1 的均值窗口"}, {"M2", 20, "MACR2 的均值窗口"},
      {"M3", 40, "MACR3 的均值窗口"}, {"M4", 62, "MACR4 的均值窗口"}},
     &kCRResult, "CR 为相对前一日中间价的上涨与下跌幅度之比（百分比）；"
                 "MACRi = REF(MA(CR, Mi), 1 + int(Mi / 2.5))",
     ""},
    {"MASS", mass, "梅斯线", false,
     {{"N1", 9, "振幅均值的窗口"}, {"N2", 25, "求和窗口"}, {"M", 6, "MAMASS 的均值窗口"}},
     &kMASSResult, "MASS 为振幅均值与其均值之比的 N2 日和，MAMASS 为其 M 日均值", ""},
    {"PSY", psy, "心理线", false,
     {{"M", 12, "MAPSY 的均值窗口"}, {"N", 9, "计数窗口"}}, &kPSYResult,
     "PSY 为 N 日内收盘价上涨日的百分比，MAPSY 为其 M 日均值",
     "参数顺序为 (M, N)：第一个参数是均值窗口，PSY(20) 只改变 MAPSY 的窗口。"
     "收盘价不变的日子不计为上涨。"},
    {"PCNT", pcnt, "幅度比", false, {}, nullptr, "(CLOSE - REF(CLOSE, 1)) / CLOSE * 100",
     "除以当日收盘价，而不是前一日收盘价。"},
    {"CYR", cyr, "市场强弱", false,
     {{"N", 13, "成交额与成交量的平滑参数"}, {"M", 5, "MACYR 的均值窗口"}}, &kCYRResult,
     "CYR 为递推平滑的成交均价的日变化百分比，MACYR 为其 M 日均值", RECURSIVE_NOTE},
};

// ---------------------------------------------------------------- help texts

// The summary, then Parameters, Returns and Notes.  A summary on a line of its
// own is written the way a docstring in an indented function body reads:
// every line after it indented by four spaces, ending on an indented line.
std::string help_text(const Indicator &ind) {
    // The leading empty entry puts a blank line between the summary and the first section.
    std::vector<std::string> lines{""};
    if (!ind.params.empty()) {
        lines.insert(lines.end(), {"Parameters", "----------"});
        for (const Param &p : ind.params) {
            // Every parameter is printed as an int, with its default from the table.
            lines.push_back(std::string(p.name) + " : int, 默认 " + std::to_string(p.default_value));
            lines.push_back(std::string("    ") + p.meaning);
        }
        lines.push_back("");
    }
    lines.insert(lines.end(), {"Returns", "-------"});
    if (ind.record != nullptr) {
        std::string fields;
        // The field names are joined with ", ". For KDJ this prints KDJResult(K, D, J).
        for (const char *f : ind.record->fields) fields += (fields.empty() ? "" : ", ") + std::string(f);
        lines.push_back(std::string(ind.record->name) + "(" + fields + ")");
    } else {
        // An indicator with no record is documented as returning a single factor.
        lines.push_back("ostrel.interface.AbstractFactor");
    }
    lines.push_back(std::string("    ") + ind.returns);
    // An empty notes string leaves out the whole Notes block, including its blank separator line.
    if (*ind.notes) {
        lines.insert(lines.end(), {"", "Notes", "-----", ind.notes});
    }

    // With own_line set, the text starts "\n    " plus the title, so the summary sits on its own
    // indented line.
    std::string doc = ind.own_line ? std::string("\n    ") + ind.title : std::string(ind.title);
    const char *indent = ind.own_line ? "\n    " : "\n";
    for (const std::string &line : lines) doc += indent + line;
    // The final indent leaves the closing position at the body's indentation, like a docstring's
    // closing quotes.
    doc += ind.own_line ? "\n    " : "\n";
    return doc;
}

// ---------------------------------------------------------------- set-up

void define_record(py::module_ &m, const Record &r) {
    // The field names are copied into a Python list for namedtuple.
    py::list fields;
    for (const char *f : r.fields) fields.append(f);
    // Passing module= sets the type's __module__ to this module's name instead of the caller's.
    py::object type = m.attr("namedtuple")(r.typename_, fields, py::arg("module") = m.attr("__name__"));
    // Pickle finds a class by its qualified name: the one it is bound under.
    type.attr("__qualname__") = r.name;
    // Overwrite is allowed, so defining the same record name again replaces the earlier binding.
    m.add_object(r.name, type, /*overwrite=*/true);
}

void define_indicator(py::module_ &m, const Indicator &ind) {
    // The record type is bound first, so its name exists by the time any call looks it up.
    if (ind.record != nullptr) define_record(m, *ind.record);
    std::vector<ostrel::pyx::Parameter> params;
    for (const Param &p : ind.params) params.push_back({p.name, p.default_value});
    // The plain function pointer is copied into the lambda, so the closure does not depend on the
    // table entry.
    auto build = ind.build;
    // The parameters with defaults, the generated help text and a call wrapper are registered
    // together. Each call builds a fresh tree and runs it.
    ostrel::pyx::def_python_function(m, ind.name, std::move(params), help_text(ind),
                                     [build](const Args &args) { return build(args).run(); });
}

// Every public name of `module`, as `from module import *` binds them.
void star_import(py::module_ &m, const char *module) {
    // Importing here makes the source module load before this module's names are filled in.
    py::module_ source = py::module_::import(module);
    // Only names listed in the source's __all__ are copied.
    for (py::handle name : source.attr("__all__")) m.attr(name) = source.attr(name);
}

}  // namespace

// Order matters: the namespace must be bound, and namedtuple, Factor, the operators and the leaves
// present, before indicators are defined or called.
OSTREL_MODULE(indicators, m) {
    m.doc() =
        "Technical indicators: 36 classic indicators (KDJ, MACD, RSI, BOLL, DMI, ...) built by\n"
        "name as factor expressions over the price and volume fields.  Each call returns one\n"
        "factor or a named tuple of indicator lines, which execute_factor computes like any\n"
        "factor.";
    // The Expr constants were made at static initialisation, before this bind. Their lookups only
    // resolve against this dictionary once it is bound here.
    globals.bind(m.attr("__dict__"));

    // define_record calls this module-level binding, so it must exist before the indicator loop.
    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("Factor") = py::module_::import("ostrel.leaf").attr("Factor");
    star_import(m, "ostrel.rolling");
    star_import(m, "ostrel.func");
    // AVEDEV is bound directly, so the name exists whether or not the star imports supply it.
    m.attr("AVEDEV") = py::module_::import("ostrel.rolling").attr("AVEDEV");

    py::list all;
    // The names come from kIndicators, so __all__ follows the table's order.
    for (const Indicator &ind : kIndicators) all.append(ind.name);
    m.attr("__all__") = all;

    const char *const leaves[][2] = {
        {"CLOSE", "close"},   {"OPEN", "open"},     {"HIGH", "high"},
        {"LOW", "low"},       {"VOL", "volume"},    {"TURNOVER", "total_turnover"},
        {"CAPITAL", "capital"},
    };
    // Each leaf is a Factor over its engine field name, for example VOL reads volume. Factor must
    // already be bound above.
    for (const auto &leaf : leaves) m.attr(leaf[0]) = m.attr("Factor")(leaf[1]);

    // The indicators are defined in table order, each with its record type defined first.
    for (const Indicator &ind : kIndicators) define_indicator(m, ind);
}
