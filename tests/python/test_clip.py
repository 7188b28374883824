"""Clipping to GeoJSON polygons: the kept pixels against gdal_rasterize and a NumPy statement of the rule."""
import json
import math

import numpy as np
import pytest
from osgeo import gdal, ogr

import kestrel
from conftest import write_raster

GT = (100.0, 2.0, 0.0, 200.0, 0.0, -2.0)  # pixel (c, r) covers x 100+2c.., y 200-2r..
W, H = 23, 17


def world(ring):
    """Pixel coordinates (column, row) to the grid's world coordinates."""
    return [[GT[0] + GT[1] * c, GT[3] + GT[5] * r] for c, r in ring]


def polygon(*rings):
    return {"type": "Polygon", "coordinates": [world(r) for r in rings]}


def square(c0, r0, c1, r1):
    return [(c0, r0), (c1, r0), (c1, r1), (c0, r1), (c0, r0)]


@pytest.fixture
def ones(tmp_path):
    return write_raster(tmp_path / "ones.tif", np.ones((H, W), np.float32), geotransform=GT)


def kept(path, *geometries):
    chain = kestrel.open(path).algebra("B1")
    for g in geometries:
        chain = chain.clip(g if isinstance(g, str) else json.dumps(g))
    return chain.to_memory().data != 0


def rasterize(geometry, tmp_path):
    src = tmp_path / "shape.geojson"
    src.write_text(json.dumps({"type": "FeatureCollection",
                               "features": [{"type": "Feature", "properties": {}, "geometry": geometry}]}))
    ds = gdal.GetDriverByName("MEM").Create("", W, H, 1, gdal.GDT_Byte)
    ds.SetGeoTransform(GT)
    gdal.Rasterize(ds, str(src), burnValues=[1])
    return ds.ReadAsArray() == 1


def rule(rings_px):
    """Rows tested along their centre line; a crossing pair (a, b) keeps columns floor(a) .. ceil(b) - 1."""
    mask = np.zeros((H, W), bool)
    edges = [(ring[k], ring[k + 1]) for ring in rings_px for k in range(len(ring) - 1)]
    for r in range(H):
        yc = r + 0.5
        xs = sorted(x0 + (yc - y0) / (y1 - y0) * (x1 - x0)
                    for (x0, y0), (x1, y1) in edges if (y0 <= yc < y1) or (y1 <= yc < y0))
        for a, b in zip(xs[0::2], xs[1::2]):
            lo, hi = max(math.floor(a), 0), min(math.ceil(b) - 1, W - 1)
            mask[r, lo:hi + 1] = True
    return mask


@pytest.mark.parametrize(
    "left, right, first, last",
    [(2.3, 5.6, 2, 5), (2.3, 5.2, 2, 5), (-0.7, 4.0, 0, 3), (20.5, 40.0, 20, 22)],
)
def test_columns_kept_for_fractional_edges(ones, left, right, first, last):
    mask = kept(ones, polygon(square(left, -5, right, H + 5)))
    expected = np.zeros(W, bool)
    expected[first:last + 1] = True
    assert (mask == expected).all()


U_SHAPE = [(2, 2), (12, 2), (12, 14), (9, 14), (9, 6), (5, 6), (5, 14), (2, 14), (2, 2)]


@pytest.mark.parametrize(
    "rings",
    [
        [square(2, 2, 6, 6)],
        [U_SHAPE],
        [square(3, 3, 15, 13), square(6, 5, 10, 9)],  # a square hole
    ],
    ids=["square", "u-shape", "hole"],
)
def test_pixel_aligned_polygons_match_gdal_rasterize(ones, tmp_path, rings):
    geometry = polygon(*rings)
    mask = kept(ones, geometry)
    np.testing.assert_array_equal(mask, rasterize(geometry, tmp_path))
    np.testing.assert_array_equal(mask, rule(rings))


@pytest.mark.parametrize(
    "ring",
    [
        [(1.2, 0.3), (19.7, 8.1), (4.4, 15.9), (1.2, 0.3)],  # triangle
        [(0.5, 1.25), (7.75, 0.4), (21.3, 6.6), (14.2, 16.7), (9.9, 9.1), (2.1, 12.8), (0.5, 1.25)],
        [(3, 2.5), (10, 8.5), (3, 14.5), (3, 2.5)],  # vertices exactly on row centre lines
    ],
    ids=["triangle", "fractional", "vertex-on-centre-line"],
)
def test_general_polygons_follow_the_centre_line_rule(ones, ring):
    np.testing.assert_array_equal(kept(ones, polygon(ring)), rule([ring]))


def test_vertex_on_a_centre_line_counts_once(ones):
    # A diamond whose left and right vertices lie on row 5's centre line: that row is one span.
    diamond = [(4, 0.5), (10, 5.5), (4, 10.5), (-2, 5.5), (4, 0.5)]
    mask = kept(ones, polygon(diamond))
    np.testing.assert_array_equal(mask, rule([diamond]))
    assert mask[5, 0:10].all() and not mask[5, 10:].any()


def test_union_of_multipolygon_members_and_of_clip_operations(ones):
    a, b = square(1, 1, 8, 8), square(5, 5, 14, 12)
    multi = {"type": "MultiPolygon", "coordinates": [[world(a)], [world(b)]]}
    expected = rule([a]) | rule([b])
    np.testing.assert_array_equal(kept(ones, multi), expected)
    np.testing.assert_array_equal(kept(ones, polygon(a), polygon(b)), expected)


@pytest.mark.parametrize(
    "geometry",
    [
        {"type": "Point", "coordinates": world([(5, 5)])[0]},
        polygon(square(40, 40, 60, 60)),
        {"type": "LineString", "coordinates": world([(0, 0), (10, 10)])},
        {"type": "FeatureCollection", "features": []},
    ],
    ids=["point", "outside", "line", "empty-collection"],
)
def test_geometries_that_keep_nothing(ones, geometry):
    assert not kept(ones, geometry).any()


def test_feature_and_feature_collection(ones):
    a, b = square(1, 1, 6, 6), square(10, 3, 20, 9)
    feature = {"type": "Feature", "properties": {"name": "a"}, "geometry": polygon(a)}
    collection = {"type": "FeatureCollection", "features": [feature, {"type": "Feature", "properties": {},
                                                                       "geometry": polygon(b)}]}
    np.testing.assert_array_equal(kept(ones, feature), rule([a]))
    np.testing.assert_array_equal(kept(ones, collection), rule([a]) | rule([b]))


@pytest.mark.parametrize("text", ["not json", "{\"type\": \"Polygon\"}", "/etc/passwd", "{}"])
def test_invalid_geojson(ones, text):
    with pytest.raises(RuntimeError) as err:
        kestrel.open(ones).algebra("B1").clip(text).to_memory()
    assert str(err.value) == "Invalid GeoJSON for clip operation."


def test_non_invertible_geotransform(tmp_path):
    path = write_raster(tmp_path / "flat.tif", np.ones((4, 4), np.float32), geotransform=(0, 1, 2, 0, 1, 2))  # rows parallel to columns
    with pytest.raises(RuntimeError) as err:
        kestrel.open(path).algebra("B1").clip(json.dumps(polygon(square(0, 0, 2, 2)))).to_memory()
    assert str(err.value) == "Cannot clip: the output grid's geotransform is not invertible."


def test_outside_values_become_zero_keeping_nan_and_sign(tmp_path):
    data = np.array([[-3.0, np.nan, 4.0, -1.0]], np.float32)
    path = write_raster(tmp_path / "v.tif", data, geotransform=(0, 1, 0, 0, 0, 1))
    keep_first_two = {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 1], [0, 1], [0, 0]]]}
    out = kestrel.open(path).algebra("B1").clip(json.dumps(keep_first_two)).to_memory().data
    assert out[0, 0] == -3.0 and np.isnan(out[0, 1])
    assert out[0, 2] == 0.0 and not np.signbit(out[0, 2])
    assert out[0, 3] == 0.0 and np.signbit(out[0, 3])  # -1 × 0
    nan_outside = {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}
    assert np.isnan(kestrel.open(path).algebra("B1").clip(json.dumps(nan_outside)).to_memory().data[0, 1])


def test_clipped_result_same_for_every_output_and_chunking(tmp_path, rng, monkeypatch):
    data = rng.standard_normal((2, 301, 67)).astype(np.float32)
    path = write_raster(tmp_path / "c.tif", data, ["BLOCKYSIZE=2"], geotransform=(0, 1, 0, 0, 0, 1))
    ring = [(3.3, 5.5), (60.2, 40.7), (30.1, 290.2), (1.5, 200.9), (3.3, 5.5)]
    shape = {"type": "Polygon", "coordinates": [ring]}
    chain = kestrel.open(path).algebra("B1 - B2").clip(json.dumps(shape))
    whole = chain.to_memory().data
    expected_mask = np.zeros((301, 67), bool)
    for r in range(301):  # the rule on this grid (pixel = world coordinates)
        yc = r + 0.5
        xs = sorted(x0 + (yc - y0) / (y1 - y0) * (x1 - x0) for (x0, y0), (x1, y1) in zip(ring, ring[1:])
                    if (y0 <= yc < y1) or (y1 <= yc < y0))
        for a, b in zip(xs[0::2], xs[1::2]):
            expected_mask[r, max(math.floor(a), 0):min(math.ceil(b) - 1, 66) + 1] = True
    np.testing.assert_array_equal(whole, np.where(expected_mask, data[0] - data[1], 0).astype(np.float32))
    out = str(tmp_path / "clipped.tif")
    chain.save_local(out)
    np.testing.assert_array_equal(gdal.Open(out).ReadAsArray(), whole)
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")
    queue = chain.iter_begin(buf_chunks=2)
    streamed = np.zeros_like(whole)
    count = 0
    while (chunk := queue.next()) is not None:
        streamed[chunk["y_offset"]:chunk["y_offset"] + chunk["height"]] = chunk["data"]
        count += 1
    assert count > 8
    np.testing.assert_array_equal(streamed, whole)
