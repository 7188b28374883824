"""Focal statistics end to end, against SciPy and NumPy."""
import numpy as np
import pytest
import scipy.ndimage as ndi
from numpy.lib.stride_tricks import sliding_window_view

import kestrel
from conftest import write_raster

STATS = ["mean", "sum", "min", "max", "std", "variance", "median", "range"]


def footprint(radius, shape):
    d = np.arange(-radius, radius + 1)
    if shape == "square":
        return np.ones((d.size, d.size), bool)
    return d[:, None] ** 2 + d[None, :] ** 2 <= radius**2


def noisy(rng, rows=43, cols=57):
    y, x = np.mgrid[0:rows, 0:cols]
    return (100 + 1.5 * x - 2.0 * y + rng.standard_normal((rows, cols)) * 20).astype(np.float32)


# SciPy's answers with edges repeated (mode="nearest"), on float64.
SCIPY = {
    "mean": lambda a, fp: ndi.correlate(a, fp / fp.sum(), mode="nearest"),
    "sum": lambda a, fp: ndi.correlate(a, fp.astype(np.float64), mode="nearest"),
    "min": lambda a, fp: ndi.minimum_filter(a, footprint=fp, mode="nearest"),
    "max": lambda a, fp: ndi.maximum_filter(a, footprint=fp, mode="nearest"),
    "std": lambda a, fp: ndi.generic_filter(a, lambda v: np.std(v, ddof=1) if v.size > 1 else 0.0, footprint=fp,
                                            mode="nearest"),
    "variance": lambda a, fp: ndi.generic_filter(a, lambda v: np.var(v, ddof=1) if v.size > 1 else 0.0,
                                                 footprint=fp, mode="nearest"),
    "range": lambda a, fp: ndi.maximum_filter(a, footprint=fp, mode="nearest")
    - ndi.minimum_filter(a, footprint=fp, mode="nearest"),
}


def assert_median_close(got, exact, window_range):
    # Larger radii give the centre of the 256th of the window's range holding the median: within
    # half a bin (plus the rounding of the centre).
    tolerance = window_range / 512 + 1e-5 * (1 + np.abs(exact))
    excess = np.abs(got - exact) - tolerance
    assert excess.max() <= 0, f"median off by more than range/512 at {np.unravel_index(excess.argmax(), got.shape)}"


@pytest.fixture
def raster(tmp_path, rng):
    data = noisy(rng)
    return data, write_raster(tmp_path / "n.tif", data, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])


@pytest.mark.parametrize("radius", [0, 1, 2, 4, 15])
@pytest.mark.parametrize("shape", ["square", "circle"])
def test_every_statistic_matches_scipy(raster, radius, shape):
    data, path = raster
    a = data.astype(np.float64)
    fp = footprint(radius, shape)
    for stat in STATS:
        got = kestrel.open(path).focal(stat, radius, shape).to_memory().data
        assert got.shape == data.shape and got.dtype == np.float32
        if stat != "median":
            np.testing.assert_allclose(got, SCIPY[stat](a, fp), rtol=2e-6, atol=2e-4, err_msg=stat)
        elif radius == 1:
            # The exact network over the full 3 x 3 square, whatever the shape.
            np.testing.assert_array_equal(got, ndi.median_filter(data, size=3, mode="nearest"))
        else:
            exact = ndi.median_filter(a, footprint=fp, mode="nearest")
            assert_median_close(got, exact, SCIPY["range"](a, fp))


def nan_padded_windows(data, radius, fp):
    """Each pixel's window over the raster padded with NaN outside, NaN outside the footprint too."""
    padded = np.pad(data.astype(np.float64), radius, constant_values=np.nan)
    windows = sliding_window_view(padded, fp.shape)
    return np.where(fp, windows, np.nan).reshape(data.shape + (-1,))


def lower_middle(windows):
    """The (n + 1) // 2-th smallest of the values that are not NaN (NaN sort last)."""
    n = np.count_nonzero(~np.isnan(windows), axis=-1)
    return np.take_along_axis(np.sort(windows, axis=-1), ((n + 1) // 2 - 1)[..., None], axis=-1)[..., 0]


NUMPY_INSIDE = {
    "mean": lambda w: np.nanmean(w, axis=-1),
    "sum": lambda w: np.nansum(w, axis=-1),
    "min": lambda w: np.nanmin(w, axis=-1),
    "max": lambda w: np.nanmax(w, axis=-1),
    "std": lambda w: np.nanstd(w, axis=-1, ddof=1),
    "variance": lambda w: np.nanvar(w, axis=-1, ddof=1),
    "range": lambda w: np.nanmax(w, axis=-1) - np.nanmin(w, axis=-1),
}


@pytest.mark.parametrize("radius", [1, 2, 4, 15])
@pytest.mark.parametrize("shape", ["square", "circle"])
def test_clamp_border_false_summarises_only_pixels_inside(raster, radius, shape):
    data, path = raster
    windows = nan_padded_windows(data, radius, footprint(radius, shape))
    for stat in STATS:
        got = kestrel.open(path).focal(stat, radius, shape, clamp_border=False).to_memory().data
        if stat != "median":
            np.testing.assert_allclose(got, NUMPY_INSIDE[stat](windows), rtol=2e-6, atol=2e-4, err_msg=stat)
        elif radius == 1:
            square = nan_padded_windows(data, 1, footprint(1, "square"))
            np.testing.assert_array_equal(got, lower_middle(square).astype(np.float32))
        else:
            assert_median_close(got, lower_middle(windows), NUMPY_INSIDE["range"](windows))


def stream(chain):
    queue = chain.iter_begin()
    chunks = []
    while (chunk := queue.next()) is not None:
        chunks.append(chunk)
    chunks.sort(key=lambda c: c["y_offset"])
    return chunks


@pytest.mark.parametrize(
    "stat, radius, shape, clamp_border",
    [
        ("median", 4, "circle", True),
        ("median", 2, "square", False),
        ("median", 1, "square", False),
        ("max", 5, "circle", True),
        ("range", 3, "square", False),
        ("mean", 5, "square", True),
        ("std", 7, "circle", False),
        ("sum", 15, "square", True),
    ],
)
def test_many_strips_give_the_whole_raster_result(tmp_path, rng, monkeypatch, stat, radius, shape, clamp_border):
    data = noisy(rng, rows=150, cols=61)
    path = write_raster(tmp_path / "s.tif", data, ["BLOCKYSIZE=4"])
    chain = kestrel.open(path).focal(stat, radius, shape, clamp_border)
    whole = chain.to_memory().data
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")  # strips of one block: 4 rows
    chunks = stream(chain)
    assert len(chunks) > 10
    assert [c["y_offset"] for c in chunks] == list(np.cumsum([0] + [c["height"] for c in chunks[:-1]]))
    stitched = np.concatenate([c["data"] for c in chunks])
    if stat in ("mean", "std", "sum"):
        # Running sums start afresh in every strip, so their rounding may differ in the last place.
        np.testing.assert_allclose(stitched, whole, rtol=1e-6, atol=1e-6 * np.abs(whole).max())
    else:
        np.testing.assert_array_equal(stitched, whole)


@pytest.mark.parametrize(
    "stat, radius, shape",
    [
        ("mean", 3, "circle"),
        ("max", 2, "square"),
        ("std", 4, "square"),
        ("median", 1, "circle"),
        ("median", 5, "square"),
    ],
)
def test_focal_of_an_algebra_result(tmp_path, rng, stat, radius, shape):
    b1, b2 = noisy(rng), noisy(rng)
    path = write_raster(tmp_path / "b.tif", np.stack([b1, b2]))
    got = kestrel.open(path).algebra("B1 * 2 + B2").focal(stat, radius, shape).to_memory().data
    source = b1 * np.float32(2) + b2
    fp = footprint(radius, shape)
    if stat == "median" and radius == 1:
        np.testing.assert_array_equal(got, ndi.median_filter(source, size=3, mode="nearest"))
    elif stat == "median":
        a = source.astype(np.float64)
        assert_median_close(got, ndi.median_filter(a, footprint=fp, mode="nearest"), SCIPY["range"](a, fp))
    else:
        np.testing.assert_allclose(got, SCIPY[stat](source.astype(np.float64), fp), rtol=2e-6, atol=2e-4)


def test_median_rules(tmp_path):
    # Radius 2: 24 zeros and one 100 -> bin 0 holds 24 >= 13 values; the median is its centre.
    spike = np.zeros((5, 5), np.float32)
    spike[2, 2] = 100
    got = kestrel.open(write_raster(tmp_path / "spike.tif", spike)).focal("median", 2).to_memory().data
    assert got[2, 2] == np.float32(100 * 0.5 / 256)
    # A constant window needs no histogram: the median is the value itself.
    flat = np.full((9, 11), 7.25, np.float32)
    path = write_raster(tmp_path / "flat.tif", flat)
    for radius in (0, 1, 2, 4):
        for stat, value in [("median", 7.25), ("mean", 7.25), ("std", 0.0), ("range", 0.0)]:
            np.testing.assert_array_equal(kestrel.open(path).focal(stat, radius).to_memory().data,
                                          np.full_like(flat, value), err_msg=f"{stat} radius {radius}")


def test_argument_errors(raster):
    _, path = raster
    source = kestrel.open(path)
    with pytest.raises(RuntimeError, match="^Unknown focal stat: x$"):
        source.focal("x")
    with pytest.raises(RuntimeError, match="^Unknown focal stat: Mean$"):
        source.focal("Mean", 1, "disc")  # case matters, and the stat is checked first
    with pytest.raises(RuntimeError, match="^Unknown focal shape: disc$"):
        source.focal("mean", 1, "disc")
    with pytest.raises(RuntimeError, match="^Focal radius must be 0 or more, got -1$"):
        source.focal("mean", -1)
