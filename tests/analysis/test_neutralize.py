import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

from ostrel.analysis import pemrith
from ostrel.analysis.neutralize import neutralize


# The fit in plain pandas/statsmodels: dummies from a list of tags (the
# stocks without a tag have one more dummy of their own), rows with a missing
# value dropped, a constant where there are no dummies to span it.
def dummies(tags):
    names = list(dict.fromkeys(tags.dropna()))
    table = pd.DataFrame({name: (tags == name).astype(int) for name in names}, index=tags.index)
    if tags.isna().any():
        table["no industry"] = tags.isna().astype(int)
    return table


def ref_neutralize(series, method, tags, data):
    tags = tags.reindex(series.index)
    data = data.reindex(series.index)
    log = lambda d: d.apply(np.log)  # noqa: E731
    constant = lambda d: sm.add_constant(d, has_constant="add")  # noqa: E731
    exog = {
        "market": lambda: constant(log(data)),
        "industry_market": lambda: pd.concat([log(data), dummies(tags)], axis=1),
        "industry": lambda: dummies(tags),
        "style": lambda: constant(data),
        "industry_style": lambda: pd.concat([data, dummies(tags)], axis=1),
    }[method]()
    fit = sm.OLS(series, exog, missing="drop", hasconst=False).fit()
    return fit.resid.reindex(series.index)


def assert_residuals(got, want, series):
    assert got.index.equals(series.index)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    scale = np.nanmax(np.abs(series))
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10 * scale)


CODES = [f"{i:06d}.XSHE" for i in range(12)]


@pytest.fixture
def small():
    """Twelve stocks in three industries: one without a tag, one without a
    value, one without a cap, one without style exposures."""
    series = pd.Series(
        [0.5, -1.2, 2.0, np.nan, 0.3, 1.1, -0.7, 0.9, 3.1, -2.2, 0.0, 1.6], index=CODES, name="f"
    )
    tags = pd.Series(
        ["银行", "银行", "医药", "医药", np.nan, "银行"] + ["电子", "电子", "医药", "电子", "银行", "医药"],
        index=CODES,
    )
    cap = pd.Series(np.exp(np.linspace(20, 25, 12)), index=CODES)
    cap.iloc[5] = np.nan
    style = pd.DataFrame(
        np.random.default_rng(5).normal(size=(12, 2)), index=CODES, columns=["size", "beta"]
    )
    style.iloc[7, 1] = np.nan
    return series, tags, cap, style


def large(n=4000, industries=30, seed=11):
    rng = np.random.default_rng(seed)
    codes = [f"{i:06d}.XSHG" for i in range(n)]
    series = pd.Series(rng.standard_t(4, n), index=codes)
    series[rng.random(n) < 0.05] = np.nan
    tags = pd.Series(rng.integers(0, industries, n).astype(str), index=codes)
    tags[rng.random(n) < 0.01] = np.nan
    cap = pd.Series(np.exp(rng.normal(23, 1.2, n)), index=codes)
    cap[rng.random(n) < 0.03] = np.nan
    style = pd.DataFrame(rng.normal(size=(n, 10)), index=codes, columns=list("abcdefghij"))
    style[rng.random(style.shape) < 0.01] = np.nan
    return series, tags, cap, style


METHODS = ["market", "industry_market", "industry", "style", "industry_style"]


def data_for(method, cap, style):
    return style if method.endswith("style") else cap


@pytest.mark.parametrize("method", METHODS)
def test_small_cross_section_against_statsmodels(small, method):
    series, tags, cap, style = small
    data = data_for(method, cap, style)
    got = neutralize(series, method, tags, data)
    assert_residuals(got, ref_neutralize(series, method, tags, data), series)
    assert got.name is None


@pytest.mark.parametrize("method", METHODS)
def test_large_cross_section_against_statsmodels(method):
    series, tags, cap, style = large()
    data = data_for(method, cap, style)
    got = neutralize(series, method, tags, data)
    assert_residuals(got, ref_neutralize(series, method, tags, data), series)


# Factors that keep the values finite and clear of subnormals, as functions of
# their largest magnitude.  The residuals are linear in the values: a power
# of two scales them exactly, any other factor to rounding.
SCALES = {
    "2**700": lambda top: 2.0**700,
    "2**-700": lambda top: 2.0**-700,
    "to 1e308": lambda top: 1e308 / top,
    "to -1e308": lambda top: -1e308 / top,
    "to 1e-300": lambda top: 1e-300 / top,
}


@pytest.mark.parametrize("scale", list(SCALES))
@pytest.mark.parametrize("method", METHODS)
def test_residuals_move_with_the_values_scale(method, scale):
    # Mended: values near 1e308 overflowed the projections, leaving NaN.
    series, tags, cap, style = large()
    data = data_for(method, cap, style)
    factor = SCALES[scale](np.nanmax(np.abs(series)))
    got = neutralize(series * factor, method, tags, data)
    want = neutralize(series, method, tags, data) * factor
    if np.log2(abs(factor)).is_integer():
        pd.testing.assert_series_equal(got, want, check_exact=True)
    else:
        assert_residuals(got, want, series * factor)


# Factors for one style exposure: the residuals are those on the exposure as
# it is, since the span is the same; a power of two gives them to the bit.
EXPOSURE_SCALES = [1e14, 1e-14, -1e200, 1e-250, 2.0**50, 2.0**600, 2.0**-600]


@pytest.mark.parametrize("factor", EXPOSURE_SCALES)
@pytest.mark.parametrize("exposures", [list("abcdefghij"), ["a"]], ids=["ten", "alone"])
@pytest.mark.parametrize("method", ["style", "industry_style"])
def test_residuals_do_not_move_with_an_exposures_scale(method, exposures, factor):
    # Mended: at 1e14 the fit left the other nine exposures out as dependent,
    # and at 1e-14 the scaled one; alone beyond about 1e153 or below 1e-160,
    # the exposure's squares left the range of doubles and y came back
    # unfitted.
    series, tags, _, style = large()
    style = style[exposures]
    got = neutralize(series, method, tags, style.assign(a=style["a"] * factor))
    want = neutralize(series, method, tags, style)
    if np.log2(abs(factor)).is_integer():
        pd.testing.assert_series_equal(got, want, check_exact=True)
    else:
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * np.nanmax(np.abs(series)))


@pytest.mark.parametrize("method", METHODS)
def test_arguments_are_aligned_to_the_series(small, method):
    series, tags, cap, style = small
    data = data_for(method, cap, style)
    # Shuffled, one stock missing, two stocks the series does not hold (one of
    # them in an industry no stock of the series has).
    extra_tags = pd.Series(["钢铁", "银行"], index=["999998.XSHE", "999999.XSHE"])
    extra = data.iloc[:2].set_axis(extra_tags.index) * 1e3
    shuffled_tags = pd.concat([tags.drop(CODES[2]), extra_tags]).sample(frac=1, random_state=1)
    shuffled = pd.concat([data.drop(CODES[3]), extra]).sample(frac=1, random_state=2)
    got = neutralize(series, method, shuffled_tags, shuffled)
    want = neutralize(series, method, tags.drop(CODES[2]).reindex(CODES), data.drop(CODES[3]))
    pd.testing.assert_series_equal(got, want)


def test_industry_is_value_minus_industry_mean(small):
    # The stocks without a tag are centred among themselves.  Mended: each
    # kept its own value, a raw level among centred ones.
    series, tags, _, _ = small
    tags = tags.copy()
    tags.iloc[9] = None
    got = neutralize(series, "industry", tags)
    means = series.groupby(tags.fillna("no industry")).transform("mean")
    pd.testing.assert_series_equal(got, series - means, check_names=False, rtol=1e-12, atol=1e-15)


def test_market_is_a_regression_with_an_intercept(small):
    series, _, cap, _ = small
    got = neutralize(series, "market", None, cap)
    x, y = np.log(cap), series
    used = x.notna() & y.notna()
    dx, dy = x[used] - x[used].mean(), y[used] - y[used].mean()
    b = (dx * dy).sum() / (dx**2).sum()
    pd.testing.assert_series_equal(got, (dy - b * dx).reindex(CODES), check_names=False, rtol=1e-12)


# A factor that is exactly affine in the regressors leaves nothing after the
# fit: the exposure is taken out, not only a level.  Mended: without a
# constant, 5 - 0.6 log cap kept its correlation with log cap, and the
# residuals moved with the unit of the cap; so did they with the industry
# dummies, where one stock without a tag (the fixture's fifth) left the fit
# without a constant.
@pytest.mark.parametrize(
    "method, regressors",
    [
        ("market", lambda cap, style: cap),
        ("market", lambda cap, style: cap * 1e-8),  # the cap in another unit
        ("industry_market", lambda cap, style: cap),
        ("industry_market", lambda cap, style: cap * 1e-8),
        ("style", lambda cap, style: style),
        ("style", lambda cap, style: style + [-0.64, 3e3]),  # exposures far from a mean of 0
        ("style", lambda cap, style: style[["size"]] - 1e6),
        ("industry_style", lambda cap, style: style + [-0.64, 3e3]),
        ("industry_style", lambda cap, style: style[["size"]] - 1e6),
    ],
)
def test_an_affine_factor_is_neutralised_to_zero(small, method, regressors):
    _, tags, cap, style = small
    data = regressors(cap, style.fillna(0.0))
    if method.endswith("market"):
        factor = 5.0 - 0.6 * np.log(cap)
    else:
        factor = 5.0 + data @ [0.3, -2.0][: data.shape[1]]
    got = neutralize(factor, method, tags, data)
    assert got.notna().equals(factor.notna())
    np.testing.assert_allclose(got.dropna(), 0.0, atol=1e-12 * np.abs(factor).max())


@pytest.mark.parametrize("method", ["market", "style"])
def test_residuals_have_mean_zero_and_no_exposure_left(method):
    series, tags, cap, style = large()
    data = cap if method == "market" else style + np.arange(10) * 7.0 - 20.0
    got = neutralize(series, method, tags, data)
    x = np.log(data).to_frame() if method == "market" else data
    used = got.notna()
    scale = np.nanmax(np.abs(series)) * used.sum()
    assert abs(got[used].sum()) < 1e-12 * scale
    for name in x:
        assert abs((got[used] * x.loc[used, name]).sum()) < 1e-11 * scale * x[name].abs().max()


@pytest.mark.parametrize("method", ["none", ("none", None)])
def test_none_returns_the_values_unchanged(small, method):
    series, tags, cap, _ = small
    got = neutralize(series, method, tags, cap)
    pd.testing.assert_series_equal(got, series)
    assert got is not series


# Mended: a method neutralize did not know (a misspelling, a capital, the
# pair the factor test takes) returned the values unneutralised without a
# word.  It is refused as the factor test refuses it, with its message.
@pytest.mark.parametrize(
    "method, message",
    [
        *[(m, "invalid neutralization method")
          for m in ["None", "MARKET", "Style", "", "industry ", "industy", "whatever", None,
                    ("industry", ["size"]), ("style",), ["style", ["size"]], ("styles", ["size"])]],
        (("style", []), "invalid neutralization method: ('style', []) names no style factor; name "
                        "at least one, or None for every style factor of the data source"),
        # Mended: an empty iterator passed for names, and the constant was fitted alone.
        *[((how, names), f"invalid neutralization method: ('{how}', []) names no style factor; "
                         "name at least one, or None for every style factor of the data source")
          for how, names in [("style", lambda: iter([])), ("industry_style", lambda: (n for n in []))]],
    ],
)  # fmt: skip
def test_other_methods_are_refused_as_the_factor_test_refuses_them(small, method, message):
    series, tags, cap, style = small

    def given():
        # A pair's names made by a function: an iterator, new for each call.
        if isinstance(method, tuple) and len(method) == 2 and callable(method[1]):
            return method[0], method[1]()
        return method

    with pytest.raises(ValueError) as raised:
        neutralize(series, given(), tags, style if isinstance(method, tuple) else cap)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as by_the_test:
        pemrith._parse_neutralization(given())
    assert str(by_the_test.value) == message


# Mended: the pair the factor test takes returned the values unchanged.  It
# fits the exposures it names, in its order, whatever else `data` holds.
@pytest.mark.parametrize(
    "method, named",
    [
        (("style", ["beta", "size"]), ["beta", "size"]),
        (("style", ["size"]), ["size"]),
        (("style", "beta"), ["beta"]),
        (("style", ("size", "beta", "size")), ["size", "beta"]),
        (("style", None), ["size", "beta", "other"]),
        (("industry_style", ["beta"]), ["beta"]),
        (("industry_style", lambda: iter(["beta", "size"])), ["beta", "size"]),
        (("style", lambda: (n for n in ["size", "beta"])), ["size", "beta"]),
    ],
)
def test_a_pair_fits_the_exposures_it_names(small, method, named):
    series, tags, _, style = small
    style = style.assign(other=np.linspace(-1.0, 2.0, len(style)) ** 2)
    if callable(method[1]):  # an iterator of names, new for each run
        method = (method[0], method[1]())
    got = neutralize(series, method, tags, style)
    want = neutralize(series, method[0], tags, style[named])
    pd.testing.assert_series_equal(got, want, check_exact=True)
    assert_residuals(got, ref_neutralize(series, method[0], tags, style[named]), series)


def test_a_pair_takes_one_exposure_as_a_series(small):
    series, tags, _, style = small
    got = neutralize(series, ("industry_style", ["size"]), tags, style["size"])
    pd.testing.assert_series_equal(got, neutralize(series, "industry_style", tags, style[["size"]]))


@pytest.mark.parametrize(
    "named, message",
    [
        (["size", "momentum"], "neutralize: data has no column 'momentum', which the method names; "
                               "its columns are ['size', 'beta']"),
        (["Size", "value"], "neutralize: data has no columns 'Size', 'value', which the method "
                            "names; its columns are ['size', 'beta']"),
    ],
)
@pytest.mark.parametrize("how", ["style", "industry_style"])
def test_a_pair_naming_an_exposure_data_lacks_is_refused(small, how, named, message):
    series, tags, _, style = small
    with pytest.raises(ValueError) as raised:
        neutralize(series, (how, named), tags, style)
    assert str(raised.value) == message


@pytest.mark.parametrize("method", ["market", "industry_market"])
@pytest.mark.parametrize("bad_cap", [0.0, -5e9, np.inf])
def test_cap_without_a_finite_logarithm_leaves_the_fit(small, method, bad_cap):
    series, tags, cap, _ = small
    cap = cap.copy()
    cap.iloc[0] = bad_cap
    got = neutralize(series, method, tags, cap)
    assert np.isnan(got.iloc[0])
    want = ref_neutralize(series, method, tags, cap.where(cap.index != CODES[0]))
    assert_residuals(got, want, series)


@pytest.mark.parametrize(
    "method, emptied",
    [(m, "values") for m in METHODS] + [(m, "regressors") for m in METHODS if m != "industry"],
)
def test_nothing_left_to_fit_gives_all_missing(small, method, emptied):
    series, tags, cap, style = small
    data = data_for(method, cap, style)
    if emptied == "values":
        series = series * np.nan
    else:
        data = data * np.nan
    got = neutralize(series, method, tags, data)
    assert got.index.equals(series.index) and got.isna().all()


@pytest.mark.filterwarnings("ignore::statsmodels.tools.sm_exceptions.SingularMatrixWarning")
def test_collinear_regressors_still_match_statsmodels(small):
    series, tags, cap, style = small
    # A multiple of another column, and a column constant within industries.
    by_industry = tags.map({"银行": 1.0, "医药": 2.0, "电子": -1.0}).fillna(0.5)
    style = style.assign(twice=style["size"] * 2, by_industry=by_industry)
    for method in ["style", "industry_style"]:
        got = neutralize(series, method, tags, style)
        assert_residuals(got, ref_neutralize(series, method, tags, style), series)


def test_empty_cross_section():
    empty = pd.Series([], dtype=float, index=pd.Index([], dtype=object))
    for method in METHODS:
        got = neutralize(empty, method, pd.Series([], dtype=object), pd.Series([], dtype=float))
        assert len(got) == 0 and got.dtype == np.float64


TAGS_NEEDED = "industry_tag, the stocks' industry names (a Series by stock code)"
CAPS_NEEDED = "data, the stocks' market caps (a Series by stock code)"
EXPOSURES_NEEDED = ("data, the stocks' style exposures (a DataFrame by stock code, one column per "
                    "style factor)")


# Mended: the industry methods without tags, and the market and style
# methods without data, failed at an attribute of None ("'NoneType' object
# has no attribute 'values'"); the error still is an AttributeError, and
# says what is missing.
@pytest.mark.parametrize(
    "method, tags, data, needed",
    [
        ("market", True, False, CAPS_NEEDED),
        ("industry_market", True, False, CAPS_NEEDED),
        ("style", True, False, EXPOSURES_NEEDED),
        (("style", ["size"]), True, False, EXPOSURES_NEEDED),
        (("industry_style", ["size"]), True, False, EXPOSURES_NEEDED),
        ("industry", False, True, TAGS_NEEDED),
        ("industry_market", False, True, TAGS_NEEDED),
        ("industry_style", False, True, TAGS_NEEDED),
        (("industry_style", None), False, True, TAGS_NEEDED),
    ],
)
def test_missing_arguments_fail_saying_what_is_missing(small, method, tags, data, needed):
    series, t, cap, style = small
    name = method if isinstance(method, str) else method[0]
    data = (style if name.endswith("style") else cap) if data else None
    with pytest.raises(AttributeError) as raised:
        neutralize(series, method, t if tags else None, data)
    assert str(raised.value) == f"neutralize: the method {name!r} needs {needed}; got None"


def test_industry_style_without_data_is_industry(small):
    series, tags, _, _ = small
    pd.testing.assert_series_equal(
        neutralize(series, "industry_style", tags, None), neutralize(series, "industry", tags)
    )


def test_keywords_and_a_one_column_frame(small):
    series, tags, cap, _ = small
    got = neutralize(series=series, method="market", industry_tag=tags, data=cap.to_frame("cap"))
    pd.testing.assert_series_equal(got, neutralize(series, "market", tags, cap))


@pytest.mark.parametrize("method", METHODS)
def test_infinite_values_leave_the_fit(small, method):
    series, tags, cap, style = small
    data = data_for(method, cap, style)
    infinite = series.copy()
    infinite.iloc[1] = np.inf
    got = neutralize(infinite, method, tags, data)
    assert np.isnan(got.iloc[1])
    want = ref_neutralize(infinite.replace(np.inf, np.nan), method, tags, data)
    assert_residuals(got, want, series)


def assert_as_untagged(small, method, tagging):
    """Stocks 1, 4 and 9 without a tag (NaN), as `tagging(tags)` tags them
    instead, are neutralised to the bit as without one."""
    series, tags, cap, style = small
    data = data_for(method, cap, style)
    untagged = tags.copy()
    untagged.iloc[[1, 9]] = np.nan  # beside the fixture's fifth stock
    got = neutralize(series, method, tagging(untagged), data)
    pd.testing.assert_series_equal(got, neutralize(series, method, untagged, data), check_exact=True)
    assert_residuals(got, ref_neutralize(series, method, untagged, data), series)


# Mended: a blank tag ("" or blanks only) was an industry, its stocks
# centred among themselves beside those without a tag.  It is no industry:
# those stocks join the untagged ones, to the bit.
BLANKS = ["", "   ", "\t", "\u3000"]


@pytest.mark.parametrize("blank", BLANKS, ids=["empty", "spaces", "tab", "ideographic"])
@pytest.mark.parametrize("method", ["industry", "industry_market", "industry_style"])
def test_a_blank_tag_is_no_industry(small, method, blank):
    def blanked(untagged):
        # A name with blanks around it is still that name.
        given = untagged.str.pad(4).fillna(blank)
        given.iloc[4] = np.nan  # NaN and blank tags side by side
        return given

    assert_as_untagged(small, method, blanked)


# Mended in the factor test, which read a NaN of float32 or a NaT as an
# industry: a missing tag of every kind numpy and pandas give is no industry
# here as there, to the bit.
MISSING_TAGS = [None, float("nan"), np.float32("nan"), np.float16("nan"), np.longdouble("nan"),
                np.datetime64("NaT"), np.timedelta64("NaT", "D"), pd.NaT, pd.NA]  # fmt: skip


@pytest.mark.parametrize("missing", MISSING_TAGS, ids=[repr(m) for m in MISSING_TAGS])
@pytest.mark.parametrize("method", ["industry", "industry_market", "industry_style"])
def test_a_missing_tag_of_any_kind_is_no_industry(small, method, missing):
    def missing_as(untagged):
        values = untagged.to_numpy(dtype=object)
        values[untagged.isna().to_numpy()] = [missing] * 3
        given = pd.Series(values, index=untagged.index, dtype=object)
        assert sum(v is missing for v in given) == 3
        return given

    assert_as_untagged(small, method, missing_as)
