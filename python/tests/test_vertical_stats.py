"""Column aggregates and statistics over a run, against numpy on a file set
written by the package: columns of one to three cells (one deepened at a thin
bottom, one reaching below the stack), dry top cells and a wholly dry column."""
from __future__ import annotations

import os

import numpy as np
import pytest

import pynexolt
from pynexolt import MISSING, _lib, vertical
from pynexolt import stats as stats_module
from pynexolt.cli import main
from conftest import square_mesh


DZ = np.array([3.0, 2.0, 1.0])  # bottom first; upper interfaces at 3, 1, 0 m
# bottom layer 2 (0.7 m), 1 (1.5 + 1), 0 (1 + 2 + 1), 0 (4.5 + 2 + 1, below the stack),
# 2 (1.0: the interface at 1 m is not above it), 0 (3.05 deepened to 0.3 m of layer 0)
BATHY = np.array([0.7, 2.5, 4.0, 7.5, 1.0, 3.05])
N_T = 7


def _heights() -> np.ndarray:
    """(layer, element) heights from the layer stack by hand; NaN below the bottom."""
    upper = np.array([3.0, 1.0, 0.0])
    h = np.full((3, BATHY.size), np.nan)
    for e, bed in enumerate(BATHY):
        bottom = min(j for j in range(3) if upper[j] < bed or j == 2)
        h[bottom + 1:, e] = DZ[bottom + 1:]
        h[bottom, e] = max(bed - upper[bottom], 0.1 * DZ[bottom])
    return h


HEIGHTS = _heights()


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """A set of three files; returns its path and the values by (time, layer, element), NaN
    where a cell is absent or dry, plus the water level (time, element)."""
    path = tmp_path_factory.mktemp("vertical") / "run.emb"
    rng = np.random.default_rng(7)
    mesh = square_mesh(3, 2)
    salt = np.full((N_T, 3, BATHY.size), np.nan)
    flux = rng.normal(size=(N_T, 4))
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), "salinity", ("flux", 4)],
                         start_time="2024-05-01", timestep=900.0, dz=DZ, bathymetry=BATHY,
                         max_timesteps_per_file=3) as w:
        lay = w.layers
        assert np.array_equal(lay.bottom_layer, np.argmax(~np.isnan(HEIGHTS), axis=0))
        eta = rng.uniform(-0.5, 0.8, size=(N_T, BATHY.size))
        for t in range(N_T):
            cells = 20 + 10 * rng.random(lay.n_cells)
            dry = np.zeros(lay.n_cells, bool)
            if t % 2:
                dry[lay.first_cell[2] + 2] = dry[lay.first_cell[3] + 2] = True  # top cells fall dry
            if t == 3:
                dry[lay.first_cell[1]:lay.first_cell[1] + 2] = True                # a whole column
                eta[t, 1] = MISSING
            cells[dry] = MISSING
            salt[t, lay.cell_layer, lay.cell_element] = np.where(dry, np.nan, cells)
            w.write_record([eta[t], cells, flux[t]])
    assert os.path.exists(str(path).replace(".emb", "^2.emb"))
    eta[3, 1] = np.nan
    return path, salt.astype(np.float32).astype(np.float64), eta.astype(np.float32).astype(np.float64), \
        flux.astype(np.float32).astype(np.float64)


@pytest.fixture
def rf(run):
    with pynexolt.open(run[0]) as r:
        yield r


def _expected(salt, eta, how):
    """Per (time, element), element by element in plain numpy."""
    n_t, _, n_e = salt.shape
    out = np.full((n_t, n_e), np.nan)
    for t in range(n_t):
        for e in range(n_e):
            col, h = salt[t, :, e], HEIGHTS[:, e].copy()
            wet = np.flatnonzero(~np.isnan(col))
            if not wet.size:
                continue
            if how == "depth_average":
                if eta is not None:
                    h[wet[-1]] = max(h[wet[-1]] + eta[t, e], 0.0)
                out[t, e] = np.sum(col[wet] * h[wet]) / np.sum(h[wet])
            else:
                out[t, e] = {"max": np.max, "min": np.min, "sum": np.sum,
                             "bottom": lambda v: v[0], "top": lambda v: v[-1]}[how](col[wet])
    return out


@pytest.mark.parametrize("how", ["depth_average", "depth_average+eta", "depth_average/numpy",
                                 "depth_average+eta/numpy", "max", "min", "sum", "bottom", "top"])
def test_column_aggregates_match_numpy(rf, run, how, monkeypatch):
    _, salt, eta, _ = run
    if how.endswith("/numpy"):  # as on a library without the export
        monkeypatch.setattr(vertical, "DEPTH_AVERAGE_EXPORT", None)
        how = how[:-len("/numpy")]
    expected = _expected(salt, eta if how.endswith("eta") else None, how.split("+")[0])
    if how.startswith("depth_average"):
        kw = {"eta": "water_level"} if how.endswith("eta") else {}
        series, one = rf.depth_average("salinity", **kw), rf.depth_average("salinity", 3, **kw)
        window = rf.depth_average("salinity", start=2, stop=5, progress=False, **kw)
    else:
        series, one = rf.vertical("salinity", how=how), rf.vertical("salinity", 3, how)
        window = rf.vertical("salinity", None, how, start=2, stop=5)
    np.testing.assert_allclose(series, expected, rtol=1e-12)
    np.testing.assert_allclose(one, expected[3], rtol=1e-12)
    np.testing.assert_allclose(window, expected[2:5], rtol=1e-12)
    assert np.isnan(one[1])  # the dry column
    marked = rf.vertical("salinity", 3, "top", mask_missing=False)
    assert marked[1] == MISSING and np.isfinite(marked).all()


def test_column_aggregates_refuse(rf):
    with pytest.raises(ValueError, match="needs a 3-D item"):
        rf.depth_average("water_level", 0)
    with pytest.raises(ValueError, match="water level must be a 2-D item"):
        rf.depth_average("salinity", 0, eta="salinity")
    with pytest.raises(ValueError, match="how must be one of"):
        rf.vertical("salinity", 0, how="mean")
    with pytest.raises(ValueError, match="either a timestep"):
        rf.vertical("salinity", 0, start=1)


def test_accessor_matches_the_resultfile_lazily(rf, run):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine

    with xr.open_dataset(run[0], engine=engine, layers=True, chunks={"time": 2}) as ds:
        average = ds.salinity.nexolt.depth_average(eta=ds.water_level)
        assert average.chunks is not None and average.dims == ("time", "element")
        np.testing.assert_allclose(average.values, rf.depth_average("salinity", eta="water_level"),
                                   rtol=1e-12)
        np.testing.assert_allclose(ds.nexolt.depth_average("salinity").values,
                                   rf.depth_average("salinity"), rtol=1e-12)
        for how in ("max", "min", "sum", "bottom", "top"):
            np.testing.assert_allclose(ds.salinity.nexolt.vertical(how).values,
                                       rf.vertical("salinity", how=how), rtol=1e-12)
        # a selection keeps the columns it needs
        np.testing.assert_allclose(ds.salinity.isel(time=3, element=[3, 1]).nexolt.vertical("top").values,
                                   rf.vertical("salinity", 3, "top")[[3, 1]])
    with xr.open_dataset(run[0], engine=engine, mask_missing=False, layers=True) as ds:
        np.testing.assert_allclose(ds.salinity.nexolt.depth_average().values,
                                   rf.depth_average("salinity"), rtol=1e-12)
    with xr.open_dataset(run[0], engine=engine) as ds, pytest.raises(ValueError, match="layers=True"):
        ds.salinity.nexolt.depth_average()


HOW = ["mean", "min", "max", "std", "p95", "p0", "p100", "p50"]


def _numpy_stats(values, how):
    if how.startswith("p"):
        return np.nanpercentile(values, float(how[1:]), axis=0)
    return {"mean": np.nanmean, "min": np.nanmin, "max": np.nanmax,
            "std": lambda v, axis: np.nanstd(v, axis=axis, ddof=0)}[how](values, axis=0)


@pytest.fixture(params=["library", "numpy"])
def engine(request, monkeypatch):
    """The library's one-pass statistics, and numpy's as on a library without them."""
    if request.param == "numpy":
        monkeypatch.setattr(stats_module, "ACCUMULATE_EXPORT", None)
    return request.param


def test_stats_written_as_one_timestep_match_numpy(rf, run, tmp_path, engine):
    _, _, eta, flux = run
    cells = np.stack([rf.read("salinity", t) for t in range(N_T)])
    out = tmp_path / "stats.emb"
    # a tiny memory budget: percentiles in blocks of one column each
    assert rf.stats(out, ["salinity", "water_level", "flux"], ",".join(HOW), start=1, stop=6,
                    memory=20, progress=False) == os.fspath(out)
    with pynexolt.open(out, mask_missing=False) as s:
        assert s.n_timesteps == 1 and s.times[0] == rf.times[1]
        names = [f"{i}_{h}" for i in ("salinity", "water_level", "flux") for h in HOW]
        assert s.item_names == names and s.n_cells == rf.n_cells
        assert [s.item(n).kind for n in names[::len(HOW)]] == ["3-D", "2-D", "other"]
        for item, values in (("salinity", cells), ("water_level", eta), ("flux", flux)):
            for how in HOW:
                expected = _numpy_stats(values[1:6], how).astype(np.float32)
                np.testing.assert_allclose(s.read(f"{item}_{how}", 0), expected, rtol=2e-6, atol=1e-6,
                                           err_msg=f"{item}_{how}")
    # the wholly dry column of timestep 3 alone: no value anywhere in it
    alone = rf.stats(None, "salinity", "mean,p95,max", start=3, stop=4)
    assert np.isnan(alone["salinity_mean"][rf.layers.first_cell[1]])
    assert list(alone) == ["salinity_mean", "salinity_p95", "salinity_max"]


def test_stats_refuse_and_the_command_line(rf, run, tmp_path, capsys):
    with pytest.raises(ValueError, match="unknown statistic 'median'"):
        rf.stats(None, "salinity", "mean,median")
    with pytest.raises(ValueError, match="no timestep in the window"):
        rf.stats(None, "salinity", "mean", start=2, stop=2)
    with pytest.raises(ValueError, match="would destroy it"):
        rf.stats(str(run[0]).replace(".emb", "^1.emb"), "salinity", "mean")
    out = tmp_path / "cli.emb"
    assert main(["stats", str(run[0]), str(out), "--items", "salinity,0", "--how", "max,std",
                 "--stop", "4"]) == 0
    assert capsys.readouterr().out.strip() == str(out)
    with pynexolt.open(out) as s:
        assert s.item_names == ["salinity_max", "salinity_std", "water_level_max", "water_level_std"]
        np.testing.assert_array_equal(s.read("water_level_max", 0), np.nanmax(run[2][:4], axis=0)
                                      .astype(np.float32))
    assert main(["stats", str(run[0]), str(run[0])]) == 1
    assert "would destroy it" in capsys.readouterr().err


def test_stats_through_dask_distributed_equal_the_streaming_pass(rf, run, monkeypatch):
    xr = pytest.importorskip("xarray")
    distributed = pytest.importorskip("distributed")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine

    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("PYNEXOLT_LIBRARY", str(_lib.lib().path))
    streamed = rf.stats(None, ["salinity", "water_level"], HOW, start=1)
    with xr.open_dataset(run[0], engine=engine, chunks={"time": 2}) as ds, \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, distributed.Client(cluster):
        lazy = ds.nexolt.stats(["salinity", "water_level"], HOW, start=1)
        assert lazy["salinity_p95"].chunks is not None
        computed = lazy.compute()
    assert list(computed.data_vars) == list(streamed)
    for name, values in streamed.items():
        np.testing.assert_allclose(computed[name].values, values, rtol=1e-12, atol=1e-13, err_msg=name)


def test_nan_stored_in_a_file_counts_as_dry(tmp_path, engine):
    """Another program's file may hold NaN instead of the marker: left out as the marker is."""
    from conftest import write_emb_by_hand

    path = tmp_path / "nan.emb"
    # two squares; bed 2 m (layers 0 and 1, 1 m each) and 0.5 m (layer 1 alone): 3 cells
    records = np.array([[10.0, 11.0, 20.0], [12.0, np.nan, 21.0], [MISSING, 13.0, np.nan]])
    write_emb_by_hand(path, node_x=[0, 1, 2, 0, 1, 2], node_y=[0, 0, 0, 1, 1, 1], node_code=[99] * 6,
                      elements=[[0, 1, 4, 3], [1, 2, 5, 4]], dz=[1.0, 1.0], bathymetry=[2.0, 0.5],
                      items=[("s", 3)], records=records)
    with pynexolt.open(path) as rf:
        assert rf.layers.bottom_layer.tolist() == [0, 1]
        np.testing.assert_allclose(rf.depth_average("s"), [[10.5, 20], [12, 21], [13, np.nan]])
        np.testing.assert_allclose(rf.vertical("s", how="top"), [[11, 20], [12, 21], [13, np.nan]])
        np.testing.assert_allclose(rf.vertical("s", how="sum"), [[21, 20], [12, 21], [13, np.nan]])
        stats = rf.stats(None, "s", "mean,std,max,p50")
    dry = np.where(records == MISSING, np.nan, records)
    for how in ("mean", "std", "max", "p50"):
        np.testing.assert_allclose(stats[f"s_{how}"], _numpy_stats(dry, how), err_msg=how)


def test_library_aggregates_of_a_large_record_equal_numpy(tmp_path, monkeypatch):
    """Records of over a million cells, which the library shares among threads."""
    mesh = square_mesh(400, 300, size=50.0)
    rng = np.random.default_rng(11)
    bathy = rng.uniform(12.0, 30.0, 400 * 300)
    with pynexolt.create(tmp_path / "big.emb", mesh=mesh, items=[("eta", "2-D"), "s"], start_time=0,
                         timestep=60.0, dz=np.full(10, 2.0), bathymetry=bathy) as w:
        assert w.n_cells > 1_000_000
        for _ in range(3):
            values = rng.uniform(0.0, 35.0, w.n_cells)
            values[rng.random(w.n_cells) < 0.01] = MISSING
            w.write_record([rng.uniform(-1, 1, w.n_elements), values])
    with pynexolt.open(tmp_path / "big.emb") as rf:
        average = rf.depth_average("s", 0, eta="eta")
        library = rf.stats(None, "s", "mean,min,max,std")
        monkeypatch.setattr(vertical, "DEPTH_AVERAGE_EXPORT", None)
        monkeypatch.setattr(stats_module, "ACCUMULATE_EXPORT", None)
        np.testing.assert_allclose(average, rf.depth_average("s", 0, eta="eta"), rtol=1e-12)
        for name, values in rf.stats(None, "s", "mean,min,max,std").items():
            np.testing.assert_allclose(library[name], values, rtol=1e-12, atol=1e-12, err_msg=name)
