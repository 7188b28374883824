"""Benchmark input: a synthetic 4-band uint16 scene, generated once and reused.

The scene looks like a small multispectral image (bands: blue, green, red, near-infrared) so that
DEFLATE compresses it about as well as real imagery, and NDVI spans water, soil and vegetation:

* a map of land-cover parcels (about 128 px across, with wavy boundaries), each parcel with its own
  class (water, bare soil, grass, crop, forest) and its own brightness;
* a smooth illumination field (a few low-frequency waves, +-10 %);
* per-pixel sensor noise (2 % of the signal plus 15 DN).

Everything comes from a fixed seed, and each 512-row stripe draws its noise from its own seeded
generator, so the file is identical however it is produced. It is written stripe by stripe (one
row of 512 x 512 tiles at a time) and renamed into place only when complete, so an interrupted
run never leaves a file that looks valid.
"""
from __future__ import annotations

import math
import os
import time

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

SEED = 20240611
BANDS = 4
TILE = 512
PARCEL = 128  # parcel size in pixels
# Version of the generator; bump it when the content changes so old files are regenerated.
GENERATOR_TAG = "kestrel-bench-scene-v1"

# Mean digital numbers (reflectance x 10000) per class for blue, green, red, near-infrared.
CLASS_DN = np.array(
    [
        [600, 500, 300, 150],  # water
        [1200, 1500, 1800, 2400],  # bare soil
        [500, 800, 600, 3000],  # grass
        [400, 700, 400, 4000],  # crop
        [300, 500, 300, 2800],  # forest
    ],
    dtype=np.float32,
)
CLASS_WEIGHTS = np.array([0.08, 0.2, 0.27, 0.3, 0.15])


def scene_path(data_dir: str, size: int) -> str:
    return os.path.join(data_dir, f"scene_{size}.tif")


def _tag(size: int) -> str:
    return f"{GENERATOR_TAG}:{size}x{size}x{BANDS}:seed={SEED}"


def is_valid(path: str, size: int) -> bool:
    """True when path holds a complete scene of this size made by this generator."""
    if not os.path.isfile(path):
        return False
    try:
        ds = gdal.Open(path)
    except RuntimeError:
        return False
    try:
        if (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) != (size, size, BANDS):
            return False
        if ds.GetMetadataItem("KESTREL_BENCH") != _tag(size):
            return False
        for i in range(1, BANDS + 1):
            band = ds.GetRasterBand(i)
            if band.DataType != gdal.GDT_UInt16 or band.GetBlockSize() != [TILE, TILE]:
                return False
        return ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") == "DEFLATE"
    finally:
        ds = None


class _Scene:
    """The low-resolution parts of the scene, small enough to hold whole."""

    def __init__(self, size: int):
        rng = np.random.default_rng(SEED)
        n = size // PARCEL + 3
        self.size = size
        self.classes = rng.choice(len(CLASS_DN), size=(n, n), p=CLASS_WEIGHTS)
        self.brightness = rng.uniform(0.85, 1.15, size=(n, n)).astype(np.float32)
        # Wavy parcel boundaries: row shift as a function of column and vice versa.
        self.warp_amp = rng.uniform(10, 30, size=2)
        self.warp_period = rng.uniform(250, 700, size=2)
        self.warp_phase = rng.uniform(0, 2 * math.pi, size=2)
        # Illumination: a few separable low-frequency waves.
        self.waves = [
            (rng.uniform(0.02, 0.04), rng.uniform(1500, 6000), rng.uniform(1500, 6000),
             rng.uniform(0, 2 * math.pi), rng.uniform(0, 2 * math.pi))
            for _ in range(3)
        ]

    def stripe(self, y0: int, rows: int) -> np.ndarray:
        """Bands x rows x size uint16 for rows [y0, y0 + rows)."""
        size = self.size
        y = np.arange(y0, y0 + rows, dtype=np.float32)[:, None]
        x = np.arange(size, dtype=np.float32)[None, :]
        a, p, ph = self.warp_amp, self.warp_period, self.warp_phase
        yy = y + a[0] * np.sin(x / p[0] + ph[0]) + PARCEL
        xx = x + a[1] * np.sin(y / p[1] + ph[1]) + PARCEL
        iy = (yy // PARCEL).astype(np.intp)
        ix = (xx // PARCEL).astype(np.intp)
        cls = self.classes[iy, ix]
        light = self.brightness[iy, ix]
        for amp, py, px, phy, phx in self.waves:
            light = light + amp * np.sin(y / py * 2 * math.pi + phy) * np.cos(x / px * 2 * math.pi + phx)

        rng = np.random.default_rng([SEED, y0])
        out = np.empty((BANDS, rows, size), dtype=np.uint16)
        for b in range(BANDS):
            signal = CLASS_DN[:, b][cls] * light
            noise = rng.standard_normal((rows, size), dtype=np.float32)
            signal += noise * (0.02 * signal + 15.0)
            np.clip(signal, 1, 65535, out=signal)
            out[b] = signal
        return out


def generate(path: str, size: int, log=print) -> None:
    """Write the scene to path (through a temporary name, renamed at the end)."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    partial = path + ".partial"
    if os.path.exists(partial):
        os.remove(partial)
    t0 = time.perf_counter()
    log(f"generating {path} ({size} x {size}, {BANDS} bands uint16, tiled {TILE}, DEFLATE) ...")
    scene = _Scene(size)
    driver = gdal.GetDriverByName("GTiff")
    ds = driver.Create(
        partial, size, size, BANDS, gdal.GDT_UInt16,
        options=["TILED=YES", f"BLOCKXSIZE={TILE}", f"BLOCKYSIZE={TILE}", "COMPRESS=DEFLATE",
                 "NUM_THREADS=ALL_CPUS", "BIGTIFF=IF_SAFER"],
    )
    # A 10 m UTM grid (zone 32N), so the file is georeferenced like a real scene.
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0))
    ds.SetProjection(_utm32n_wkt())
    ds.SetMetadataItem("KESTREL_BENCH", _tag(size))
    for i, name in enumerate(("blue", "green", "red", "nir"), start=1):
        ds.GetRasterBand(i).SetDescription(name)
    for y0 in range(0, size, TILE):
        rows = min(TILE, size - y0)
        ds.WriteArray(scene.stripe(y0, rows), xoff=0, yoff=y0)
    ds.FlushCache()
    ds = None
    os.replace(partial, path)
    mib = os.path.getsize(path) / 2**20
    raw = size * size * BANDS * 2 / 2**20
    log(f"generated in {time.perf_counter() - t0:.1f} s: {mib:.0f} MiB on disk ({raw:.0f} MiB raw)")


def _utm32n_wkt() -> str:
    from osgeo import osr

    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32632)
    return srs.ExportToWkt()


def ensure(data_dir: str, size: int, log=print) -> str:
    """Path of a valid scene of this size, generating it first when needed."""
    path = scene_path(data_dir, size)
    if is_valid(path, size):
        log(f"data: reusing {path}")
    else:
        generate(path, size, log)
        if not is_valid(path, size):
            raise SystemExit(f"error: generated {path} but it does not validate")
    return path
