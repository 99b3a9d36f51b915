"""Cross-sectional kernels: worked examples, differential checks against
pandas/numpy on random tables with NaN and +-inf, the industry kernels against
a fake market-data client, and the input tables left unchanged."""

import numpy as np
import pandas as pd
import pytest
import velmio

import ostrel.cross_sectional as cs

nan, inf = np.nan, np.inf


def row(*values):
    return pd.DataFrame([list(values)], dtype=float)


def random_table(seed, rows=40, cols=30, nan_share=0.15, inf_share=0.05, integers=False):
    """Dates x instruments with NaN and +-inf cells; integer values give ties."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 8, (rows, cols)).astype(float) if integers else rng.normal(size=(rows, cols))
    cells = rng.random((rows, cols))
    values[cells < nan_share] = nan
    values[(cells >= nan_share) & (cells < nan_share + inf_share / 2)] = inf
    values[(cells >= nan_share + inf_share / 2) & (cells < nan_share + inf_share)] = -inf
    values[rows // 2] = nan  # one date without any value
    index = pd.date_range("2024-01-01", periods=rows, freq="B")
    columns = [f"{i:06d}.XSHE" for i in range(cols)]
    return pd.DataFrame(values, index=index, columns=columns)


def assert_table(result, expected, exact=False):
    """Same dates, instruments and dtype; equal values, NaN and inf included."""
    pd.testing.assert_index_equal(result.index, expected.index)
    pd.testing.assert_index_equal(result.columns, expected.columns)
    assert result.dtypes.unique().tolist() == expected.dtypes.unique().tolist()
    np.testing.assert_allclose(
        result.to_numpy(), expected.to_numpy(), rtol=0 if exact else 1e-12, atol=0 if exact else 1e-12
    )


# ---------------------------------------------------------------- worked examples


@pytest.mark.parametrize(
    "kernel, values, expected",
    [
        (lambda d: cs.rank(d, method="average", ascending=True), [3, 1, nan, 2], [1, 1 / 3, nan, 2 / 3]),
        (lambda d: cs.rank(d, method="average", ascending=False), [3, 1, nan, 2], [1 / 3, 1, nan, 2 / 3]),
        (lambda d: cs.rank(d, method="average"), [1, 1, 2], [0.5, 0.5, 1]),
        (lambda d: cs.rank(d, method="min"), [1, 1, 2], [1 / 3, 1 / 3, 1]),
        (lambda d: cs.rank(d, method="max"), [1, 1, 2], [2 / 3, 2 / 3, 1]),
        (lambda d: cs.rank(d, method="first"), [1, 1, 2], [1 / 3, 2 / 3, 1]),
        (lambda d: cs.rank(d, method="dense"), [1, 1, 2], [0.5, 0.5, 1]),
        (lambda d: cs.rank(d), [inf, -inf, 0, nan], [1, 1 / 3, 2 / 3, nan]),
        (lambda d: cs.scale(d), [1, -3, nan], [0.25, -0.75, nan]),
        (lambda d: cs.scale(d, to=2), [1, -3, nan], [0.5, -1.5, nan]),
        (lambda d: cs.scale(d), [0, 0, 0], [nan, nan, nan]),
        (lambda d: cs.scale(d), [1, inf, -3], [0.25, inf, -0.75]),
        (cs.demean, [1, 2, nan, 3], [-1, 0, nan, 1]),
        (cs.demean, [1, -inf, 3], [-1, -inf, 1]),
        (cs.zscore, [1, 2, 3], [-1, 0, 1]),
        (cs.zscore, [1, inf, 2, 3], [-1, inf, 0, 1]),
        (cs.zscore, [5, nan], [nan, nan]),
        (cs.zscore, [2, 2, 2], [nan, nan, nan]),
        (cs.zscore, [0.1, 0.1, 0.1], [nan, nan, nan]),  # no rounding residue
        (cs.demean, [0.1, 0.1, 0.1], [0, 0, 0]),
        (lambda d: cs.quantile(d), [10, 20, 30, 40, 50, nan], [1, 2, 3, 4, 5, nan]),
        (lambda d: cs.quantile(d, ascending=False), [10, 20, 30, 40, 50, nan], [5, 4, 3, 2, 1, nan]),
        (lambda d: cs.quantile(d, bins=2), [1, 2, 3, 4], [1, 1, 2, 2]),
        (lambda d: cs.quantile(d, bins=1), [3, 3, nan, 1], [1, 1, nan, 1]),
        (lambda d: cs.quantile(d, bins=4), [1, 2, 3, 4, 5], [1, 1, 2, 3, 4]),
        (lambda d: cs.quantile(d, bins=2), [1, 2, inf, 3, 4, -inf], [1, 1, nan, 2, 2, nan]),
        (lambda d: cs.top(d, threshold=2), [5, 3, nan, 9, 1], [1, 0, 0, 1, 0]),
        (lambda d: cs.bottom(d, threshold=2), [5, 3, nan, 9, 1], [0, 1, 0, 0, 1]),
        (lambda d: cs.top(d, threshold=50, pct=True), [5, 3, nan, 9, 1], [1, 0, 0, 1, 0]),
        (lambda d: cs.bottom(d, threshold=50, pct=True), [5, 3, nan, 9, 1], [0, 1, 0, 0, 1]),
        (lambda d: cs.bottom(d, threshold=1), [1, 1, 2], [1, 0, 0]),
        (lambda d: cs.top(d, threshold=1), [inf, 9, nan], [1, 0, 0]),
        (lambda d: cs.top(d, threshold=0), [1, 2, 3], [0, 0, 0]),
        (lambda d: cs.top(d, threshold=-1), [1, 2, 3], [0, 0, 0]),
        (lambda d: cs.top(d, threshold=2.5), [1, 2, 3], [0, 1, 1]),
        (lambda d: cs.top(d, threshold=3), [1, nan, 2, 3], [1, 0, 1, 1]),
        (lambda d: cs.bottom(d, threshold=100, pct=True), [1, nan, 2, 3], [1, 0, 1, 1]),
    ],
)
def test_worked_examples(kernel, values, expected):
    result = kernel(row(*values))
    np.testing.assert_allclose(result.to_numpy()[0], expected, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("kernel", [cs.top, cs.bottom])
def test_flags_are_the_integers_one_and_zero(kernel):
    result = kernel(random_table(1), threshold=5)
    assert (result.dtypes == np.int64).all()
    assert set(np.unique(result.to_numpy())) <= {0, 1}


@pytest.mark.parametrize(
    "kernel",
    [cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile, cs.top, cs.bottom],
)
def test_a_date_without_values_gives_its_own_row_only(kernel):
    table = pd.DataFrame([[nan, nan, nan], [1.0, 3.0, 2.0]])
    result = kernel(table)
    empty = 0 if kernel in (cs.top, cs.bottom) else nan
    np.testing.assert_array_equal(result.to_numpy()[0], [empty] * 3)
    np.testing.assert_array_equal(result.iloc[[1]].to_numpy(), kernel(table.iloc[[1]]).to_numpy())


# ---------------------------------------------------------------- differential checks

TABLES = [random_table(seed) for seed in range(3)] + [random_table(7, integers=True)]


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_equals_pandas(table, method, ascending):
    expected = table.rank(axis=1, pct=True, method=method, ascending=ascending)
    assert_table(cs.rank(table, method=method, ascending=ascending), expected, exact=True)


def test_rank_passes_other_keywords_to_pandas():
    table = TABLES[0]
    expected = table.rank(axis=1, pct=True, na_option="top")
    assert_table(cs.rank(table, na_option="top"), expected, exact=True)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'axis'"):
        cs.rank(table, axis=0)


def finite(table):
    return table.where(np.isfinite(table))


# Statistics over finite values, applied to every cell (inf cells included).
MOMENTS = {
    "scale": (lambda d: cs.scale(d, to=3), lambda d: d.div(finite(d).abs().sum(axis=1), axis=0) * 3),
    "demean": (cs.demean, lambda d: d.sub(finite(d).mean(axis=1), axis=0)),
    "zscore": (
        cs.zscore,
        lambda d: d.sub(finite(d).mean(axis=1), axis=0).div(finite(d).std(axis=1), axis=0),
    ),
}


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("name", MOMENTS)
def test_moments_equal_pandas_on_finite_values(table, name):
    ours, reference = MOMENTS[name]
    assert_table(ours(table), reference(table))


# ---------------------------------------------------------------- moments at any scale

# Scaled values and z-scores do not depend on the values' scale (a negative
# one turns their sign), and a demeaned value moves with it: how each
# kernel's answer moves when the table is multiplied by s.
UNITS = {"scale": np.sign, "demean": lambda s: s, "zscore": np.sign}


@pytest.mark.parametrize("name", MOMENTS)
@pytest.mark.parametrize("power", [-1000, -560, -300, 300, 560, 1000])
def test_moments_move_with_a_power_of_two_to_the_bit(name, power):
    # Squares of values near 2^560 pass the largest double, near 2^-560 they
    # underflow; a power of two is exact, so every scale gives the same bits,
    # and a table that needs no scaling keeps those it has.
    ours, reference = MOMENTS[name]
    table = TABLES[0]
    assert_table(ours(table * 2.0**power), ours(table) * UNITS[name](2.0**power), exact=True)
    assert_table(ours(table), reference(table))


@pytest.mark.parametrize("name", MOMENTS)
@pytest.mark.parametrize("factor", [1e160, 1e-165, 1e300, -1e-300])
def test_moments_of_tables_far_from_one(name, factor):
    # Such values round anew; brought back into range by a power of two they
    # give the very same answer.
    ours, _ = MOMENTS[name]
    table = TABLES[1] * factor
    power = 2.0 ** (-np.frexp(factor)[1])
    assert_table(ours(table), ours(table * power) * UNITS[name](1 / power), exact=True)
    assert_table(ours(table), ours(TABLES[1]) * UNITS[name](factor))


@pytest.mark.parametrize("name", MOMENTS)
@pytest.mark.parametrize(
    "values",
    [
        [1.7e308, 1.7e308, -1.6e308],  # |x| sums past the largest double
        [1e308, -1e308, 5e307, nan, inf],  # so do the offsets of the mean
        [1.7e308] * 3 + [1.6e308],  # the mean of the offsets does not
    ],
)
def test_moments_of_rows_whose_sums_pass_the_largest_double(name, values):
    ours, _ = MOMENTS[name]
    power = 2.0**-8
    assert_table(ours(row(*values)), ours(row(*values) * power) * UNITS[name](1 / power), exact=True)


@pytest.mark.parametrize(
    "kernel, values, expected",
    [
        (cs.scale, [1.7e308, 1.7e308, -1.6e308], [0.34, 0.34, -0.32]),
        (cs.demean, [1.7e308, 1.7e308, -1.6e308], [1.1e308, 1.1e308, -inf]),  # -2.2e308 is past the largest
        (cs.zscore, [1e308, -1e308, 0, nan], [1, -1, 0, nan]),
        (cs.zscore, [2.0**-1060, 3 * 2.0**-1060, -2 * 2.0**-1060], (np.array([1, 3, -2]) - 2 / 3) / np.std([1, 3, -2], ddof=1)),
        (cs.scale, [2.0**-1060, 3 * 2.0**-1060, -2 * 2.0**-1060], [1 / 6, 0.5, -1 / 3]),
    ],
)
def test_moments_at_the_ends_of_the_range(kernel, values, expected):
    np.testing.assert_allclose(kernel(row(*values)).to_numpy()[0], expected, rtol=1e-15)


def qcut_rows(table, bins, ascending):
    """pandas.qcut on each date's finite values; a date qcut refuses is NaN."""
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    out = pd.DataFrame(nan, index=table.index, columns=table.columns)
    for date, values in finite(table).iterrows():
        try:
            out.loc[date] = pd.qcut(values, bins, labels=labels).astype(float)
        except ValueError:
            pass
    return out


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("bins, ascending", [(1, True), (3, True), (5, False), (10, True)])
def test_quantile_equals_qcut_on_finite_values(table, bins, ascending):
    expected = qcut_rows(table, bins, ascending)
    assert_table(cs.quantile(table, bins=bins, ascending=ascending), expected, exact=True)


def test_quantile_gives_nan_rows_where_qcut_refuses_the_date():
    # A factor with look-back reaches the kernel with its first dates empty
    # (QUANTILE(MA(close, 5)) always does), and tied values can leave too few
    # distinct edges: those dates get NaN, the others their groups.
    table = pd.DataFrame(
        [[nan] * 5, [nan] * 5, [1, 1, 1, 2, 3], [7, nan, nan, nan, nan], [10, 20, 30, 40, 50]], dtype=float
    )
    result = cs.quantile(table)
    assert result.iloc[:4].isna().all().all()
    assert result.iloc[4].tolist() == [1, 2, 3, 4, 5]
    with pytest.raises(ValueError, match="Bin edges must be unique"):
        pd.qcut(table.iloc[2], 5, labels=[1, 2, 3, 4, 5])


@pytest.mark.parametrize(
    "values, bins",
    [(np.arange(1.0, 61.0).reshape(3, 20) % 7, bins) for bins in (2, 3, 4, 6, 7, 9, 19)]
    + [(np.vstack([np.arange(50.0), 3 * np.arange(50.0) + 100]), bins) for bins in (7, 10, 25, 49)],
)
def test_quantile_edges_fall_on_values_exactly(values, bins):
    # Edges that land on a value decide which group it joins.  49 * (1 / 49)
    # is 0.9999999999999999: unless the level is nudged up as pandas does, the
    # edge falls a hair below the value 1 and sends it to the second group.
    table = pd.DataFrame(values)
    assert_table(cs.quantile(table, bins=bins), qcut_rows(table, bins, True), exact=True)


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize(
    "kernel, ascending", [(cs.top, False), (cs.bottom, True)], ids=["top", "bottom"]
)
@pytest.mark.parametrize("threshold, pct", [(3, False), (2.5, False), (30, True), (50, True)])
def test_flags_equal_pandas_first_rank(table, kernel, ascending, threshold, pct):
    ranks = table.rank(axis=1, method="first", ascending=ascending, pct=pct)
    limit = threshold / 100.0 if pct else threshold
    expected = (ranks <= limit).astype(np.int64)
    assert_table(kernel(table, threshold=threshold, pct=pct), expected, exact=True)


def lstsq_residuals(y, *xs, add_const=True):
    """np.linalg.lstsq per date over the instruments where y and every x are finite."""
    out = np.full(y.shape, nan)
    for i in range(y.shape[0]):
        rows = [y.to_numpy()[i]] + [x.to_numpy()[i] for x in xs]
        mask = np.logical_and.reduce([np.isfinite(r) for r in rows])
        columns = [x[mask] for x in rows[1:]] + ([np.ones(mask.sum())] if add_const else [])
        design = np.column_stack(columns)
        coef = np.linalg.lstsq(design, rows[0][mask])[0]
        out[i, mask] = rows[0][mask] - design @ coef
    return pd.DataFrame(out, index=y.index, columns=y.columns)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("n_x, add_const", [(0, True), (1, True), (1, False), (3, True)])
def test_regression_equals_least_squares(seed, n_x, add_const):
    y = random_table(seed)
    xs = [random_table(100 + 10 * seed + j) for j in range(n_x)]
    result = cs.regression(y, *xs, add_const=add_const)
    assert_table(result, lstsq_residuals(y, *xs, add_const=add_const))


@pytest.mark.parametrize(
    "y, x, add_const, expected",
    [
        ([1, 3, 2], [1, 2, 3], True, [-0.5, 1, -0.5]),
        ([1, 3, 2], [1, 2, 3], False, [1 / 14, 8 / 7, -11 / 14]),
        ([1, 3, nan, 2, 9], [1, 2, 5, 3, inf], True, [-0.5, 1, nan, -0.5, nan]),
        ([4, nan], [2, 1], True, [0, nan]),  # one usable instrument
        ([nan, 1], [2, nan], True, [nan, nan]),  # none
    ],
)
def test_regression_worked_examples(y, x, add_const, expected):
    result = cs.regression(row(*y), row(*x), add_const=add_const)
    np.testing.assert_allclose(result.to_numpy()[0], expected, atol=1e-12)


def test_regression_with_collinear_regressors_is_the_fit_on_either():
    y, x = random_table(1, nan_share=0, inf_share=0), random_table(2, nan_share=0, inf_share=0)
    assert_table(cs.regression(y, x, 2 * x), cs.regression(y, x))


def test_regression_keeps_the_intercept_of_a_regressor_with_a_large_level():
    # A market value near 1e10: x'x has eigenvalues near 3e22 and 3, a ratio
    # below the pseudo-inverse's 1e-15 cut, so pinv(x'x) x'y fits no constant
    # (its intercept is 5e-20 instead of 2.7) and the residuals keep a mean.
    rng = np.random.default_rng(5)
    cap = pd.DataFrame(1e10 + 1e9 * rng.normal(size=(4, 300)))
    y = pd.DataFrame(3.0 + 2e-10 * cap.to_numpy() + rng.normal(size=(4, 300)))
    result = cs.regression(y, cap)
    assert_table(result, lstsq_residuals(y, cap), exact=False)
    np.testing.assert_allclose(result.mean(axis=1), 0, atol=1e-9)


def clean_table(seed, **kwargs):
    return random_table(seed, nan_share=0.1, inf_share=0, **kwargs)


# A regressor changed in scale or level, and a regressor near 1 that spans
# the same space beside the constant, which np.linalg.lstsq fits as it should.
# A change rounds each value: the residuals are those on the values it gives,
# which x + 1e8 less 1e8 (exact) spans exactly, and a quotient by the factor
# to the last bit or so.
REGRESSOR_CHANGES = {
    "x * 1e12": (lambda x: x * 1e12, lambda changed: changed / 1e12),
    "x * 1e-20": (lambda x: x * 1e-20, lambda changed: changed / 1e-20),
    "x * 1e300": (lambda x: x * 1e300, lambda changed: changed / 1e300),
    "x * -2**-1000": (lambda x: x * -(2.0**-1000), lambda changed: changed / -(2.0**-1000)),
    "x + 1e8": (lambda x: x + 1e8, lambda changed: changed - 1e8),
    "x * 1e12 + 1e20": (lambda x: x * 1e12 + 1e20, lambda changed: (changed - 1e20) / 1e12),
}


@pytest.mark.parametrize("change", REGRESSOR_CHANGES)
def test_regression_residuals_do_not_depend_on_a_regressors_scale_or_level(change):
    # Left unequilibrated, the dependence cut compared the constant column
    # with a regressor near 1e12 (and dropped the intercept), a regressor near
    # 1e8 with the constant (and dropped the regressor), and one near 1e-20
    # with the constant (and dropped it too).
    y, x = clean_table(1), clean_table(2)
    changed, same_span = REGRESSOR_CHANGES[change]
    x_changed = changed(x)
    expected = lstsq_residuals(y, same_span(x_changed))
    assert_table(cs.regression(y, x_changed), expected)


@pytest.mark.parametrize("power", [-1000, -60, 60, 1000])
@pytest.mark.parametrize("add_const", [True, False])
def test_regression_on_a_regressor_times_a_power_of_two_is_the_same_to_the_bit(power, add_const):
    y, x, z = clean_table(3), clean_table(4), clean_table(5)
    assert_table(cs.regression(y, x * 2.0**power, z, add_const=add_const),
                 cs.regression(y, x, z, add_const=add_const), exact=True)  # fmt: skip


def test_regression_without_a_constant_on_regressors_of_far_apart_scales():
    y, x, z = clean_table(6), clean_table(7), clean_table(8)
    expected = lstsq_residuals(y, x, z, add_const=False)
    assert_table(cs.regression(y, x * 1e15, z * 1e-15, add_const=False), expected, exact=False)


@pytest.mark.parametrize(
    "regressors",
    [
        lambda x: ([x, x * 3 + 7], x),  # the second is the first and the constant
        lambda x: ([x * 1e12, x * 3e12 + 7e12], x),
        lambda x: ([x + 1e8, (x + 1e8) * 2.0**40], x + 1e8 - 1e8),
        lambda x: ([x * 2.0**-1000, x * 2.0**40], x),
        lambda x: ([x, x * 0 + 5], x),  # a constant regressor beside the constant
    ],
)
def test_regression_on_collinear_regressors_at_any_scale_is_the_fit_on_one(regressors):
    # Dependent columns are left out, as the pseudo-inverse leaves them: the
    # residuals are those on the space the others span.
    y, x = clean_table(9), clean_table(10)
    columns, spanning = regressors(x)
    assert_table(cs.regression(y, *columns), lstsq_residuals(y, spanning))


def test_regression_refuses_tables_of_another_shape():
    with pytest.raises(ValueError, match="shape"):
        cs.regression(random_table(1), random_table(2, cols=29))


def test_regression_result_has_the_labels_of_y():
    y = random_table(1)
    x = pd.DataFrame(random_table(2).to_numpy())  # matched by position, not label
    result = cs.regression(y, x)
    pd.testing.assert_index_equal(result.index, y.index)
    pd.testing.assert_index_equal(result.columns, y.columns)


# ---------------------------------------------------------------- industry kernels


@pytest.fixture
def classification(monkeypatch):
    """A fake market-data client: install(rows) answers get_instrument_industry
    with those (code, industry) rows, in that order; returns the list of calls."""

    def install(rows):
        calls = []

        def get_instrument_industry(order_book_ids, source="citics_2019", date=None):
            calls.append((order_book_ids, source, date))
            codes = [code for code, _ in rows]
            names = [name for _, name in rows]
            return pd.DataFrame(
                {"first_industry_code": range(len(rows)), "first_industry_name": names},
                index=pd.Index(codes, name="order_book_id"),
            )

        monkeypatch.setattr(velmio, "get_instrument_industry", get_instrument_industry, raising=False)
        return calls

    return install


DATES = pd.date_range("2024-03-01", periods=3, freq="B")
CODES = ["A", "B", "C", "D", "E"]
SMALL = pd.DataFrame(
    [[1.0, 3.0, 10.0, nan, 8.0], [2.0, nan, 20.0, 40.0, inf], [nan, nan, 30.0, 50.0, 8.0]],
    index=DATES,
    columns=CODES,
)
BANKS_AND_MINES = [("A", "银行"), ("B", "银行"), ("C", "煤炭"), ("D", "煤炭"), ("E", "银行")]


def test_industry_kernels_ask_the_client_once_with_codes_source_and_last_date(classification):
    calls = classification(BANKS_AND_MINES)
    cs.industry_neutralize(SMALL)
    cs.fillna(SMALL, "sws")
    assert calls == [(CODES, "citics_2019", DATES[-1]), (CODES, "sws", DATES[-1])]
    assert type(calls[0][0]) is list


def test_industry_neutralize(classification):
    classification(BANKS_AND_MINES)
    expected = pd.DataFrame(
        [[-3.0, -1.0, 0.0, nan, 4.0], [0.0, nan, -10.0, 10.0, nan], [nan, nan, -10.0, 10.0, 0.0]],
        index=DATES,
        columns=CODES,
    )
    assert_table(cs.industry_neutralize(SMALL), expected)


def test_industry_fill(classification):
    classification(BANKS_AND_MINES)
    expected = pd.DataFrame(
        [[1.0, 3.0, 10.0, 10.0, 8.0], [2.0, 2.0, 20.0, 40.0, 2.0], [8.0, 8.0, 30.0, 50.0, 8.0]],
        index=DATES,
        columns=CODES,
    )
    assert_table(cs.fillna(SMALL), expected)


def test_industry_rows_are_matched_by_code(classification):
    # The client's rows come back reordered, one stock missing, one extra:
    # each stock still gets its own industry, and the missing one none.
    classification([("X", "钢铁"), ("E", "银行"), ("D", "煤炭"), ("C", "煤炭"), ("A", "银行")])
    neutral = cs.industry_neutralize(SMALL)
    filled = cs.fillna(SMALL)
    np.testing.assert_allclose(neutral["A"], [-3.5, 0.0, nan])  # banks: A and E
    np.testing.assert_allclose(neutral["B"], SMALL["B"])  # no industry: kept
    np.testing.assert_allclose(neutral["C"], [0.0, -10.0, -10.0])
    np.testing.assert_allclose(filled["B"], SMALL["B"])  # no industry: not filled
    np.testing.assert_allclose(filled["E"], [8.0, 2.0, 8.0])


def test_stocks_without_an_industry_name_form_no_group(classification):
    classification([("A", "银行"), ("B", None), ("C", nan), ("D", "煤炭"), ("E", "银行")])
    neutral = cs.industry_neutralize(SMALL)
    np.testing.assert_allclose(neutral[["B", "C"]], SMALL[["B", "C"]])
    np.testing.assert_allclose(neutral["D"], [nan, 0.0, 0.0])


@pytest.mark.parametrize("seed", range(3))
def test_industry_kernels_equal_a_pandas_groupby(classification, seed):
    table = random_table(seed)
    rng = np.random.default_rng(seed)
    industry = pd.Series(rng.choice(["银行", "煤炭", "医药", None], size=table.shape[1]), index=table.columns)
    classification(list(industry.items())[::-1])
    clean = finite(table)
    grouped = pd.DataFrame(
        np.broadcast_to(industry.notna().to_numpy(), table.shape), index=table.index, columns=table.columns
    )
    means = clean.T.groupby(industry).transform("mean").T
    neutral = clean.sub(means).where(grouped, clean)
    filled = clean.fillna(means.fillna(0.0).where(grouped))
    assert_table(cs.industry_neutralize(table), neutral)
    assert_table(cs.fillna(table), filled)


def test_one_stock_industries_and_an_all_missing_table(classification):
    classification([(c, c) for c in CODES])  # every stock its own industry
    neutral, filled = cs.industry_neutralize(SMALL), cs.fillna(SMALL)
    np.testing.assert_array_equal(neutral.isna(), ~np.isfinite(SMALL))
    assert (neutral.fillna(0.0) == 0.0).all().all()
    np.testing.assert_array_equal(filled.where(~np.isfinite(SMALL)).fillna(0.0), 0.0)
    missing = SMALL * nan
    assert cs.industry_neutralize(missing).isna().all().all()
    assert (cs.fillna(missing) == 0.0).all().all()


def test_an_empty_table_fails_before_asking_the_client(classification):
    calls = classification(BANKS_AND_MINES)
    with pytest.raises(IndexError):
        cs.industry_neutralize(SMALL.iloc[:0])
    assert calls == []


@pytest.mark.parametrize(
    "answer, error", [(None, TypeError), (pd.DataFrame({"name": [1]}), KeyError)]
)
def test_client_answers_without_names_fail_unchanged(monkeypatch, answer, error):
    monkeypatch.setattr(velmio, "get_instrument_industry", lambda *a, **k: answer, raising=False)
    with pytest.raises(error):
        cs.fillna(SMALL)


# ---------------------------------------------------------------- inputs and outputs

KERNELS = {
    "rank": cs.rank,
    "scale": cs.scale,
    "demean": cs.demean,
    "zscore": cs.zscore,
    "quantile": cs.quantile,
    "top": cs.top,
    "bottom": cs.bottom,
    "industry_neutralize": cs.industry_neutralize,
    "fillna": cs.fillna,
    "regression": lambda d: cs.regression(d, d * 2 + 1, d**2),
}


@pytest.mark.parametrize("name", KERNELS)
def test_input_is_unchanged_and_output_is_new(classification, name):
    classification([(c, "银行" if i % 2 else "煤炭") for i, c in enumerate(TABLES[0].columns)])
    table = TABLES[0]
    before = table.copy(deep=True)
    result = KERNELS[name](table)
    pd.testing.assert_frame_equal(table, before)
    assert not np.shares_memory(result.to_numpy(), table.to_numpy())
    pd.testing.assert_index_equal(result.index, table.index)
    pd.testing.assert_index_equal(result.columns, table.columns)


@pytest.mark.parametrize("name", KERNELS)
def test_kernels_read_views_and_layouts_they_did_not_make(classification, name):
    # A row-major block, a read-only strided view and an integer table all
    # give what a fresh float table gives.
    classification([(c, "银行" if i % 3 else "煤炭") for i, c in enumerate(TABLES[1].columns)])
    table = TABLES[1]
    kernel = KERNELS[name]
    expected = kernel(table.copy())
    row_major = pd.DataFrame(np.ascontiguousarray(table.to_numpy()), index=table.index, columns=table.columns)
    wide = np.zeros((table.shape[0], 2 * table.shape[1]))
    wide[:, 1::2] = table.to_numpy()
    wide.setflags(write=False)
    strided = pd.DataFrame(wide[:, 1::2], index=table.index, columns=table.columns, copy=False)
    assert strided.to_numpy().strides[1] == 16
    for variant in (row_major, strided):
        pd.testing.assert_frame_equal(kernel(variant), expected)
    integers = TABLES[3].fillna(0).replace([inf, -inf], 0).astype(np.int64)
    pd.testing.assert_frame_equal(kernel(integers), kernel(integers.astype(float)))


def test_a_large_table_shared_out_to_threads_gives_the_same_numbers():
    # Large enough to be split into blocks of dates across several threads.
    table = random_table(11, rows=601, cols=1500)
    for method in ("average", "first"):
        expected = table.rank(axis=1, pct=True, method=method)
        assert_table(cs.rank(table, method=method), expected, exact=True)
    assert_table(cs.demean(table), MOMENTS["demean"][1](table))
    assert_table(cs.quantile(table, bins=7), qcut_rows(table, 7, True), exact=True)
    x = random_table(12, rows=601, cols=1500)
    pieces = [cs.regression(table.iloc[i : i + 100], x.iloc[i : i + 100]) for i in range(0, 601, 100)]
    assert_table(cs.regression(table, x), pd.concat(pieces))
