"""GLCM texture end to end, against scikit-image's graycomatrix + graycoprops."""
import numpy as np
import pytest
from osgeo import gdal
from skimage.feature import graycomatrix, graycoprops

import kestrel
from conftest import write_raster

FEATURES = ["asm", "contrast", "correlation", "variance", "homogeneity", "sum_average", "sum_variance",
            "sum_entropy", "entropy", "diff_variance", "diff_entropy", "dissimilarity", "autocorrelation",
            "max_probability", "cluster_shade", "cluster_prominence", "imc1", "imc2"]
BAND = {name: b for b, name in enumerate(FEATURES)}
# scikit-image's property names for the features it shares with us.
SKIMAGE = {"contrast": "contrast", "dissimilarity": "dissimilarity", "homogeneity": "homogeneity", "asm": "ASM",
           "correlation": "correlation"}

# Our directions (dx to the right, dy downward) in band-block order, and the scikit-image angle
# that pairs the same pixels: its 45° offset is one row down and one column right, its 135° one row
# down and one column left (for a symmetric matrix the opposite offset is the same matrix).
DIRECTIONS = [((1, 0), 0.0), ((1, 1), np.pi / 4), ((0, 1), np.pi / 2), ((-1, 1), 3 * np.pi / 4)]


def quantise(values, levels, val_min, val_max, log_scale=False):
    """Our quantisation rule, in float32 as the kernels compute it."""
    v = np.asarray(values, np.float32)
    if log_scale:
        with np.errstate(divide="ignore", invalid="ignore"):
            v = np.where(v > 0, np.log2(v) * np.float32(0.30103) * np.float32(10), np.float32(-100)).astype(np.float32)
    inv = np.float32(1) / np.float32(val_max - val_min) if val_max > val_min else np.float32(1)
    with np.errstate(invalid="ignore"):
        q = (v - np.float32(val_min)) * inv * np.float32(levels)
    q = np.nan_to_num(q, nan=0.0)
    return np.trunc(np.minimum(levels - 1, np.maximum(0, q))).astype(np.uint8)


def skimage_window(q, x, y, r, direction, angle, levels):
    """scikit-image's properties for the pairs of our window at (x, y): the window grown by one
    pixel on the side its neighbours reach, so that scikit-image pairs exactly our w² pairs."""
    dx, dy = direction
    rows = slice(y - r, y + r + 1 + max(dy, 0))
    cols = slice(x - r + min(dx, 0), x + r + 1 + max(dx, 0))
    m = graycomatrix(q[rows, cols], [1], [angle], levels=levels, symmetric=True, normed=True)
    return {name: graycoprops(m, prop)[0, 0] for name, prop in SKIMAGE.items()}


def skimage_pairs(pairs, levels):
    """scikit-image's properties for an arbitrary list of (reference, neighbour) levels: a two-row
    image whose columns are the pairs, read downward."""
    image = np.asarray(pairs, np.uint8).T
    m = graycomatrix(image, [1], [np.pi / 2], levels=levels, symmetric=True, normed=True)
    return {name: graycoprops(m, prop)[0, 0] for name, prop in SKIMAGE.items()}


def expect_close(ours, theirs, where):
    for name, value in theirs.items():
        got = ours[BAND[name]]
        if name == "correlation" and ours[BAND["variance"]] == 0:
            continue  # scikit-image reports 1 for a window without variance, we report 0
        assert got == pytest.approx(value, rel=2e-5, abs=2e-6), f"{where}: {name}"


@pytest.mark.parametrize("window, levels, log_scale", [(5, 8, False), (7, 32, False), (3, 16, True), (1, 4, False)])
def test_interior_windows_match_scikit_image_per_direction(tmp_path, rng, window, levels, log_scale):
    data = (rng.random((26, 29)) * 900 + 1).astype(np.float32)
    val_min, val_max = (0.0, 30.0) if log_scale else (1.0, 901.0)
    path = write_raster(tmp_path / "t.tif", data)
    out = kestrel.open(path).texture(window=window, levels=levels, direction_mode="separate", log_scale=log_scale,
                                     val_min=val_min, val_max=val_max).to_memory().data
    assert out.shape == (72, 26, 29) and out.dtype == np.float32
    q = quantise(data, levels, val_min, val_max, log_scale)
    r = window // 2
    for y, x in [(r + 1, r + 1), (12, 14), (26 - r - 2, 29 - r - 2), (9, 20)]:
        for d, (direction, angle) in enumerate(DIRECTIONS):
            theirs = skimage_window(q, x, y, r, direction, angle, levels)
            expect_close(out[18 * d:18 * (d + 1), y, x], theirs, f"pixel ({x}, {y}) direction {direction}")


# The second layout reads strips of 32 rows and a last strip of 8, whose planes are still a full
# strip apart.
@pytest.mark.parametrize("options", [[], ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"]])
def test_average_is_the_mean_of_the_four_directions(tmp_path, rng, options):
    data = rng.random((40, 24)).astype(np.float32)
    path = write_raster(tmp_path / "a.tif", data, options)
    src = kestrel.open(path)
    averaged = src.texture(window=5, levels=16, val_min=0.0, val_max=1.0).to_memory().data
    separate = src.texture(window=5, levels=16, val_min=0.0, val_max=1.0, direction_mode="separate").to_memory().data
    assert averaged.shape == (18, 40, 24)
    np.testing.assert_allclose(averaged, separate.reshape(4, 18, 40, 24).mean(axis=0), rtol=1e-5, atol=1e-6)
    q = quantise(data, 16, 0.0, 1.0)
    for y, x in [(5, 5), (10, 17), (15, 3), (36, 12)]:
        per_direction = [skimage_window(q, x, y, 2, direction, angle, 16) for direction, angle in DIRECTIONS]
        mean = {name: np.mean([p[name] for p in per_direction]) for name in SKIMAGE}
        for name, value in mean.items():
            assert averaged[BAND[name], y, x] == pytest.approx(value, rel=2e-5, abs=2e-6), (x, y, name)


# Windows at the raster's edges repeat its first and last rows and columns, and strips of a few
# rows meet in the middle: every pixel, against the pairs of the clamped window.
@pytest.mark.parametrize("options", [["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"], ["BLOCKYSIZE=3"]])
def test_every_pixel_with_clamped_windows_matches_scikit_image(tmp_path, rng, options):
    height, width, window, levels = 19, 17, 5, 8
    data = rng.random((height, width)).astype(np.float32)
    path = write_raster(tmp_path / "e.tif", data, options)
    out = kestrel.open(path).texture(window=window, levels=levels, direction_mode="separate",
                                     val_min=0.0, val_max=1.0).to_memory().data
    q = quantise(data, levels, 0.0, 1.0)
    r = window // 2
    for (dx, dy), _ in DIRECTIONS:
        d = [dir_ for dir_, _ in DIRECTIONS].index((dx, dy))
        for y in range(height):
            for x in range(width):
                pairs = []
                for t in range(window * window):
                    row = y - r + t // window  # rows beyond the raster repeat its first or last row
                    col = min(max(x - r + t % window, 0), width - 1)
                    ncol = min(max(col + dx, 0), width - 1)
                    pairs.append((q[min(max(row, 0), height - 1), col], q[min(max(row + dy, 0), height - 1), ncol]))
                expect_close(out[18 * d:18 * (d + 1), y, x], skimage_pairs(pairs, levels), f"({x}, {y}) {(dx, dy)}")


# A window's pairs reach one row below it, so a strip needs that row too: the same raster read in
# strips of 32 rows (tiles of 16) and in one strip (a single 40-row block) gives the same result.
def test_strip_boundaries_do_not_change_the_result(tmp_path, rng):
    data = rng.random((40, 23)).astype(np.float32)
    tiled = write_raster(tmp_path / "tiled.tif", data, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])
    whole = write_raster(tmp_path / "whole.tif", data, ["BLOCKYSIZE=40"])
    args = dict(window=7, levels=16, direction_mode="separate", val_min=0.0, val_max=1.0)
    np.testing.assert_array_equal(kestrel.open(tiled).texture(**args).to_memory().data,
                                  kestrel.open(whole).texture(**args).to_memory().data)


# Stripes tell the four blocks of the separate layout apart: pairs along the stripes never differ.
@pytest.mark.parametrize("orientation, flat_blocks", [("horizontal", [0]), ("vertical", [2])])
def test_separate_layout_puts_each_direction_in_its_own_block(tmp_path, orientation, flat_blocks):
    stripes = np.indices((12, 12))[0 if orientation == "horizontal" else 1] % 2
    path = write_raster(tmp_path / "s.tif", stripes.astype(np.float32))
    out = kestrel.open(path).texture(window=3, levels=4, direction_mode="separate").to_memory().data
    contrast = out[[18 * d + BAND["contrast"] for d in range(4)], 6, 6]
    for d in range(4):
        # levels 0 and 3 (value range 0 … 1): a pair across stripes differs by 3
        assert contrast[d] == pytest.approx(0.0 if d in flat_blocks else 9.0), (orientation, d)


def test_constant_raster(tmp_path):
    path = write_raster(tmp_path / "c.tif", np.full((9, 11), 42.0, np.float32))
    out = kestrel.open(path).texture(window=3, levels=32).to_memory().data
    expected = {"asm": 1, "max_probability": 1, "entropy": 0, "contrast": 0, "dissimilarity": 0, "homogeneity": 1,
                "correlation": 0, "imc1": 0}
    for name, value in expected.items():
        np.testing.assert_array_equal(out[BAND[name]], np.float32(value), err_msg=name)


def test_diff_variance_is_contrast_minus_squared_dissimilarity(tmp_path, rng):
    path = write_raster(tmp_path / "d.tif", rng.random((15, 16)).astype(np.float32))
    out = kestrel.open(path).texture(window=5, levels=16, direction_mode="separate").to_memory().data
    for d in range(4):
        block = out[18 * d:18 * (d + 1)].astype(np.float64)
        np.testing.assert_allclose(block[BAND["diff_variance"]],
                                   block[BAND["contrast"]] - block[BAND["dissimilarity"]] ** 2, rtol=1e-5, atol=1e-6)


def test_value_range_comes_from_gdal_statistics_when_both_ends_are_zero(tmp_path, rng):
    data = (rng.random((14, 13)) * 50 + 100).astype(np.float32)
    path = write_raster(tmp_path / "v.tif", data)
    src = kestrel.open(path)
    automatic = src.texture(window=3, levels=8).to_memory().data
    explicit = src.texture(window=3, levels=8, val_min=float(data.min()), val_max=float(data.max())).to_memory().data
    np.testing.assert_array_equal(automatic, explicit)
    # Statistics stored with the file win over the pixels: GDAL's GetMinimum/GetMaximum answer first.
    ds = gdal.Open(path, gdal.GA_Update)
    ds.GetRasterBand(1).SetStatistics(0.0, 400.0, 125.0, 10.0)
    ds = None
    stored = kestrel.open(path).texture(window=3, levels=8).to_memory().data
    np.testing.assert_array_equal(stored, src.texture(window=3, levels=8, val_min=0.0, val_max=400.0).to_memory().data)
    assert not np.array_equal(stored, automatic)


def test_even_window_grows_by_one(tmp_path, rng):
    path = write_raster(tmp_path / "w.tif", rng.random((10, 12)).astype(np.float32))
    src = kestrel.open(path)
    np.testing.assert_array_equal(src.texture(window=4, levels=8).to_memory().data,
                                  src.texture(window=5, levels=8).to_memory().data)


@pytest.mark.parametrize("kwargs, message", [
    ({"levels": 1}, "GLCM levels must be between 2 and 128"),
    ({"levels": 129}, "GLCM levels must be between 2 and 128"),
    ({"window": 0}, "GLCM window must be between 1 and 255"),
    ({"window": 256}, "GLCM window must be between 1 and 255"),
    ({"features": ["contrast", "x"]}, "Unknown GLCM feature: x"),
])
def test_parameter_checks(tmp_path, kwargs, message):
    path = write_raster(tmp_path / "p.tif", np.zeros((4, 4), np.float32))
    with pytest.raises(RuntimeError, match=message):
        kestrel.open(path).texture(**kwargs)


@pytest.mark.parametrize("levels, window", [(2, 3), (128, 3), (128, 255)])
def test_extreme_levels_and_windows_run(tmp_path, rng, levels, window):
    data = rng.random((6, 7)).astype(np.float32)
    path = write_raster(tmp_path / "x.tif", data)
    out = kestrel.open(path).texture(window=window, levels=levels, val_min=0.0, val_max=1.0).to_memory().data
    assert out.shape == (18, 6, 7) and np.isfinite(out).all()
    assert np.all(out[BAND["asm"]] > 0) and np.all(out[BAND["asm"]] <= 1)
    assert np.all(out[BAND["max_probability"]] <= 1)
