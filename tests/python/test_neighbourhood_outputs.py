"""Neighbourhood chains through every output, in one strip and in many, and how they combine."""
import json

import numpy as np
import pytest
from osgeo import gdal

import kestrel
from conftest import write_raster

H, W = 157, 61


@pytest.fixture
def dem(tmp_path, rng):
    y, x = np.mgrid[0:H, 0:W]
    z = 300 + 40 * np.sin(x / 9.0) * np.cos(y / 13.0) + rng.normal(0, 2, (H, W))
    two = np.stack([z, z * 0.5 + rng.normal(0, 1, (H, W))]).astype(np.float32)
    return write_raster(tmp_path / "dem.tif", two, ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"])


CHAINS = {
    "focal": lambda c: c.focal(stat="std", radius=3, shape="circle"),
    "terrain": lambda c: c.terrain(metrics=["slope", "aspect", "hillshade", "tpi"]),
    "texture": lambda c: c.texture(window=5, levels=8, direction_mode="separate"),
    "algebra-focal": lambda c: c.algebra("B1 - B2 * 2").focal(stat="median", radius=2),
}


def stream(chain, **kwargs):
    parts = {}
    queue = chain.iter_begin(**kwargs)
    while (chunk := queue.next()) is not None:
        parts[chunk["y_offset"]] = chunk["data"]
    data = [parts[k] for k in sorted(parts)]
    return np.concatenate(data, axis=-2), len(parts)


@pytest.mark.parametrize("name", sorted(CHAINS))
def test_every_output_and_strip_layout_agree(tmp_path, dem, monkeypatch, name):
    chain = CHAINS[name](kestrel.open(dem))
    whole = chain.to_memory().data
    bands = whole.shape[0] if whole.ndim == 3 else 1

    out = str(tmp_path / f"{name}.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    assert ds.RasterCount == bands
    for b in range(bands):
        np.testing.assert_array_equal(ds.GetRasterBand(b + 1).ReadAsArray(), whole[b] if bands > 1 else whole)

    # Strips of one block each: every strip boundary must give the one-strip result.
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "30000")
    streamed, chunks = stream(chain, buf_chunks=2)
    assert chunks >= 9
    if name == "focal":  # running sums restart per strip: moments may differ in the last bit
        np.testing.assert_allclose(streamed, whole, rtol=1e-6, atol=1e-5)
    else:
        np.testing.assert_array_equal(streamed, whole)


def test_clip_applies_to_the_neighbourhood_result(tmp_path, dem):
    info = kestrel.open(dem).get_info()
    x0, dx, _, y0, _, dy = info["geotransform"]
    ring = [[x0 + dx * c, y0 + dy * r] for c, r in [(10, 20), (50, 20), (50, 120), (10, 120), (10, 20)]]
    shape = json.dumps({"type": "Polygon", "coordinates": [ring]})
    chain = kestrel.open(dem).terrain(metrics=["slope", "hillshade"])
    full = chain.to_memory().data
    clipped = chain.clip(shape).to_memory().data
    inside = np.zeros((H, W), bool)
    inside[20:120, 10:50] = True
    for b in range(2):
        np.testing.assert_array_equal(clipped[b][inside], full[b][inside])
        assert (clipped[b][~inside] == 0).all()


@pytest.mark.parametrize(
    "make",
    [
        lambda c: c.focal().terrain(),
        lambda c: c.texture(window=3).focal(),
        lambda c: c.focal().focal(stat="max"),
    ],
)
def test_one_neighbourhood_operation_per_chain(dem, make):
    with pytest.raises(RuntimeError) as err:
        make(kestrel.open(dem)).to_memory()
    assert str(err.value) == (
        "A chain can hold one focal(), terrain() or texture() operation, without reproject(), for now."
    )


def test_progress_per_strip_when_verbose(dem, capfd):
    kestrel.open(dem).focal().to_memory(verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("0") and out.rstrip().endswith("100 - done.")
    kestrel.open(dem).focal().to_memory()
    assert capfd.readouterr().out == ""
