import pytest

# A small sample market, built once per test session; tests that read market
# data take `velmio_store` (which also points velmio at it) or `sample_store`
# (the path only).
SAMPLE_STORE_ARGS = dict(stocks=40, start="2019-01-01", end="2020-12-31", seed=7)


@pytest.fixture(scope="session")
def sample_store(tmp_path_factory):
    """Path of a small sample-market store (40 stocks, 2019-2020)."""
    from velmio import sample

    path = tmp_path_factory.mktemp("velmio") / "sample.duckdb"
    sample.build(path, **SAMPLE_STORE_ARGS)
    return path


@pytest.fixture(scope="session")
def velmio_store(sample_store):
    """Points velmio at the small sample store for the session; yields its path."""
    import velmio

    previous = velmio.set_store(sample_store)
    yield sample_store
    velmio.set_store(previous)
