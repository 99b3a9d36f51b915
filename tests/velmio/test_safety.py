"""SQL parameters, fresh objects, threads, lazy opening and the store choice."""

import concurrent.futures
import os
import pathlib
import subprocess
import sys
import threading

import duckdb
import pandas as pd
import pytest

import velmio
from velmio import _store

EVIL = "x'; drop table bars; --"


@pytest.mark.parametrize(
    "call",
    [
        lambda: velmio.get_price([EVIL], "2019-06-03", "2019-06-28", fields="close"),
        lambda: velmio.get_price(EVIL, "2019-06-03", "2019-06-28", fields="close"),
        lambda: velmio.get_factor([EVIL], "market_cap", "2019-06-03", "2019-06-28"),
        lambda: velmio.get_factor(["600003.XSHG"], EVIL, "2019-06-03", "2019-06-28"),
        lambda: velmio.get_style_factor_exposure([EVIL], "2019-06-03", "2019-06-28"),
        lambda: velmio.instruments(EVIL),
    ],
)
def test_hostile_codes_and_names_find_nothing(velmio_store, call):
    assert call() is None


@pytest.mark.parametrize(
    "call, empty",
    [
        (lambda: velmio.get_instrument_industry([EVIL]).first_industry_name.isna().all(), True),
        (
            lambda: velmio.client.get_client().execute("get_st_days", [EVIL], 20190603, 20190628),
            {EVIL: []},
        ),
        (
            lambda: velmio.client.get_client().execute(
                "get_suspended_days", [EVIL], 20190101, 20201231
            ),
            {EVIL: []},
        ),
        (lambda: velmio.instruments([EVIL]), []),
    ],
)
def test_hostile_codes_in_lookups(velmio_store, call, empty):
    assert call() == empty


def test_hostile_dates_are_refused(velmio_store):
    with pytest.raises(ValueError):
        velmio.get_price(["600003.XSHG"], "2019-06-03' OR '1'='1", "2019-06-28")


def test_the_store_is_intact_after_hostile_calls(velmio_store, market):
    for fn in (velmio.get_price, velmio.get_factor):
        try:
            fn(
                [EVIL],
                "2019-01-01",
                "2020-12-31",
                *(["market_cap"] if fn is velmio.get_factor else []),
            )
        except ValueError:
            pass
    got = velmio.get_price(
        market["steady"][:2], "2019-01-01", "2020-12-31", fields="close", expect_df=True
    )
    assert got["close"].notna().any()


def test_every_call_returns_new_objects(market):
    codes = market["steady"][:3]
    calls = [
        lambda: velmio.get_price(
            codes, "2019-06-03", "2019-06-28", fields=["close"], expect_df=True
        ),
        lambda: velmio.get_factor(codes, "market_cap", "2019-06-03", "2019-06-28"),
        lambda: velmio.get_style_factor_exposure(codes, "2019-06-03", "2019-06-28"),
        lambda: velmio.get_instrument_industry(codes, date="2019-06-28"),
        lambda: velmio.all_instruments("CS"),
    ]
    for call in calls:
        first = call()
        pristine = first.copy()
        first.iloc[0, 0] = None
        pd.testing.assert_frame_equal(call(), pristine)

    days = velmio.get_trading_dates("2019-06-03", "2019-06-28")
    days.append("padding")
    assert "padding" not in velmio.get_trading_dates("2019-06-03", "2019-06-28")

    ranged = velmio.index_components("000300.XSHG", start_date="2019-06-03", end_date="2019-06-28")
    longest = max(len(v) for v in ranged.values())
    for members in ranged.values():  # the engine pads in place
        members.extend([None] * (longest + 1 - len(members)))
    again = velmio.index_components("000300.XSHG", start_date="2019-06-03", end_date="2019-06-28")
    assert all(None not in v for v in again.values())
    one = velmio.index_components("000300.XSHG", "2019-06-28")
    one.append(None)
    assert None not in velmio.index_components("000300.XSHG", "2019-06-28")

    records = velmio.client.get_client().execute("get_st_days", codes, 20190603, 20190628)
    records[codes[0]].append(1)
    assert (
        velmio.client.get_client().execute("get_st_days", codes, 20190603, 20190628)[codes[0]] == []
    )


def _workload(market):
    codes = market["steady"]
    return [
        lambda: velmio.get_price(
            codes,
            "2019-01-01",
            "2020-12-31",
            fields=["open", "close", "volume"],
            adjust_type="post_volume",
            expect_df=True,
        ),
        lambda: velmio.get_price(
            codes,
            "2019-01-01",
            "2020-12-31",
            fields=["close", "volume"],
            adjust_type="none",
            expect_df=True,
        ),
        lambda: velmio.get_factor(codes, "market_cap", "2019-01-01", "2020-12-31"),
        lambda: velmio.get_factor(codes, "inc_revenue", "2019-01-01", "2020-12-31"),
        lambda: velmio.get_factor(codes, "capital", "2019-01-01", "2020-12-31"),
        lambda: velmio.get_trading_dates("2019-01-01", "2020-12-31"),
        lambda: velmio.index_components(
            "000905.XSHG", start_date="2019-01-01", end_date="2020-12-31"
        ),
        lambda: velmio.get_instrument_industry(codes, date="2020-06-30"),
        lambda: velmio.get_style_factor_exposure(codes, "2020-01-01", "2020-03-31"),
        lambda: velmio.client.get_client().execute("get_suspended_days", codes, 20190101, 20201231),
    ]


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    else:
        assert a == b


def test_five_threads_at_once_answer_as_serial_calls(market):
    work = _workload(market)
    serial = [w() for w in work]
    start = threading.Barrier(5)

    def run(offset):
        start.wait()
        return [work[(i + offset) % len(work)]() for i in range(len(work) * 2)]

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        results = list(pool.map(run, range(5)))
    for offset, answers in enumerate(results):
        for i, answer in enumerate(answers):
            _same(answer, serial[(i + offset) % len(work)])


def test_a_thread_given_an_ended_threads_ident_reads_through_a_cursor_of_its_own(market):
    # CPython hands the ident of an ended thread to a later thread (on Linux
    # one of the next few started gets it). Threads X read and end until Y is
    # given the ident of one of them; Y is in the middle of a read when Z
    # takes its first cursor, which must not close the cursor Y reads through
    # as an ended X's.
    store = _store.current()
    ended = {}  # ident of an ended thread X -> the cursor it read through
    reading, read_on = threading.Event(), threading.Event()
    answers = {}

    def thread(plan):
        plan["go"].wait()
        if plan["role"] == "X":
            ended[threading.get_ident()] = store.cursor()
            return
        try:
            rows = store.cursor().execute("SELECT range FROM range(100000)")
            first = rows.fetchmany(10)
            reading.set()
            read_on.wait()
            answers["Y"] = len(first) + len(rows.fetchall())
        except Exception as exc:
            answers["Y"] = exc
        finally:
            reading.set()

    def z():
        try:
            answers["Z"] = velmio.get_price(market["steady"][:2], "2019-06-03", "2019-06-28",
                                            fields="close").shape
        except Exception as exc:
            answers["Z"] = exc

    for _ in range(50):
        plan = {"go": threading.Event()}
        reader = threading.Thread(target=thread, args=(plan,))
        reader.start()
        plan["role"] = "Y" if reader.ident in ended else "X"
        plan["go"].set()
        if plan["role"] == "Y":
            break
        reader.join()
    else:
        pytest.skip("no new thread was given the ident of an ended one")
    reading.wait()
    later = threading.Thread(target=z)
    later.start()
    later.join()
    read_on.set()
    reader.join()
    assert answers == {"Y": 100000, "Z": (20, 2)}
    # The cursors of the ended threads were closed once another thread took one.
    for cursor in ended.values():
        with pytest.raises(duckdb.ConnectionException):
            cursor.execute("SELECT 1")


def test_import_opens_nothing():
    code = (
        "import sys, velmio\n"
        "assert 'duckdb' not in sys.modules, 'duckdb imported at load'\n"
        "assert velmio._store._current is None\n"
    )
    env = dict(os.environ, VELMIO_STORE="/nonexistent/store.duckdb")
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


@pytest.fixture
def fresh_choice(monkeypatch):
    """No store chosen; restores the session's choice afterwards."""
    previous = velmio.set_store(None)
    monkeypatch.delenv(_store.ENV_VAR, raising=False)
    yield monkeypatch
    velmio.set_store(previous)


def test_which_store(fresh_choice, tmp_path):
    fresh_choice.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    default = tmp_path / "cache" / "velmio" / pathlib.Path(_store.default_store_path()).name
    assert velmio.store_path() == default
    fresh_choice.setenv(_store.ENV_VAR, str(tmp_path / "env.duckdb"))
    assert velmio.store_path() == tmp_path / "env.duckdb"
    velmio.set_store(tmp_path / "chosen.duckdb")
    assert velmio.store_path() == tmp_path / "chosen.duckdb"
    with pytest.raises(FileNotFoundError):  # a chosen store is never built
        velmio.get_latest_trading_date()


# XDG_CACHE_HOME as users set it -> the cache folder, under a home folder of
# the test's own. "~" is the home folder; a relative folder is not taken.
CACHE_FOLDERS = [
    ("{home}/cache", "cache"),
    ("~/cache", "cache"),
    ("~", ""),
    ("cache", ".cache"),
    ("", ".cache"),
]


@pytest.mark.parametrize("variable, folder", CACHE_FOLDERS)
def test_the_default_store_is_built_on_first_use(fresh_choice, tmp_path, capsys, variable, folder):
    from velmio import sample

    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    elsewhere.mkdir()
    fresh_choice.setenv("HOME", str(home))
    fresh_choice.setenv("XDG_CACHE_HOME", variable.format(home=home))
    fresh_choice.chdir(elsewhere)
    fresh_choice.setitem(sample.DEFAULTS, "stocks", 12)
    fresh_choice.setitem(sample.DEFAULTS, "start", "2020-01-01")
    fresh_choice.setitem(sample.DEFAULTS, "end", "2020-08-31")
    expected = home / folder / "velmio" / pathlib.Path(_store.default_store_path()).name
    assert velmio.store_path() == expected
    assert velmio.get_latest_trading_date() == pd.Timestamp("2020-08-31")
    notice = capsys.readouterr().err.strip().splitlines()
    assert len(notice) == 1 and str(expected) in notice[0]
    assert expected.is_file()
    velmio.get_trading_dates("2020-01-01", "2020-02-01")
    assert capsys.readouterr().err == ""  # built once
    assert list(elsewhere.iterdir()) == []


# DuckDB draws its progress bar on stdout for a statement that runs over two
# seconds, as the first-use build of the default market does. The child
# builds a small market, whose longest statements take some 30 ms, and makes
# DuckDB draw the bar after 20.
PROMPT_PROGRESS_BAR = """
import duckdb
connect = duckdb.connect

def connect_with_a_prompt_progress_bar(*args, **kwargs):
    con = connect(*args, **kwargs)
    con.execute("SET progress_bar_time = 20")
    return con

duckdb.connect = connect_with_a_prompt_progress_bar
from velmio import sample
sample.DEFAULTS.update(stocks=40, start="2020-01-01", end="2020-12-31")
"""


def test_the_first_use_build_leaves_stdout_to_what_the_program_prints(tmp_path, hang_limit):
    code = PROMPT_PROGRESS_BAR + "import velmio; print(velmio.get_latest_trading_date())"
    env = {k: v for k, v in os.environ.items() if k != _store.ENV_VAR}
    env["XDG_CACHE_HOME"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, env=env, timeout=hang_limit(15))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "2020-12-31 00:00:00\n"
    assert done.stderr.startswith("velmio: building the sample market in "), done.stderr


def test_worker_threads_that_read_do_not_break_interpreter_exit(sample_store, tmp_path, hang_limit):
    # Daemon pool workers keep their cursors to the end of the process; the
    # process must still exit cleanly.
    code = (
        "import sys, velmio\n"
        "from multiprocessing.pool import ThreadPool\n"
        "velmio.set_store(sys.argv[1])\n"
        "pool = ThreadPool(4)\n"
        "codes = velmio.all_instruments('CS').order_book_id.tolist()\n"
        "for _ in range(8):\n"
        "    pool.apply_async(velmio.get_factor, (codes, 'market_cap', '2020-01-02', '2020-12-31')).get()\n"
        "print('ok')\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(sample_store)], capture_output=True,
                          text=True, cwd=tmp_path, timeout=hang_limit(15))
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr
