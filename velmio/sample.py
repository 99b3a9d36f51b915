"""The sample market: a deterministic synthetic stock market.

Everything follows from the seed. The model, day by day:

- returns are a market, a sector and an idiosyncratic part with fat tails
  (Student t), the market's volatility wandering in regimes;
- prices move on a 0.01 tick within daily limits of ±10% (±5% while ST,
  +44% on the listing day); a move beyond the limit carries to the next
  day, which gives one-price limit runs after a listing or a long suspension;
- suspensions leave gaps in the bars; cash dividends and bonus shares change
  the raw price on their ex-dates and the cumulative adjustment factor;
- stocks list and delist inside the range, ST periods precede delistings, one
  stock is not listed yet, a few stocks change industry;
- a quarterly fundamentals model (revenue, margins, balance sheet) feeds the
  report-based fields, published point-in-time on announcement dates, and the
  daily valuation fields;
- the planted effect: after each announcement, a stock drifts in proportion
  to its year-on-year revenue growth (`inc_revenue`), so that field predicts
  the next month's returns with a rank IC of about 0.04;
- indexes 000300.XSHG (the largest stocks) and 000905.XSHG (the next ones),
  rebalanced twice a year, with bars from their members;
- the ten style exposures, with a few dates missing.
"""

import numpy as np
import pandas as pd

from . import _industries
from ._writer import check_target, write_store
from .importer import FIRST_DAY, outside_readable, unreadable
from .schema import STYLE_FACTORS

DEFAULTS = {"stocks": 800, "start": "2015-01-01", "end": "2024-12-31", "seed": 20240101}

# The sizes the builder takes. The market is built in memory, about 1 KB per
# stock and trading date (the default, 800 stocks over ten years, peaks near
# 2.3 GB; 4000 stocks over ten years near 9.6 GB, 20,000 over seven months
# near 3.5 GB), so a size is refused before anything is built rather than
# ending in a MemoryError part way.
MIN_STOCKS = 10
MAX_STOCKS = 20_000
MIN_DATES = 120
MAX_STOCK_DAYS = 10_000_000

INDEX_300 = "000300.XSHG"
INDEX_500 = "000905.XSHG"

# Daily drift per unit of standardised revenue growth (the planted effect).
GROWTH_DRIFT = 2.6e-4

DAILY_FIELDS = ("market_cap", "a_share_market_val", "pe_ratio", "pb_ratio", "ps_ratio")
REPORT_FIELDS = (
    "revenue",
    "operating_revenue",
    "cost_of_goods_sold",
    "gross_profit",
    "profit_before_tax",
    "income_tax",
    "net_profit",
    "net_profit_parent_company",
    "cash_flow_from_operating_activities",
    "total_assets",
    "current_assets",
    "cash",
    "total_liabilities",
    "current_liabilities",
    "total_equity",
    "equity_parent_company",
    "earnings_per_share",
    "basic_earnings_per_share",
    "book_value_per_share",
    "operating_revenue_per_share",
    "return_on_equity",
    "return_on_asset",
    "gross_profit_margin",
    "net_profit_margin",
    "debt_to_asset_ratio",
    "current_ratio",
    "inc_revenue",
    "inc_operating_revenue",
    "inc_net_profit",
)
# `capital` (total shares) is stored when it changes: at the start of the
# data and on each bonus-share ex-date.
STORED_FIELDS = ("capital",) + DAILY_FIELDS + REPORT_FIELDS

# Chinese New Year's day, for the holiday calendar.
_NEW_YEAR = {
    2005: "02-09",
    2006: "01-29",
    2007: "02-18",
    2008: "02-07",
    2009: "01-26",
    2010: "02-14",
    2011: "02-03",
    2012: "01-23",
    2013: "02-10",
    2014: "01-31",
    2015: "02-19",
    2016: "02-08",
    2017: "01-28",
    2018: "02-16",
    2019: "02-05",
    2020: "01-25",
    2021: "02-12",
    2022: "02-01",
    2023: "01-22",
    2024: "02-10",
    2025: "01-29",
    2026: "02-17",
    2027: "02-06",
    2028: "01-26",
    2029: "02-13",
    2030: "02-03",
}

_NAME_HEADS = "华中金海新国天恒宏永安广鑫嘉信合瑞泰盛兴光联汇富宝隆德通力凯鼎博远达昌航浙粤川湘"
_NAME_MIDS = "东南西北元和丰源科创银星宇顺成润"


def trading_calendar(start, end):
    """Weekdays from start to end, less the exchange holidays (approximated)."""
    days = np.arange(np.datetime64(start, "D"), np.datetime64(end, "D") + 1)
    weekday = (days.astype(np.int64) + 3) % 7  # 1970-01-01 was a Thursday
    closed = set()
    for year in range(days[0].astype(object).year, days[-1].astype(object).year + 1):
        ny = np.datetime64(f"{year}-{_NEW_YEAR.get(year, '02-01')}", "D")
        closed.update(ny + np.arange(-1, 6))
        closed.add(np.datetime64(f"{year}-01-01", "D"))
        closed.add(np.datetime64(f"{year}-04-05", "D"))
        closed.update(np.datetime64(f"{year}-05-01", "D") + np.arange(3))
        closed.update(np.datetime64(f"{year}-10-01", "D") + np.arange(7))
    keep = (weekday < 5) & ~np.isin(days, np.array(sorted(closed), dtype="datetime64[D]"))
    return days[keep]


def build(out, *, stocks=None, start=None, end=None, seed=None, unpublished_days=0):
    """Build the sample market and write it to the store file `out`.

    `unpublished_days` > 0 keeps that many trading dates at the end of the
    calendar without bars (their data not published yet).
    """
    stocks = DEFAULTS["stocks"] if stocks is None else int(stocks)
    start = DEFAULTS["start"] if start is None else _iso(start, "start")
    end = DEFAULTS["end"] if end is None else _iso(end, "end")
    seed = DEFAULTS["seed"] if seed is None else int(seed)
    # Before the market is generated, which takes a while.
    _check_range(start, end)
    # Resolved here, once: the market is written where `out` named when given.
    target = check_target(out)
    frames, calendar_end = generate(stocks, start, end, seed, unpublished_days)
    note = f"sample market: stocks={stocks} start={start} end={end} seed={seed}"
    return write_store(target, frames, calendar_end=calendar_end, note=note)


def _iso(value, name):
    from .validators import to_date

    return to_date(value, name).isoformat()


def _check_range(start, end):
    """Refuse a range whose store would hold days velmio cannot read back, as
    the import refuses them: the calendar's days from start to end, and the
    listing days before them (counted from `start`, which the first trading
    day may follow by a few days)."""
    for name, day in (("start", start), ("end", end)):
        if unreadable(np.datetime64(day, "D")):
            raise ValueError(f"{name} {outside_readable(day)}")
    first = _first_listing(np.datetime64(start, "D"))
    if unreadable(first):
        raise ValueError(
            f"start {start} is too early for the sample market, which lists stocks up to "
            f"{_LISTED_BEFORE} days before its start: {outside_readable(first)}; "
            f"the earliest start is {FIRST_DAY + _LISTED_BEFORE}"
        )


# The stocks listed before the range list from 1995 on, or from this many days
# before a range that starts earlier than 2006.
_LISTED_BEFORE = 4000


def _first_listing(first_day):
    """The day from which the stocks listed before a range whose first day is
    `first_day` list."""
    return min(np.datetime64("1995-01-01", "D"), first_day - _LISTED_BEFORE)


def generate(stocks, start, end, seed, unpublished_days=0):
    """The sample market's tables, as frames keyed by table name."""
    if stocks < MIN_STOCKS:
        raise ValueError(f"the sample market needs at least {MIN_STOCKS} stocks")
    if stocks > MAX_STOCKS:
        raise ValueError(f"the sample market takes at most {MAX_STOCKS:,} stocks, got {stocks:,}")
    if seed < 0:  # numpy's generators take no negative seed
        raise ValueError(f"the seed must be 0 or more, got {seed}")
    if np.datetime64(start, "D") > np.datetime64(end, "D"):
        raise ValueError(f"the start date {start} is after the end date {end}")
    cal = trading_calendar(start, end)
    if len(cal) < MIN_DATES:
        raise ValueError(f"the sample market needs at least {MIN_DATES} trading dates")
    if stocks * len(cal) > MAX_STOCK_DAYS:
        raise ValueError(
            f"the sample market takes at most {MAX_STOCK_DAYS:,} stock-days (stocks times "
            f"trading dates), got {stocks} stocks over {len(cal)} trading dates: take fewer "
            "stocks or a shorter range"
        )
    market = _Market(stocks, cal, seed)
    market.run()
    frames = market.frames()
    calendar_end = None
    if unpublished_days > 0:
        cutoff = cal[-1 - unpublished_days]
        for name in ("bars", "style_exposures"):
            table = frames[name]
            frames[name] = table[table["date"] <= cutoff]
        calendar_end = cal[-1].astype(object)
    return frames, calendar_end


class _Market:
    def __init__(self, n, cal, seed):
        self.n = n
        self.cal = cal
        self.T = len(cal)
        rng = np.random.default_rng(seed)
        (
            self.rng_static,
            self.rng_returns,
            self.rng_bars,
            self.rng_fund,
            self.rng_events,
        ) = rng.spawn(5)
        self._universe()
        self._events()
        self._fundamentals()

    # -- who trades when ---------------------------------------------------

    def _universe(self):
        n, T, rng = self.n, self.T, self.rng_static
        n_sh = n // 2
        codes = [f"{600000 + 3 * j:06d}.XSHG" for j in range(n_sh)]
        for j in range(n - n_sh):
            prefix = (0, 2000, 300000)[j % 3]
            codes.append(f"{prefix + 1 + 7 * (j // 3):06d}.XSHE")
        self.codes = codes

        n_sectors = len(_industries.SECTORS)
        weights = rng.uniform(0.5, 1.5, n_sectors)
        self.sector = rng.choice(n_sectors, size=n, p=weights / weights.sum())
        self.sub2 = rng.integers(0, len(_industries.SECOND_SUFFIXES), n)
        self.sub3 = rng.integers(0, len(_industries.THIRD_SUFFIXES), n)
        self.symbols = self._names(rng)

        # Listing: most stocks before the range, some inside it, the last
        # one not yet; a few delist inside the range.
        listed = np.full(n, -1, dtype=np.int64)  # calendar position; -1 before the range
        inside = rng.random(n) < 0.12
        inside[0] = True  # at least one listing inside the range
        inside[-1] = False
        lo, hi = min(20, T // 6), max(T - 60, T // 2)
        listed[inside] = rng.integers(lo, hi, inside.sum())
        # Listing dates of the stocks listed before the range: from 1995 (or
        # eleven years before an early range) to 200 days before it.
        base = _first_listing(self.cal[0])
        span = int((self.cal[0] - 200 - base).astype(int))
        self.listed_before = base + rng.integers(0, span, n)
        self.not_listed = n - 1
        listed[self.not_listed] = T  # never inside the calendar
        self.listed = listed

        delist = np.full(n, T, dtype=np.int64)  # calendar position of de_listed_date
        candidates = np.flatnonzero(~inside & (np.arange(n) != self.not_listed))
        k = max(1, int(round(0.03 * n)))
        chosen = rng.choice(candidates, size=k, replace=False)
        delist[chosen] = rng.integers(T // 3, T - 20, k)
        self.delist = delist

        # ST periods: every delisting stock for its last months, and a few others.
        st = np.zeros((T, n), dtype=bool)
        periods = []
        for i in chosen:
            s = max(0, delist[i] - int(rng.integers(60, 250)))
            periods.append((i, s, delist[i] - 1))
        others = rng.choice(
            np.setdiff1d(candidates, chosen), size=max(1, int(round(0.05 * n))), replace=False
        )
        for i in others:
            s = int(rng.integers(0, T - 40))
            e = min(T - 1, s + int(rng.integers(120, 500)))
            periods.append((i, s, e if e < T - 1 or rng.random() < 0.5 else None))
        for i, s, e in periods:
            st[s : (T if e is None else e + 1), i] = True
        self.st = st
        self.st_periods = periods

        # Suspensions: short spells for many, long ones for a few.
        susp = np.zeros((T, n), dtype=bool)
        years = T / 244
        for i in range(n):
            count = rng.poisson(0.35 * years) + (1 if i == 1 else 0)
            for _ in range(count):
                s = int(rng.integers(0, T))
                length = (
                    int(rng.geometric(0.25)) if rng.random() < 0.85 else int(rng.integers(20, 80))
                )
                susp[s : s + length, i] = True
        susp[0] = False  # every stock listed at the start has a first close
        self.susp = susp

        # Industry changes: a few stocks move to another sector on a date.
        k = max(1, int(round(0.015 * n)))
        movers = rng.choice(candidates, size=k, replace=False)
        self.moves = {}
        for i in movers:
            t = int(rng.integers(T // 4, 3 * T // 4))
            new = (self.sector[i] + int(rng.integers(1, n_sectors))) % n_sectors
            self.moves[int(i)] = (t, int(new))
        self.sector_at = np.tile(self.sector, (T, 1))
        for i, (t, new) in self.moves.items():
            self.sector_at[t:, i] = new

    def _names(self, rng):
        names, used = [], set()
        for i in range(self.n):
            word = _industries.SECTORS[self.sector[i]][4]
            for _ in range(100):
                name = rng.choice(list(_NAME_HEADS)) + rng.choice(list(_NAME_MIDS)) + word
                if name not in used:
                    break
            else:
                name = f"{name}{i}"
            used.add(name)
            names.append(name)
        return names

    def _alive(self, t):
        return (self.listed <= t) & (t < self.delist)

    # -- corporate actions ---------------------------------------------------

    def _events(self):
        """Scheduled (day, stock, bonus ratio, cash yield) actions."""
        rng, T, n = self.rng_events, self.T, self.n
        years = sorted({d.astype(object).year for d in self.cal})
        actions = []
        for year in years:
            in_year = np.flatnonzero(
                (self.cal >= np.datetime64(f"{year}-06-01"))
                & (self.cal <= np.datetime64(f"{year}-07-31"))
            )
            if len(in_year) == 0:
                continue
            payers = rng.random(n) < 0.6
            for i in np.flatnonzero(payers):
                t = int(rng.choice(in_year))
                ratio = 1.0
                if rng.random() < 0.1:
                    ratio = float(rng.choice([1.2, 1.3, 1.5, 2.0]))
                actions.append((t, int(i), ratio, float(rng.uniform(0.003, 0.03))))
        # One bonus-share issue without cash on a stock that trades throughout,
        # so the adjustment can be seen on its own.
        i = int(np.flatnonzero((self.listed < 0) & (self.delist == T))[0])
        actions.append((T // 2, i, 2.0, 0.0))
        self.susp[T // 2 - 1 : T // 2 + 1, i] = False
        self.actions = actions

    # -- fundamentals ----------------------------------------------------------

    def _fundamentals(self):
        rng, n = self.rng_fund, self.n
        first_year = self.cal[0].astype(object).year - 2
        last_year = self.cal[-1].astype(object).year
        q_end = []
        for year in range(first_year, last_year + 1):
            for month, day in ((3, 31), (6, 30), (9, 30), (12, 31)):
                q_end.append(np.datetime64(f"{year}-{month:02d}-{day:02d}", "D"))
        q_end = np.array(q_end)
        nq = len(q_end)
        qoy = np.arange(nq) % 4  # quarter of year, 0..3

        # Size at the start: market cap, price and shares.
        self.price0 = np.clip(np.exp(rng.normal(np.log(12.0), 0.6, n)), 2.0, 300.0)
        cap0 = np.exp(rng.normal(np.log(8e9), 1.0, n))
        ipo = self.listed >= 0
        self.price0[ipo] = rng.uniform(5.0, 30.0, ipo.sum())
        cap0[ipo] = np.exp(rng.normal(np.log(3e9), 0.7, ipo.sum()))
        self.capital0 = np.round(cap0 / self.price0 / 1e4) * 1e4
        self.float_frac = rng.uniform(0.3, 1.0, n)
        self.a_frac = np.where(rng.random(n) < 0.1, rng.uniform(0.6, 0.9, n), 1.0)

        # Revenue: log level with AR(1) year-on-year growth around a sector mean.
        sector_growth = rng.normal(0.08, 0.05, len(_industries.SECTORS))
        mu = sector_growth[self.sector] + rng.normal(0.0, 0.05, n)
        g = np.empty((nq, n))
        g[0] = mu + rng.normal(0, 0.15, n)
        for q in range(1, nq):
            g[q] = mu + 0.75 * (g[q - 1] - mu) + rng.normal(0, 0.10, n)
        season = np.array([0.85, 1.0, 1.0, 1.15])
        annual = cap0 / np.exp(rng.normal(np.log(2.5), 0.5, n))
        level = np.cumsum(
            np.log1p(np.clip(g, -0.8, None)) / 4 + rng.normal(0, 0.03, (nq, n)), axis=0
        )
        # The revenue of the quarter before the range matches the starting size.
        level += np.log(annual / 4) - level[7]
        rev_q = np.exp(level) * season[qoy][:, None]

        margin_mean = rng.normal(0.08, 0.06, n)
        margin = np.empty((nq, n))
        margin[0] = margin_mean
        for q in range(1, nq):
            margin[q] = margin_mean + 0.6 * (margin[q - 1] - margin_mean) + rng.normal(0, 0.02, n)
        np_q = rev_q * margin
        gross_q = rev_q * np.clip(margin + rng.uniform(0.1, 0.3, n), 0.02, 0.95)
        ocf_q = np_q * rng.uniform(0.5, 1.5, (nq, n)) + rev_q * rng.normal(0, 0.02, (nq, n))

        def ytd(x):
            out = np.empty_like(x)
            for q in range(nq):
                j = qoy[q]
                out[q] = x[max(0, q - j) : q + 1].sum(axis=0)
            return out

        def ttm(x):
            c = np.cumsum(x, axis=0)
            out = c.copy()
            out[4:] = c[4:] - c[:-4]
            out[:3] = np.nan
            return out

        rev_ytd, np_ytd = ytd(rev_q), ytd(np_q)
        turnover = rng.uniform(0.3, 1.5, n)
        lev = np.clip(
            rng.uniform(0.2, 0.75, n) + np.where(self.sector == 24, 0.15, 0.0), 0.05, 0.93
        )
        rev_ttm = ttm(rev_q)
        assets = (
            np.where(np.isnan(rev_ttm), annual, rev_ttm)
            / turnover
            * np.exp(rng.normal(0, 0.03, (nq, n)))
        )
        lev_q = np.clip(lev + rng.normal(0, 0.02, (nq, n)), 0.02, 0.95)
        liabilities = assets * lev_q
        equity = assets - liabilities
        current_assets = assets * rng.uniform(0.3, 0.7, n)
        current_liab = liabilities * rng.uniform(0.5, 0.9, n)

        def yoy(x):
            out = np.full_like(x, np.nan)
            out[4:] = (x[4:] / x[:-4] - 1.0) * 100.0
            return out

        parent = rng.uniform(0.85, 1.0, n)
        self.quarters = q_end
        self.report = {
            "revenue": rev_ytd,
            "operating_revenue": rev_ytd * 0.98,
            "cost_of_goods_sold": ytd(rev_q - gross_q),
            "gross_profit": ytd(gross_q),
            "profit_before_tax": np_ytd / 0.8,
            "income_tax": np_ytd / 0.8 * 0.2,
            "net_profit": np_ytd,
            "net_profit_parent_company": np_ytd * parent,
            "cash_flow_from_operating_activities": ytd(ocf_q),
            "total_assets": assets,
            "current_assets": current_assets,
            "cash": current_assets * 0.3,
            "total_liabilities": liabilities,
            "current_liabilities": current_liab,
            "total_equity": equity,
            "equity_parent_company": equity * parent,
            "return_on_equity": np_ytd * parent / (equity * parent) * 100.0,
            "return_on_asset": np_ytd / assets * 100.0,
            "gross_profit_margin": ytd(gross_q) / rev_ytd * 100.0,
            "net_profit_margin": np_ytd / rev_ytd * 100.0,
            "debt_to_asset_ratio": lev_q * 100.0,
            "current_ratio": current_assets / current_liab,
            "inc_revenue": yoy(rev_ytd),
            "inc_operating_revenue": yoy(rev_ytd * 0.98),
            "inc_net_profit": np.where(np.abs(np_ytd) > 0, yoy(np_ytd), np.nan),
        }
        self.ttm_np = ttm(np_q) * parent
        self.ttm_rev = rev_ttm

        # Announcement dates: Q1 late April, H1 by end of August, Q3 in late
        # October, the annual report in March or April of the next year.
        lo = np.array([21, 20, 15, 60])[qoy]
        hi = np.array([31, 63, 32, 111])[qoy]
        offs = rng.integers(lo[:, None], hi[:, None], (nq, n))
        self.announce = q_end[:, None] + offs  # (nq, n) datetime64[D]

        # Which report is known on each trading day (announced on or before it),
        # and the growth that drives the planted drift (known the day before).
        days = self.cal
        self.known_q = np.empty((self.T, n), dtype=np.int64)
        self.prior_q = np.empty((self.T, n), dtype=np.int64)
        for i in range(n):
            self.known_q[:, i] = np.searchsorted(self.announce[:, i], days, "right") - 1
            self.prior_q[:, i] = np.searchsorted(self.announce[:, i], days, "left") - 1
        growth = self.report["inc_revenue"]
        known_growth = np.take_along_axis(growth, np.maximum(self.prior_q, 0), axis=0)
        known_growth[self.prior_q < 0] = np.nan
        z = np.clip((known_growth - 10.0) / 20.0, -2.5, 2.5)
        self.drift = np.nan_to_num(z) * GROWTH_DRIFT

    # -- the day loop ------------------------------------------------------------

    def run(self):
        n, T = self.n, self.T
        rng = self.rng_returns
        brng = self.rng_bars
        beta = np.clip(rng.normal(1.0, 0.25, n), 0.3, 1.8)
        sigma = rng.uniform(0.012, 0.028, n)
        base_turnover = np.exp(rng.normal(np.log(0.012), 0.5, n))
        trade_value = np.exp(rng.normal(np.log(40000.0), 0.4, n))
        self.beta = beta

        # Market volatility wanders between calm and stressed regimes.
        log_vol = np.empty(T)
        log_vol[0] = np.log(0.012)
        for t in range(1, T):
            log_vol[t] = (
                np.log(0.012) + 0.985 * (log_vol[t - 1] - np.log(0.012)) + rng.normal(0, 0.06)
            )
        self.market_ret = 0.0003 + np.exp(log_vol) * rng.standard_t(4, T) / np.sqrt(2.0)
        sector_ret = 0.007 * rng.standard_t(5, (T, len(_industries.SECTORS))) / np.sqrt(5 / 3)

        actions = {}
        for t, i, ratio, cash in self.actions:
            actions.setdefault(t, []).append((i, ratio, cash))

        P = np.where(self.listed < 0, self.price0, np.nan)  # previous raw close
        F = np.ones(n)
        capital = self.capital0.copy()
        carry = np.zeros(n)
        pend_ratio = np.ones(n)
        pend_cash = np.zeros(n)
        # A new listing's pent-up move: +44% on the first day, then a run of
        # one-price limit-up days.
        run_days = self.rng_static.integers(2, 9, n)

        shape = (T, n)
        O, H, L, C, V, TT, NT = (np.full(shape, np.nan) for _ in range(7))
        traded = np.zeros(shape, dtype=bool)
        self.capital_changes = []
        self.adj_events = []
        self.capital_day = np.empty(shape)
        self.close_day = np.full(shape, np.nan)

        for t in range(T):
            alive = self._alive(t)
            first = self.listed == t
            if first.any():
                P[first] = self.price0[first]
                carry[first] = (
                    np.log(1.44) + run_days[first] * np.log(1.1) + rng.normal(0, 0.05, first.sum())
                )
            for i, ratio, cash in actions.get(t, ()):
                if alive[i]:
                    pend_ratio[i] *= ratio
                    pend_cash[i] += cash
            trade = alive & ~(self.susp[t] & ~first)
            x = (
                beta * self.market_ret[t]
                + sector_ret[t, self.sector_at[t]]
                + sigma * rng.standard_t(3, n) / np.sqrt(3.0)
                + self.drift[t]
            )
            carry = np.where(alive & ~first, carry + x, carry)

            # Ex-dates: the reference price drops by the cash and the bonus ratio.
            act = trade & ((pend_ratio != 1.0) | (pend_cash > 0))
            if act.any():
                ref = (P[act] * (1.0 - pend_cash[act])) / pend_ratio[act]
                ref = np.maximum(np.round(ref, 2), 0.01)
                F[act] *= P[act] / ref
                P[act] = ref
                capital[act] = np.round(capital[act] * pend_ratio[act])
                for i in np.flatnonzero(act):
                    self.adj_events.append((i, t, F[i]))
                    if pend_ratio[i] != 1.0:
                        self.capital_changes.append((i, t, capital[i]))
                pend_ratio[act] = 1.0
                pend_cash[act] = 0.0

            limit = np.where(self.st[t], 0.05, 0.10)
            limit = np.where(first, 0.44, limit)
            idx = np.flatnonzero(trade)
            p = P[idx]
            up = np.round(p * (1 + limit[idx]), 2)
            dn = np.maximum(np.round(p * (1 - limit[idx]), 2), 0.01)
            desired = p * np.exp(carry[idx])
            close = np.clip(np.round(desired, 2), dn, up)
            realised = np.log(close / p)
            carry[idx] -= realised
            one_up = (desired >= up * 1.03) & ~first[idx]
            one_dn = (desired <= dn / 1.03) & ~first[idx]
            one = one_up | one_dn

            s = sigma[idx]
            e = brng.standard_normal((6, len(idx)))
            open_ = np.clip(np.round(p * np.exp(0.4 * realised + 0.3 * s * e[0]), 2), dn, up)
            open_ = np.where(first[idx], np.round(p * 1.2, 2), open_)
            high = np.clip(
                np.round(np.maximum(open_, close) * np.exp(np.abs(0.5 * s * e[1])), 2), None, up
            )
            low = np.clip(
                np.round(np.minimum(open_, close) * np.exp(-np.abs(0.5 * s * e[2])), 2), dn, None
            )
            open_ = np.where(one, close, open_)
            high = np.where(one, close, np.maximum(high, np.maximum(open_, close)))
            low = np.where(one, close, np.minimum(low, np.minimum(open_, close)))

            rate = base_turnover[idx] * np.exp(0.4 * e[3]) * (1.0 + 8.0 * np.abs(realised))
            rate = np.where(one, rate * 0.03, rate)
            rate = np.where(first[idx], 0.02, rate)
            volume = np.maximum(
                np.round(rate * capital[idx] * self.float_frac[idx] / 100.0) * 100.0, 100.0
            )
            vwap = np.clip((open_ + high + low + close) / 4.0 * np.exp(0.002 * e[4]), low, high)
            turnover = np.round(volume * vwap, 2)
            trades = np.maximum(np.round(turnover / (trade_value[idx] * np.exp(0.3 * e[5]))), 1.0)

            O[t, idx], H[t, idx], L[t, idx], C[t, idx] = open_, high, low, close
            V[t, idx], TT[t, idx], NT[t, idx] = volume, turnover, trades
            traded[t, idx] = True
            P[idx] = close
            self.capital_day[t] = capital
            self.close_day[t] = np.where(alive, P, np.nan)

        self.bars = (O, H, L, C, V, TT, NT)
        self.traded = traded
        F = np.ones(shape)
        for i, t, f in self.adj_events:
            F[t:, i] = f
        self.factor_day = F
        # Post-adjusted closes (suspended days at the previous close).
        self.post_close = self.close_day * F

    # -- indexes -----------------------------------------------------------------

    def _index_members(self):
        """{snapshot day position: (300 list, 500 list)} rebalanced twice a year."""
        T, n = self.T, self.n
        n300 = min(300, max(1, round(n * 300 / 800)))
        n500 = min(500, max(1, round(n * 500 / 800)))
        mcap = self.close_day * self.capital_day
        rebalance = [0]
        for year in sorted({d.astype(object).year for d in self.cal}):
            for month in (6, 12):
                t = int(np.searchsorted(self.cal, np.datetime64(f"{year}-{month:02d}-15")))
                if 0 < t < T:
                    rebalance.append(t)
        snaps = {}
        for t in sorted(set(rebalance)):
            with _quiet():
                avg = np.nanmean(mcap[max(0, t - 120) : t + 1], axis=0)
            seasoned = (self.listed < 0) | (self.listed <= t - 60)
            eligible = self._alive(t) & seasoned & ~self.st[t] & ~self.susp[t] & ~np.isnan(avg)
            order = [i for i in np.argsort(-np.nan_to_num(avg, nan=-1.0)) if eligible[i]]
            snaps[t] = (sorted(order[:n300]), sorted(order[n300 : n300 + n500]))
        # A member that delists leaves on its delisting date.
        for t in sorted({int(d) for d in self.delist if d < T}):
            prev = max(k for k in snaps if k <= t)
            a, b = snaps[prev]
            gone = set(np.flatnonzero(self.delist == t))
            if gone & (set(a) | set(b)):
                snaps[t] = ([i for i in a if i not in gone], [i for i in b if i not in gone])
        return dict(sorted(snaps.items()))

    def _index_bars(self, snaps, which, level0):
        T = self.T
        O, H, L, C, V, TT, NT = self.bars
        post_c = self.post_close
        prev_post = np.vstack([np.full((1, self.n), np.nan), post_c[:-1]])
        mcap_prev = np.vstack(
            [np.full((1, self.n), np.nan), (self.close_day * self.capital_day)[:-1]]
        )
        keys = sorted(snaps)
        out = np.full((T, 7), np.nan)
        level = level0
        for t in range(T):
            members = snaps[keys[np.searchsorted(keys, t, "right") - 1]][which]
            m = np.array(members, dtype=np.int64)
            if t == 0 or len(m) == 0:
                out[t] = [
                    level,
                    level,
                    level,
                    level,
                    np.nansum(V[t, m]),
                    np.nansum(TT[t, m]),
                    np.nansum(NT[t, m]),
                ]
                continue
            w = np.nan_to_num(mcap_prev[t, m])
            w = w / w.sum() if w.sum() > 0 else np.full(len(m), 1.0 / len(m))
            ret = np.nan_to_num(post_c[t, m] / prev_post[t, m] - 1.0)
            base = prev_post[t, m] / self.factor_day[t, m]  # previous close in today's raw terms
            traded = self.traded[t, m]
            o = np.where(traded, O[t, m] / base - 1.0, ret)
            h = np.where(traded, H[t, m] / base - 1.0, ret)
            lo = np.where(traded, L[t, m] / base - 1.0, ret)
            close = level * (1.0 + w @ ret)
            open_ = level * (1.0 + w @ np.nan_to_num(o))
            high = max(level * (1.0 + w @ np.nan_to_num(h)), open_, close)
            low = min(level * (1.0 + w @ np.nan_to_num(lo)), open_, close)
            out[t] = [
                open_,
                high,
                low,
                close,
                np.nansum(V[t, m]),
                np.nansum(TT[t, m]),
                np.nansum(NT[t, m]),
            ]
            level = close
        return np.round(out[:, :4], 4), out[:, 4:]

    # -- output tables -----------------------------------------------------------

    def frames(self):
        cal, T, n = self.cal, self.T, self.n
        codes = np.array(self.codes, dtype=object)
        nat = np.datetime64("NaT", "D")
        listed_date = np.where(
            self.listed < 0, self.listed_before, cal[np.clip(self.listed, 0, T - 1)]
        )
        listed_date = listed_date.astype("datetime64[D]")
        listed_date[self.not_listed] = nat
        de_listed = np.where(self.delist < T, cal[np.clip(self.delist, 0, T - 1)], nat)
        instruments = pd.DataFrame(
            {
                "order_book_id": list(codes) + [INDEX_300, INDEX_500],
                "symbol": self.symbols + ["沪深300", "中证500"],
                "type": ["CS"] * n + ["INDX", "INDX"],
                "listed_date": np.concatenate(
                    [listed_date, np.array(["2005-04-08", "2007-01-15"], dtype="datetime64[D]")]
                ),
                "de_listed_date": np.concatenate([de_listed, np.array([nat, nat])]),
            }
        )

        # Stock bars: traded days only; the writer fills the suspended days.
        t_idx, i_idx = np.nonzero(self.traded)
        O, H, L, C, V, TT, NT = self.bars
        bars = pd.DataFrame(
            {
                "order_book_id": codes[i_idx],
                "date": cal[t_idx],
                "open": O[t_idx, i_idx],
                "high": H[t_idx, i_idx],
                "low": L[t_idx, i_idx],
                "close": C[t_idx, i_idx],
                "volume": V[t_idx, i_idx],
                "total_turnover": TT[t_idx, i_idx],
                "num_trades": NT[t_idx, i_idx],
            }
        )
        snaps = self._index_members()
        index_frames, component_rows = [], []
        for which, (code, level0) in enumerate(((INDEX_300, 3500.0), (INDEX_500, 5000.0))):
            prices, flows = self._index_bars(snaps, which, level0)
            index_frames.append(
                pd.DataFrame(
                    {
                        "order_book_id": code,
                        "date": cal,
                        "open": prices[:, 0],
                        "high": prices[:, 1],
                        "low": prices[:, 2],
                        "close": prices[:, 3],
                        "volume": flows[:, 0],
                        "total_turnover": flows[:, 1],
                        "num_trades": flows[:, 2],
                    }
                )
            )
            for t, members in snaps.items():
                for i in members[which]:
                    component_rows.append((code, cal[t], codes[i]))
        bars = pd.concat([bars] + index_frames, ignore_index=True)
        components = pd.DataFrame(component_rows, columns=["index_id", "date", "order_book_id"])

        adj = pd.DataFrame(
            {
                "order_book_id": [codes[i] for i, _, _ in self.adj_events],
                "ex_date": [cal[t] for _, t, _ in self.adj_events],
                "factor": [f for _, _, f in self.adj_events],
            }
        )
        st = pd.DataFrame(
            {
                "order_book_id": [codes[i] for i, _, _ in self.st_periods],
                "start_date": [cal[s] for _, s, _ in self.st_periods],
                "end_date": [cal[e] if e is not None else nat for _, _, e in self.st_periods],
            }
        )
        return {
            "calendar": pd.DataFrame({"date": cal}),
            "instruments": instruments,
            "bars": bars,
            "adj_factors": adj,
            "field_values": self._field_values(codes, listed_date),
            "industries": self._industry_rows(codes, listed_date),
            "index_components": components,
            "st_periods": st,
            "style_exposures": self._styles(codes),
        }

    def _life(self):
        t = np.arange(self.T)[:, None]
        return (t >= self.listed[None, :]) & (t < self.delist[None, :])

    def _field_values(self, codes, listed_date):
        cal, T, n = self.cal, self.T, self.n
        life = self._life()
        parts = []

        def daily(name, values, decimals):
            ok = life & np.isfinite(values)
            t_idx, i_idx = np.nonzero(ok)
            parts.append(
                pd.DataFrame(
                    {
                        "field": name,
                        "order_book_id": codes[i_idx],
                        "date": cal[t_idx],
                        "value": np.round(values[t_idx, i_idx], decimals),
                    }
                )
            )

        mcap = self.close_day * self.capital_day
        kq = np.maximum(self.known_q, 0)
        unknown = self.known_q < 0

        def known(x):
            out = np.take_along_axis(x, kq, axis=0)
            out[unknown] = np.nan
            return out

        equity_parent = known(self.report["equity_parent_company"])
        ttm_np = known(self.ttm_np)
        ttm_rev = known(self.ttm_rev)
        daily("market_cap", mcap, 2)
        daily("a_share_market_val", mcap * self.a_frac, 2)
        with np.errstate(divide="ignore", invalid="ignore"):
            daily("pe_ratio", np.where(np.abs(ttm_np) > 0, mcap / ttm_np, np.nan), 4)
            daily("pb_ratio", np.where(equity_parent > 0, mcap / equity_parent, np.nan), 4)
            daily("ps_ratio", np.where(ttm_rev > 0, mcap / ttm_rev, np.nan), 4)

        # capital: at the first day of the data (or the listing) and on changes.
        first = np.where(self.listed < 0, 0, self.listed)
        rows = [(i, first[i], self.capital0[i]) for i in range(n) if first[i] < T]
        rows += [(i, t, c) for i, t, c in self.capital_changes]
        parts.append(
            pd.DataFrame(
                {
                    "field": "capital",
                    "order_book_id": [codes[i] for i, _, _ in rows],
                    "date": [cal[t] for _, t, _ in rows],
                    "value": [float(c) for _, _, c in rows],
                }
            )
        )

        # Report-based fields on their announcement dates, from the reports
        # announced after the listing (and a year before the range for the
        # stocks listed before it).
        ann = self.announce
        earliest = np.where(self.listed < 0, cal[0] - 366, listed_date)
        latest = np.where(self.delist < T, cal[np.clip(self.delist, 0, T - 1)], cal[-1] + 1)
        ok = (ann >= earliest[None, :]) & (ann < latest[None, :]) & (ann <= cal[-1])
        ok[:, self.not_listed] = False
        q_idx, i_idx = np.nonzero(ok)
        shares = self._shares_on(ann[q_idx, i_idx], i_idx)
        values = dict(self.report)
        values["earnings_per_share"] = self.report["net_profit_parent_company"]
        values["basic_earnings_per_share"] = self.report["net_profit_parent_company"]
        values["book_value_per_share"] = self.report["equity_parent_company"]
        values["operating_revenue_per_share"] = self.report["operating_revenue"]
        per_share = {
            "earnings_per_share",
            "basic_earnings_per_share",
            "book_value_per_share",
            "operating_revenue_per_share",
        }
        for name in REPORT_FIELDS:
            v = values[name][q_idx, i_idx]
            if name in per_share:
                v = v / shares
            keep = np.isfinite(v)
            parts.append(
                pd.DataFrame(
                    {
                        "field": name,
                        "order_book_id": codes[i_idx[keep]],
                        "date": ann[q_idx[keep], i_idx[keep]],
                        "value": np.round(v[keep], 4),
                    }
                )
            )
        return pd.concat(parts, ignore_index=True)

    def _shares_on(self, days, stocks):
        """Total shares of each stock on each day (before the range: the first known)."""
        pos = np.clip(np.searchsorted(self.cal, days, "right") - 1, 0, self.T - 1)
        return self.capital_day[pos, stocks]

    def _industry_rows(self, codes, listed_date):
        rows = []
        start0 = np.datetime64("2000-01-01", "D")
        for i in range(self.n):
            begin = self.cal[0] if np.isnat(listed_date[i]) else max(listed_date[i], start0)
            spans = [(begin, None, self.sector[i])]
            if i in self.moves:
                t, new = self.moves[i]
                change = self.cal[t]
                spans = [(begin, change - 1, self.sector[i]), (change, None, new)]
            for source in _industries.SOURCES:
                col = _industries.SOURCES.index(source)
                for s, e, sector in spans:
                    name1 = _industries.SECTORS[sector][col]
                    code1 = _industries.first_code(source, sector)
                    name2 = name1 + _industries.SECOND_SUFFIXES[self.sub2[i]]
                    name3 = name2 + _industries.THIRD_SUFFIXES[self.sub3[i]]
                    rows.append(
                        (
                            codes[i],
                            source,
                            s,
                            e if e is not None else np.datetime64("NaT", "D"),
                            code1,
                            name1,
                            f"{code1}{self.sub2[i] + 1:02d}",
                            name2,
                            f"{code1}{self.sub2[i] + 1:02d}{self.sub3[i] + 1:02d}",
                            name3,
                        )
                    )
        cols = [
            "order_book_id",
            "source",
            "start_date",
            "end_date",
            "first_industry_code",
            "first_industry_name",
            "second_industry_code",
            "second_industry_name",
            "third_industry_code",
            "third_industry_name",
        ]
        return pd.DataFrame(rows, columns=cols)

    def _styles(self, codes):
        """The ten style exposures, standardised across stocks each day."""
        T, n = self.T, self.n
        life = self._life() & ~np.isnan(self.close_day)
        ret = self.post_close / np.vstack([np.full((1, n), np.nan), self.post_close[:-1]]) - 1.0
        ret[~life] = np.nan
        mcap = self.close_day * self.capital_day
        wts = np.where(np.isnan(ret) | np.isnan(mcap), 0.0, mcap)
        mret = (np.nan_to_num(ret) * wts).sum(axis=1) / np.maximum(wts.sum(axis=1), 1e-12)

        def rolling_sum(x, w):
            x = np.nan_to_num(x)
            c = np.cumsum(x, axis=0)
            out = c.copy()
            out[w:] = c[w:] - c[:-w]
            return out

        w = 252
        r0 = np.nan_to_num(ret)
        cnt = rolling_sum(~np.isnan(ret), w)
        m = mret[:, None]
        sxy = rolling_sum(r0 * m, w)
        sx = rolling_sum(np.where(np.isnan(ret), 0, m), w)
        sy = rolling_sum(r0, w)
        sxx = rolling_sum(np.where(np.isnan(ret), 0, m * m), w)
        with np.errstate(divide="ignore", invalid="ignore"):
            beta = (sxy - sx * sy / cnt) / (sxx - sx * sx / cnt)
            resid = r0 - np.nan_to_num(beta) * m
            resid[np.isnan(ret)] = 0
            rv = np.sqrt(rolling_sum(resid**2, w) / cnt)
            mom = rolling_sum(np.log1p(r0), w) - rolling_sum(np.log1p(r0), 21)
            turn = self.bars[4] / (self.capital_day * self.float_frac)
            liq = np.log(rolling_sum(np.nan_to_num(turn), 21) / 21)
            kq = np.maximum(self.known_q, 0)

            def known(x):
                out = np.take_along_axis(x, kq, axis=0)
                out[self.known_q < 0] = np.nan
                return out

            size = np.log(mcap)
            btp = known(self.report["equity_parent_company"]) / mcap
            ey = known(self.ttm_np) / mcap
            growth = known(self.report["inc_revenue"])
            lev = known(self.report["debt_to_asset_ratio"])
        few = cnt < 60
        beta[few] = np.nan
        rv[few] = np.nan
        mom[cnt < 120] = np.nan

        def z(x):
            x = np.where(life & np.isfinite(x), x, np.nan)
            with np.errstate(invalid="ignore"), _quiet():
                mu = np.nanmean(x, axis=1, keepdims=True)
                sd = np.nanstd(x, axis=1, keepdims=True)
                return np.clip((x - mu) / np.where(sd > 0, sd, np.nan), -3, 3)

        zsize = z(size)
        with _quiet():
            cube = zsize**3
            cov = np.nanmean(cube * zsize, axis=1, keepdims=True)
        exposures = {
            "beta": z(beta),
            "book_to_price": z(btp),
            "earnings_yield": z(ey),
            "growth": z(growth),
            "leverage": z(lev),
            "liquidity": z(liq),
            "momentum": z(mom),
            "non_linear_size": z(cube - cov * zsize),
            "residual_volatility": z(rv),
            "size": zsize,
        }
        # Some dates have no exposures at all.
        missing = self.rng_static.random(T) < 0.01
        missing[T // 3] = True
        rows = life & ~missing[:, None]
        t_idx, i_idx = np.nonzero(rows)
        data = {"order_book_id": codes[i_idx], "date": self.cal[t_idx]}
        for name in STYLE_FACTORS:
            data[name] = np.round(exposures[name][t_idx, i_idx], 6)
        self.missing_style_dates = self.cal[missing]
        return pd.DataFrame(data)


class _quiet:
    """Silences numpy's warnings about all-NaN slices inside a block."""

    def __enter__(self):
        import warnings

        self._ctx = warnings.catch_warnings()
        self._ctx.__enter__()
        warnings.simplefilter("ignore", RuntimeWarning)

    def __exit__(self, *exc):
        return self._ctx.__exit__(*exc)
