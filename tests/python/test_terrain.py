"""Terrain metrics end to end, against gdaldem and NumPy statements of the formulas."""
import subprocess

import numpy as np
import pytest
from osgeo import gdal

import kestrel
from conftest import write_raster

# 10 m pixels of a projected CRS (the conftest default), north up.
GT = (500000.0, 10.0, 0.0, 4200000.0, 0.0, -10.0)
# Striped in blocks of 16 rows, so that the result is assembled from several strips and every strip
# boundary is checked along with the rest.
LAYOUT = ["BLOCKYSIZE=16"]
METHODS = {"horn": [], "zevenbergen": ["-alg", "ZevenbergenThorne"]}


def synthetic_dem(rng, rows=157, cols=181):
    """Hills on a tilted plane with noise, around 1200 m, and a level plateau (flat cells)."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    z = 1200 + 0.8 * x - 0.5 * y + 60 * np.sin(x / 13.0) * np.cos(y / 17.0) + 25 * np.sin((x + 2 * y) / 29.0)
    z += rng.normal(0.0, 1.5, z.shape)
    z[100:130, 20:60] = 1100.0
    return z.astype(np.float32)


@pytest.fixture
def dem(tmp_path, rng):
    data = synthetic_dem(rng)
    return write_raster(tmp_path / "dem.tif", data, LAYOUT, geotransform=GT), data


def gdaldem(tmp_path, mode, src, *options):
    out = str(tmp_path / f"gdaldem_{mode}_{abs(hash(options))}.tif")
    subprocess.run(["gdaldem", mode, src, out, "-q", *options], check=True)
    return gdal.Open(out).ReadAsArray().astype(np.float64)


def interior(a):
    return a[..., 1:-1, 1:-1]


def terrain(path, metrics, **kwargs):
    return kestrel.open(path).terrain(metrics, **kwargs).to_memory().data


def angle_gap(a, b):
    d = np.mod(np.abs(a - b), 360.0)
    return np.minimum(d, 360.0 - d)


# ---- against gdaldem ------------------------------------------------------------------------------


@pytest.mark.parametrize("method", sorted(METHODS))
@pytest.mark.parametrize("unit, percent", [("degrees", False), ("percent", True)])
def test_slope_matches_gdaldem(tmp_path, dem, method, unit, percent):
    path, _ = dem
    ours = terrain(path, ["slope"], unit=unit, method=method)
    theirs = gdaldem(tmp_path, "slope", path, *METHODS[method], *(["-p"] if percent else []))
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(interior(ours), interior(theirs), rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("method", sorted(METHODS))
def test_aspect_matches_gdaldem_including_flat_cells(tmp_path, dem, method):
    path, _ = dem
    ours = interior(terrain(path, ["aspect"], method=method))
    theirs = interior(gdaldem(tmp_path, "aspect", path, *METHODS[method]))
    slope = interior(gdaldem(tmp_path, "slope", path, *METHODS[method]))
    flat = theirs == -9999.0
    assert flat.sum() > 500  # the plateau
    np.testing.assert_array_equal(ours == -9999.0, flat)
    assert ((ours[~flat] >= 0.0) & (ours[~flat] < 360.0)).all()
    # gdaldem sums ~1200 m elevations in float32 before differencing, a few 1e-4 m of rounding over
    # a run of 8 cells: the direction of a nearly level cell is only that well determined.
    run = 8 * 10.0 * np.tan(np.radians(slope[~flat]))
    assert (angle_gap(ours[~flat], theirs[~flat]) < 1e-2 + np.degrees(2e-3 / run)).all()


@pytest.mark.parametrize("method", sorted(METHODS))
@pytest.mark.parametrize("azimuth", [0.0, 90.0, 225.0, 315.0])
def test_hillshade_matches_gdaldem_at_every_sun_azimuth(tmp_path, dem, method, azimuth):
    path, _ = dem
    ours = interior(terrain(path, ["hillshade"], sun_azimuth=azimuth, sun_altitude=40.0, method=method))
    theirs = interior(gdaldem(tmp_path, "hillshade", path, "-az", str(azimuth), "-alt", "40", *METHODS[method]))
    # gdaldem writes bytes 1 + 254·v (1 where the sun does not reach); we write 255·v.
    rescaled = (theirs - 1.0) * 255.0 / 254.0
    assert np.abs(ours - rescaled).max() <= 1.0
    assert ours.min() >= 0.0


@pytest.mark.parametrize(
    "metric, mode, options",
    [("tri", "TRI", ["-alg", "Riley"]), ("tpi", "TPI", []), ("roughness", "roughness", [])],
)
def test_window_metrics_match_gdaldem(tmp_path, dem, metric, mode, options):
    path, _ = dem
    ours = interior(terrain(path, [metric]))
    theirs = interior(gdaldem(tmp_path, mode, path, *options))
    # gdaldem works on the float32 elevations (ulp 1.2e-4 m at 1200 m) and sums them before
    # differencing; ours differences first.
    np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=5e-4)


# ---- bands ----------------------------------------------------------------------------------------


def test_bands_follow_the_metric_table_not_the_call_and_duplicates_collapse(dem):
    path, _ = dem
    slope = terrain(path, ["slope"])
    hillshade = terrain(path, ["hillshade"])
    both = terrain(path, ["hillshade", "slope"])
    assert both.shape == (2,) + slope.shape and both.dtype == np.float32
    np.testing.assert_array_equal(both[0], slope)
    np.testing.assert_array_equal(both[1], hillshade)
    np.testing.assert_array_equal(terrain(path, ["slope", "slope"]), slope)
    assert terrain(path, []).shape == slope.shape  # no metrics means slope

    names = ["total_curv", "aspect", "tpi", "plan_curv", "slope", "roughness", "hillshade", "prof_curv", "tri"]
    everything = terrain(path, names)
    table = ["slope", "aspect", "hillshade", "tri", "tpi", "roughness", "prof_curv", "plan_curv", "total_curv"]
    assert everything.shape == (9,) + slope.shape
    for band, name in enumerate(table):
        np.testing.assert_array_equal(everything[band], terrain(path, [name]), err_msg=name)


def test_save_local_writes_one_band_per_metric(tmp_path, dem):
    path, _ = dem
    chain = kestrel.open(path).terrain(["aspect", "slope", "tpi"])
    expected = chain.to_memory().data
    out = str(tmp_path / "terrain.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    assert ds.RasterCount == 3
    for band in range(3):
        np.testing.assert_array_equal(ds.GetRasterBand(band + 1).ReadAsArray(), expected[band])


# ---- cell sizes, edges and chains -----------------------------------------------------------------


def numpy_horn_slope(z, cell_x, cell_y):
    """Horn's slope in degrees, with the rows and columns beyond the raster repeating its edge."""
    p = np.pad(z.astype(np.float64), 1, mode="edge")
    a, b, c = p[:-2, :-2], p[:-2, 1:-1], p[:-2, 2:]
    d, f = p[1:-1, :-2], p[1:-1, 2:]
    g, h, i = p[2:, :-2], p[2:, 1:-1], p[2:, 2:]
    dzdx = ((c + 2 * f + i) - (a + 2 * d + g)) / (8 * cell_x)
    dzdy = ((g + 2 * h + i) - (a + 2 * b + c)) / (8 * cell_y)
    return np.degrees(np.arctan(np.hypot(dzdx, dzdy)))


def test_geographic_source_measures_slope_in_metres_at_its_middle_latitude(tmp_path, rng):
    rows, cols, step = 120, 90, 0.0005
    z = synthetic_dem(rng, rows, cols) * 0.3
    top = 60.03
    path = write_raster(tmp_path / "geo.tif", z, LAYOUT, geotransform=(10.0, step, 0.0, top, 0.0, -step), epsg=4326)
    latitude = top - rows * 0.5 * step
    cell_x = np.cos(np.radians(latitude)) * step * 111320.0
    cell_y = step * 111320.0
    ours = terrain(path, ["slope"])
    # Every pixel, edges included: the edges see repeated rows and columns.
    np.testing.assert_allclose(ours, numpy_horn_slope(z, cell_x, cell_y), rtol=1e-4, atol=1e-4)
    # At 60° the east-west cell is half the north-south one: treating them as equal is far off.
    assert np.abs(ours - numpy_horn_slope(z, cell_y, cell_y)).max() > 1.0


def test_edges_of_a_projected_raster_repeat_the_outermost_rows_and_columns(dem):
    path, data = dem
    np.testing.assert_allclose(terrain(path, ["slope"]), numpy_horn_slope(data, 10.0, 10.0), rtol=1e-4, atol=1e-4)


def test_algebra_before_terrain_is_applied_first(tmp_path, dem):
    path, data = dem
    doubled = write_raster(tmp_path / "doubled.tif", data * np.float32(2), LAYOUT, geotransform=GT)
    chained = kestrel.open(path).algebra("B1 * 2").terrain(["slope"]).to_memory().data
    np.testing.assert_array_equal(chained, terrain(doubled, ["slope"]))
    assert np.abs(chained - terrain(path, ["slope"])).max() > 1.0
