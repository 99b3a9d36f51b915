"""ostrel.indicators: the module frame, what each constructor builds (record,
parameters, look-back), values on tiny series, and every line run by the
engine on the sample market."""

import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
import velmio

import ostrel.indicators as ind
from ostrel.engine_v2 import dromwell, execute_factor
from ostrel.interface import AbstractFactor
from ostrel.leaf import Factor
from ostrel.utils import use_corvi

nan = np.nan

# ---------------------------------------------------------------- the table of all 36

# name, parameters with defaults, record (type name, fields) or None for one
# factor, look-back of each line with the defaults, and (arguments, look-backs)
# with other parameters.
INDICATORS = [
    ("KDJ", dict(N=9, M1=3, M2=3), ("KDJResult", "K D J"), [8, 8, 8], ((5, 2, 2), [4, 4, 4])),
    ("DMI", dict(M1=14, M2=6), ("DMIResult", "DI1 DI2 ADX ADXR"), [14, 14, 19, 25],
     ((10, 3), [10, 10, 12, 15])),
    ("MACD", dict(SHORT=12, LONG=26, M=9), ("MACDResult", "DIFF DEA HIST"), [0, 0, 0],
     ((5, 10, 3), [0, 0, 0])),
    ("RSI", dict(N=6), None, [6], ((1,), [1])),
    ("BOLL", dict(N=20, P=2), ("BOLLResult", "UPPER MID LOWER"), [19, 19, 19], ((5, 1), [4, 4, 4])),
    ("WR", dict(N=10), None, [9], ((5,), [4])),
    ("BIAS", dict(L1=5, L4=3, L5=10), ("BIASResult", "BIAS1 BIAS2 BIAS3"), [4, 2, 9],
     ((5, 20, 10), [4, 19, 9])),
    ("ASI", dict(M1=26, M2=10), ("ASIResult", "ASI ASIT"), [26, 35], ((5, 3), [5, 7])),
    ("VR", dict(M1=26, M=6), ("VRResult", "VR MAVR"), [26, 31], ((10, 4), [10, 13])),
    ("ARBR", dict(M1=26), ("ARBRResult", "AR BR"), [25, 26], ((10,), [9, 10])),
    ("DPO", dict(M1=20, M2=10, M3=6), ("DPOResult", "DPO MADPO"), [29, 34], ((20, 0, 6), [19, 24])),
    ("TRIX", dict(M1=12, M2=20), ("TRIXResult", "TRIX MATRIX"), [1, 20], ((30, 5), [1, 5])),
    ("BBIBOLL", dict(M1=3, M2=6, M3=12, M4=24, M=6, N=11),
     ("BBIBOLLResult", "BBIBOLL BBIBOLL_UP BBIBOLL_DOWN"), [23, 33, 33],
     ((24, 6, 12, 3, 2, 5), [23, 27, 27])),
    ("MCST", dict(), None, [0], None),
    ("OBOS", dict(N=10), None, [10], ((5,), [5])),
    ("LWR", dict(N=9, M1=3, M2=3), ("LWRResult", "LWR1 LWR2"), [8, 8], ((5, 1, 1), [4, 4])),
    ("ACCER", dict(N=8), None, [7], ((3,), [2])),
    ("CYF", dict(N=21), None, [0], ((5,), [0])),
    ("FSL", dict(), ("FSLResult", "SWL SWS"), [0, 4], None),
    ("ADTM", dict(N=23, M=8), ("ADTMResult", "ADTM MAADTM"), [23, 30], ((10, 5), [10, 14])),
    ("ATR", dict(N=23, M=9), ("ATRResult", "TR ATR"), [9, 31], ((5, 3), [3, 7])),
    ("DKX", dict(M=10), ("DKXResult", "DKX MADKX"), [20, 29], ((5,), [20, 24])),
    ("TAPI", dict(M=6), ("TAPIResult", "TAPI MATAPI"), [0, 5], ((3,), [0, 2])),
    ("OSC", dict(N=10), None, [9], ((5,), [4])),
    ("CCI", dict(N=14), None, [13], ((5,), [4])),
    ("ROC", dict(N=12), None, [12], ((5,), [5])),
    ("MFI", dict(N=14), None, [14], ((5,), [5])),
    ("MARSI", dict(N=6), None, [6], ((10,), [10])),
    ("MTM", dict(N=14, M=6), ("MTAResult", "MTM MAMTM"), [14, 19], ((5, 3), [5, 7])),
    ("SKD", dict(N=9, M=3), ("SKDResult", "SDK_K SKD_D"), [8, 10], ((9, 5), [8, 12])),
    ("UDL", dict(N1=3, N2=5, N3=10, N4=20, M=6), ("UDLResult", "UDL MAUDL"), [19, 24],
     ((1, 2, 30, 4, 2), [29, 30])),
    ("CR", dict(N=26, M1=10, M2=20, M3=40, M4=62), ("CRResult", "CR MACR1 MACR2 MACR3 MACR4"),
     [26, 40, 54, 82, 112], ((26, 7, 20, 40, 10), [26, 35, 54, 82, 40])),
    ("MASS", dict(N1=9, N2=25, M=6), ("MASSResult", "MASS MAMASS"), [40, 45], ((3, 5, 2), [8, 9])),
    ("PSY", dict(M=12, N=9), ("PSYResult", "PSY MAPSY"), [9, 20], ((20,), [9, 28])),
    ("PCNT", dict(), None, [1], None),
    ("CYR", dict(N=13, M=5), ("CYRResult", "CYR MACYR"), [1, 5], ((5, 3), [1, 3])),
]
NAMES = [row[0] for row in INDICATORS]
RECORD_NAMES = {  # module-level name -> the type's own name, where they differ
    "MTMResult": "MTAResult",
}


def lines(result):
    """The factors an indicator returns, in record order."""
    return list(result) if isinstance(result, tuple) else [result]


def line_names(name):
    result = getattr(ind, name)()
    return [(name, f) for f in result._fields] if isinstance(result, tuple) else [(name, name)]


@pytest.mark.parametrize("name, params, record, lookbacks, other", INDICATORS, ids=NAMES)
def test_constructor(name, params, record, lookbacks, other):
    f = getattr(ind, name)
    parameters = inspect.signature(f).parameters
    assert {p: v.default for p, v in parameters.items()} == params
    assert list(parameters) == list(params)

    result = f()
    if record is None:
        assert isinstance(result, AbstractFactor)
    else:
        type_name, fields = record
        assert type(result).__name__ == type_name
        assert result._fields == tuple(fields.split())
        assert all(isinstance(line, AbstractFactor) for line in result)
    assert [line.shift for line in lines(result)] == lookbacks

    if other is not None:
        args, other_lookbacks = other
        assert [line.shift for line in lines(f(*args))] == other_lookbacks


@pytest.mark.parametrize("name, params", [(row[0], row[1]) for row in INDICATORS if row[1]],
                         ids=[row[0] for row in INDICATORS if row[1]])
def test_positional_keyword_and_default_calls_build_the_same_expressions(name, params):
    f = getattr(ind, name)
    built = [f(), f(*params.values()), f(**params)]
    exprs = [[line.expr for line in lines(r)] for r in built]
    assert exprs[0] == exprs[1] == exprs[2]
    # ... and every call builds new nodes.
    assert all(a is not b for a, b in zip(lines(built[0]), lines(built[1])))


# ---------------------------------------------------------------- the module frame


def test_public_names_are_the_36_indicators_in_order():
    assert ind.__all__ == NAMES
    namespace = {}
    exec("from ostrel.indicators import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(NAMES)


@pytest.mark.parametrize("constant, field", [
    ("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"), ("VOL", "volume"),
    ("TURNOVER", "total_turnover"), ("CAPITAL", "capital"),
])
def test_leaf_constants_are_the_catalogue_leaves(constant, field):
    assert getattr(ind, constant) is Factor(field)


RECORD_TYPES = [row[2] for row in INDICATORS if row[2] is not None]


@pytest.mark.parametrize("type_name, fields", RECORD_TYPES, ids=[r[0] for r in RECORD_TYPES])
def test_record_types_pickle_under_their_module_name(type_name, fields):
    module_name = {v: k for k, v in RECORD_NAMES.items()}.get(type_name, type_name)
    record_type = getattr(ind, module_name)
    assert record_type.__name__ == type_name
    assert record_type.__module__ == "ostrel.indicators"
    record = record_type(*range(len(fields.split())))
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is record_type and copy == record


def test_a_record_of_factors_pickles():
    result = ind.TAPI()
    copy = pickle.loads(pickle.dumps(result))
    assert type(copy) is ind.TAPIResult
    assert [line.expr for line in copy] == [line.expr for line in result]


def test_the_odd_record_names_stay():
    mtm = ind.MTM()
    assert repr(mtm).startswith("MTAResult(MTM=")
    skd = ind.SKD()
    assert skd.SDK_K is skd[0]
    assert not hasattr(skd, "SKD_K")


@pytest.mark.parametrize("call, message", [
    (lambda: ind.KDJ(9, 3, 3, 1), "KDJ() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: ind.RSI(6, 1), "RSI() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: ind.MCST(1), "MCST() takes 0 positional arguments but 1 was given"),
    (lambda: ind.FSL(1, 2), "FSL() takes 0 positional arguments but 2 were given"),
    (lambda: ind.ROC(n=5), "ROC() got an unexpected keyword argument 'n'"),
    (lambda: ind.PCNT(N=1), "PCNT() got an unexpected keyword argument 'N'"),
    (lambda: ind.MTM(14, N=14), "MTM() got multiple values for argument 'N'"),
])
def test_argument_errors_read_as_the_interpreter_writes_them(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


@pytest.mark.parametrize("call, error", [
    (lambda: ind.KDJ(M1=0), ValueError),  # EMA_CN's period -1
    (lambda: ind.MACD(M=-1), ValueError),
    (lambda: ind.LWR(M2=0), ValueError),
    (lambda: ind.MARSI(0), ValueError),
    (lambda: ind.MTM(1.5), AssertionError),  # REF takes whole counts only
    (lambda: ind.DMI(M2=-1), ValueError),  # MA's window, met before REF's count
])
def test_operator_errors_reach_the_caller(call, error):
    with pytest.raises(error):
        call()


HELP = {
    "KDJ": "随机波动指标", "DMI": "\n    DMI 趋向指标\n    ",
    "MACD": "\n    MACD 指数平滑移动平均线\n    ", "RSI": "\n    RSI 相对强弱指标\n    ",
    "BOLL": "\n    BOLL 布林带\n    ", "WR": "\n    W&R 威廉指标\n    ",
    "BIAS": "\n    BIAS 乖离率\n    ", "ASI": "\n    ASI 震动升降指标\n    ",
    "VR": "\n    VR容量比率\n    ", "ARBR": "\n    ARBR人气意愿指标\n    ",
    "DPO": "区间震荡线", "TRIX": "三重指数平均移动平均", "BBIBOLL": "多空指标", "MCST": "市场成本",
    "OBOS": "超买超卖指标", "LWR": "LWR威廉指标", "ACCER": "幅度涨速", "CYF": "市场能量 CYF",
    "FSL": "分水岭", "ADTM": "动态买卖气指标 ADTM", "ATR": "真实波幅 ATR", "DKX": "多空线",
    "TAPI": "加权指数成交值", "OSC": "变动速率线", "CCI": "商品路径指标", "ROC": "变形率指标",
    "MFI": "资金流量指标", "MARSI": "相对强弱平均线", "MTM": "动量线", "SKD": "慢速随机指标",
    "UDL": "引力线", "CR": "CR指标", "MASS": "梅斯线", "PSY": "心理线", "PCNT": "幅度比",
    "CYR": "市场强弱",
}


@pytest.mark.parametrize("name", NAMES)
def test_help_text_opens_the_docstring(name):
    doc = getattr(ind, name).__doc__
    assert doc.startswith(HELP[name])
    assert doc[len(HELP[name]):].startswith("\n")  # the summary is a line of its own


def test_operators_and_leaves_are_looked_up_when_an_indicator_is_called(monkeypatch):
    calls = []
    real_ma = ind.MA

    def spy(factor, window):
        calls.append(window)
        return real_ma(factor, window)

    monkeypatch.setattr(ind, "MA", spy)
    monkeypatch.setattr(ind, "CLOSE", Factor("close_unadjusted"))
    bias = ind.BIAS(5, 3, 10)
    assert calls == [5, 5, 3, 3, 10, 10]  # in the order the formulas are written
    assert {leaf.name for line in bias for leaf in line.dependencies} == {"close_unadjusted"}


def test_a_name_the_module_no_longer_holds_is_pythons_name_error(monkeypatch):
    monkeypatch.delattr(ind, "HHV")
    with pytest.raises(NameError, match=r"^name 'HHV' is not defined$") as raised:
        ind.WR()
    assert raised.value.name == "HHV"


def test_a_named_line_is_one_node_and_a_repeated_call_two():
    kdj = ind.KDJ()
    # D and J are built on the record's own K (and J on its D) ...
    assert kdj.D._args[0] is kdj.K
    assert kdj.J._arg1._arg1 is kdj.K and kdj.J._arg2._arg1 is kdj.D
    # ... while the two LLV(LOW, N) of RSV are separate nodes.
    quotient = kdj.K._args[0]._arg1
    low_of_numerator, low_of_range = quotient._arg1._arg2, quotient._arg2._arg2
    assert low_of_numerator is not low_of_range
    assert low_of_numerator.expr == low_of_range.expr


def test_cr_moves_each_average_back_by_one_more_than_its_window_over_2_5():
    cr = ind.CR(M1=7)
    assert cr.MACR1.expr == ind.REF(ind.MA(cr.CR, 7), 3).expr  # 7 / 2.5 = 2.8 -> 2, plus 1
    assert cr.MACR4.expr == ind.REF(ind.MA(cr.CR, 62), 25).expr
    assert ind.CR(M4=10).MACR4.expr == ind.CR().MACR1.expr


def test_adtm_compares_its_sums_element_by_element():
    stm_equals_sbm = ind.ADTM().ADTM._args[2]._args[0]
    assert stm_equals_sbm._func is np.equal


# ---------------------------------------------------------------- values on tiny series


class OneInstrument:
    """The engine's context for one instrument's traded days: leaves by field name."""

    def __init__(self, **fields):
        self.fields = {name: np.asarray(v, dtype=float) for name, v in fields.items()}

    def get_factor_value(self, factor, order_book_id):
        return self.fields[factor.name]


def run(factor, **fields):
    """The factor over one series as the engine computes it: its first
    look-back days consumed, the rest aligned at the end."""
    with np.errstate(all="ignore"):
        return np.asarray(dromwell._exec_expr(factor.expr, "X", OneInstrument(**fields)), float)


def prices(close, high=None, low=None, open=None, volume=None):
    close = np.asarray(close, dtype=float)
    return dict(close=close, high=close if high is None else high,
                low=close if low is None else low, open=close if open is None else open,
                volume=np.ones_like(close) if volume is None else volume)


RISING = np.arange(1.0, 12.0)


def typ_prices(typ, volume=None):
    return prices(typ, volume=volume)


# (case, factor, fields, expected values of the last days)
VALUES = [
    ("MFI without a down day", lambda: ind.MFI(3), typ_prices([1, 2, 3, 4]), [100]),
    ("MFI without an up day", lambda: ind.MFI(3), typ_prices([4, 3, 2, 1]), [0]),
    ("MFI without a move", lambda: ind.MFI(3), typ_prices([2, 2, 2, 2]), [nan]),
    # up flow 2, down flow 1, the unchanged day in neither: 100 - 100 / 3
    ("MFI mixed", lambda: ind.MFI(3), typ_prices([1, 2, 1, 1]), [100 - 100 / 3]),
    ("PSY counts strict rises over N", lambda: ind.PSY(N=3).PSY, prices([1, 2, 2, 3]), [200 / 3]),
    ("PSY averages over M", lambda: ind.PSY(2, 3).MAPSY, prices([1, 2, 2, 3, 4]),
     [(200 / 3 + 200 / 3) / 2]),
    ("SKD is NaN for good after a one-price window", lambda: ind.SKD(3, 3).SKD_D,
     prices([5, 5, 5, 6, 7, 6, 8]), [nan] * 3),
    ("KDJ is NaN for good after a one-price window", lambda: ind.KDJ(3).J,
     prices([5, 5, 5, 6, 7, 6, 8]), [nan] * 5),
    ("ADTM is 0 when STM equals SBM", lambda: ind.ADTM(3, 2).ADTM,
     prices([5, 6, 4, 5, 6], high=[7] * 5, low=[3] * 5, open=[5] * 5), [0, 0]),
    ("ADTM is negative when SBM is greater", lambda: ind.ADTM(2, 2).ADTM,
     prices([5, 5, 5], high=[6, 6, 6], low=[3, 3, 3], open=[5, 5, 4]), [(0 - 1) / 1]),
    ("RSI(1) on a rise, a fall and no change", lambda: ind.RSI(1), prices([1, 2, 1, 1]),
     [100, 0, nan]),
    ("RSI uses plain means", lambda: ind.RSI(2), prices([1, 3, 2]), [2 / 3 * 100]),
    ("WR at the high and at the low", lambda: ind.WR(3),
     prices([2, 3, 1], high=[3, 3, 2], low=[1, 2, 1]), [100]),
    ("WR at the high", lambda: ind.WR(2), prices([2, 3], high=[2, 3], low=[1, 1]), [0]),
    ("BOLL upper", lambda: ind.BOLL(3, 2).UPPER, prices([1, 2, 3]), [2 + 2 * np.sqrt(2 / 3)]),
    ("BOLL lower", lambda: ind.BOLL(3, 2).LOWER, prices([1, 2, 3]), [2 - 2 * np.sqrt(2 / 3)]),
    ("OBOS after 11 rising closes", lambda: ind.OBOS(), prices(RISING), [10]),
    ("OBOS on an unchanged close", lambda: ind.OBOS(), prices(np.full(11, 3.0)), [-10]),
    ("ATR's TR is an M-day sum", lambda: ind.ATR(N=2, M=3).TR,
     prices([5, 5, 5, 5], high=[6] * 4, low=[4] * 4), [6]),
    ("ATR averages that sum", lambda: ind.ATR(N=2, M=3).ATR,
     prices([5, 5, 5, 5, 5], high=[6] * 5, low=[4] * 5), [6]),
    ("DKX on one price", lambda: ind.DKX().DKX, prices(np.full(21, 7.0)), [7]),
    ("MACD on one price", lambda: ind.MACD().HIST, prices(np.full(5, 7.0)), [0] * 5),
    ("PCNT divides by today's close", lambda: ind.PCNT(), prices([10, 11]), [100 / 11]),
    ("ACCER on a steady rise", lambda: ind.ACCER(3), prices([10, 12, 14]), [2 / 14]),
    ("LWR with weight 1 is RSV", lambda: ind.LWR(3, 1, 1).LWR2 - ind.WR(3),
     prices([2, 3, 1, 2], high=[3, 3, 2, 3], low=[1, 2, 1, 1]), [0, 0]),
    ("MCST on one price per share", lambda: ind.MCST(),
     dict(total_turnover=[30, 60, 15], volume=[10, 20, 5], capital=[40, 40, 40]), [3, 3, 3]),
    ("CYF on one volume-to-capital ratio", lambda: ind.CYF(),
     dict(volume=[10, 10, 10], capital=[40, 40, 40]), [100 - 100 / 1.25] * 3),
    ("FSL on one price", lambda: ind.FSL().SWS,
     dict(close=[7.0] * 5, volume=[1.0] * 5, capital=[10.0] * 5), [7]),
    ("VR counts an unchanged close as not rising", lambda: ind.VR(2).VR,
     prices([1, 2, 2], volume=[1, 3, 1]), [300]),
]


@pytest.mark.parametrize("case, build, fields, expected", VALUES, ids=[v[0] for v in VALUES])
def test_values(case, build, fields, expected):
    values = run(build(), **fields)
    np.testing.assert_allclose(values[-len(expected):], expected, rtol=1e-12, equal_nan=True)


def test_dkx_has_no_lag_19():
    base = np.arange(30.0) + 10
    moved = base.copy()
    moved[-20] += 5  # 19 days before the last day
    dkx = ind.DKX().DKX
    assert run(dkx, **prices(base))[-1] == run(dkx, **prices(moved))[-1]
    moved[-21] += 5  # 20 days before: counted with weight 1
    assert run(dkx, **prices(base))[-1] != run(dkx, **prices(moved))[-1]


# Turnover of half the capital a day, an average price swinging between 10
# and 20: weights of 100 * VOL / CAPITAL = 50 would throw the recursion far
# outside that range within a few days.
BUSY = dict(total_turnover=np.tile([50.0, 200.0], 10), volume=np.full(20, 5.0),
            capital=np.full(20, 10.0), close=np.tile([10.0, 20.0], 10))


@pytest.mark.parametrize("line, averaged", [
    (lambda: ind.MCST(), BUSY["total_turnover"] / BUSY["volume"]),
    (lambda: ind.FSL().SWS, BUSY["close"]),
])
def test_turnover_weights_keep_the_average_inside_its_inputs(line, averaged):
    values = run(line(), **BUSY)
    assert np.all(np.isfinite(values))
    assert averaged.min() <= values.min() and values.max() <= averaged.max()


# ---------------------------------------------------------------- engine runs on the sample market

START, END = "2019-10-08", "2020-12-31"


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()


@pytest.fixture(scope="module")
def volume(codes):
    """Volume of every code from the store's first day on, dates by codes."""
    px = velmio.get_price(codes, "2019-01-01", END, fields=["volume"], expect_df=True)
    return px["volume"].unstack("order_book_id").reindex(columns=codes)


ALL_LINES = [line for name in NAMES for line in line_names(name)]


@pytest.mark.parametrize("name, field", ALL_LINES, ids=[f"{n}.{f}" for n, f in ALL_LINES])
def test_engine_run_on_the_sample_market(codes, volume, name, field):
    result = getattr(ind, name)()
    factor = getattr(result, field) if isinstance(result, tuple) else result
    with np.errstate(all="ignore"):
        table = execute_factor(factor, codes, START, END)

    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    assert list(table.columns) == codes
    assert table.index.equals(dates)

    # The engine's data window opens look-back + 126 traded days back when it widens.
    widened = factor.shift > 0 or use_corvi(factor)
    data_start = velmio.trading_date_offset(START, -factor.shift - 126) if widened else START
    traded = volume.loc[pd.Timestamp(data_start):] > 0
    history = traded.cumsum()  # traded days so far, the day itself included
    ready = (traded & (history > factor.shift)).reindex(dates).to_numpy()
    values = table.to_numpy()
    assert np.isfinite(values[ready]).all()
    assert np.isnan(values[~ready]).all()
    assert ready.mean() > 0.5


@pytest.mark.parametrize("line, averaged", [
    (lambda: ind.MCST(), ind.TURNOVER / ind.VOL),
    (lambda: ind.FSL().SWS, ind.CLOSE),
])
def test_turnover_weighted_lines_stay_inside_their_inputs_on_the_sample_market(codes, line,
                                                                                 averaged):
    table = execute_factor(line(), codes, "2019-07-01", END)
    inputs = execute_factor(averaged, codes, "2019-01-01", END)  # covers the warm-up
    low, high = inputs.min(), inputs.max()
    assert table.notna().to_numpy().mean() > 0.8
    assert (table.ge(low * (1 - 1e-12), axis=1) | table.isna()).all().all()
    assert (table.le(high * (1 + 1e-12), axis=1) | table.isna()).all().all()
