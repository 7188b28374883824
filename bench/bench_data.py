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


# ---------------------------------------------------------------------------------------------
# Single-band float32 rasters for the neighbourhood cases (focal, terrain, texture)
#
# Each is a single-band float32 GeoTIFF on the same 10 m UTM 32N grid as the scene, tiled
# 512 x 512 and uncompressed (so reading it costs little next to the computation that is being
# measured), written stripe by stripe from a fixed seed and renamed into place when complete. The
# content of stripe y0 depends only on the seed and y0, so the file is the same however it is made.

FIELD_TAG = "kestrel-bench-field-v1"
DEM_TAG = "kestrel-bench-dem-v1"
TEXTURE_TAG = "kestrel-bench-texture-v1"


def _float_tag(kind: str, size: int) -> str:
    return f"{kind}:{size}x{size}x1:seed={SEED}"


def _is_valid_float(path: str, size: int, kind: str) -> bool:
    if not os.path.isfile(path):
        return False
    try:
        ds = gdal.Open(path)
    except RuntimeError:
        return False
    try:
        if (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) != (size, size, 1):
            return False
        if ds.GetMetadataItem("KESTREL_BENCH") != _float_tag(kind, size):
            return False
        band = ds.GetRasterBand(1)
        return band.DataType == gdal.GDT_Float32 and band.GetBlockSize() == [TILE, TILE]
    finally:
        ds = None


def _write_float(path: str, size: int, kind: str, stripe, what: str, log=print) -> None:
    """Write stripe(y0, rows) -> rows x size float32 for every 512-row stripe into path."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    partial = path + ".partial"
    for stale in (partial, path + ".aux.xml"):  # GDAL keeps band statistics in the .aux.xml
        if os.path.exists(stale):
            os.remove(stale)
    t0 = time.perf_counter()
    log(f"generating {path} ({size} x {size} float32 {what}, tiled {TILE}, uncompressed) ...")
    ds = gdal.GetDriverByName("GTiff").Create(
        partial, size, size, 1, gdal.GDT_Float32,
        options=["TILED=YES", f"BLOCKXSIZE={TILE}", f"BLOCKYSIZE={TILE}", "COMPRESS=NONE",
                 "BIGTIFF=IF_SAFER"])
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0))
    ds.SetProjection(_utm32n_wkt())
    ds.SetMetadataItem("KESTREL_BENCH", _float_tag(kind, size))
    band = ds.GetRasterBand(1)
    for y0 in range(0, size, TILE):
        rows = min(TILE, size - y0)
        band.WriteArray(np.ascontiguousarray(stripe(y0, rows), dtype=np.float32), 0, y0)
    ds.FlushCache()
    ds = None
    os.replace(partial, path)
    log(f"generated in {time.perf_counter() - t0:.1f} s ({os.path.getsize(path) / 2**20:.0f} MiB)")


def _ensure_float(path: str, size: int, kind: str, stripe, what: str, log=print) -> str:
    if _is_valid_float(path, size, kind):
        log(f"data: reusing {path}")
        return path
    _write_float(path, size, kind, stripe, what, log)
    if not _is_valid_float(path, size, kind):
        raise SystemExit(f"error: generated {path} but it does not validate")
    return path


def _plane_waves(rng, count: int, wavelength_px: tuple[float, float]) -> list[tuple[float, float, float]]:
    """count plane waves (kx, ky, phase) with random directions and wavelengths (log-uniform)."""
    waves = []
    for _ in range(count):
        length = math.exp(rng.uniform(math.log(wavelength_px[0]), math.log(wavelength_px[1])))
        angle = rng.uniform(0, math.pi)
        k = 2 * math.pi / length
        waves.append((k * math.cos(angle), k * math.sin(angle), rng.uniform(0, 2 * math.pi)))
    return waves


def _wave(kx: float, ky: float, phase: float, y0: int, rows: int, size: int) -> np.ndarray:
    """sin(kx * x + ky * y + phase) over rows [y0, y0 + rows), as two outer products of 1-D
    sines and cosines (cheap, and exact to float32)."""
    x = np.arange(size, dtype=np.float64)
    y = np.arange(y0, y0 + rows, dtype=np.float64)
    sx, cx = np.sin(kx * x + phase).astype(np.float32), np.cos(kx * x + phase).astype(np.float32)
    sy, cy = np.sin(ky * y).astype(np.float32), np.cos(ky * y).astype(np.float32)
    return np.outer(cy, sx) + np.outer(sy, cx)


def field_path(data_dir: str, size: int) -> str:
    return os.path.join(data_dir, f"field_{size}.tif")


def ensure_field(data_dir: str, size: int, log=print) -> str:
    """The focal input: a smooth field (500 plus eight plane waves of 300 to 3000 px, amplitudes
    20 to 120) with Gaussian noise of sigma 10 per pixel; values about -60 to 1040."""
    rng = np.random.default_rng([SEED, 1])
    waves = _plane_waves(rng, 8, (300.0, 3000.0))
    amps = rng.uniform(20, 120, size=len(waves)).astype(np.float32)

    def stripe(y0, rows):
        out = np.full((rows, size), 500.0, dtype=np.float32)
        for amp, (kx, ky, ph) in zip(amps, waves):
            out += amp * _wave(kx, ky, ph, y0, rows, size)
        noise = np.random.default_rng([SEED, 1, y0]).standard_normal((rows, size), dtype=np.float32)
        out += 10.0 * noise
        return out

    return _ensure_float(field_path(data_dir, size), size, FIELD_TAG, stripe, "smooth field + noise", log)


def dem_path(data_dir: str, size: int) -> str:
    return os.path.join(data_dir, f"dem_{size}.tif")


def ensure_dem(data_dir: str, size: int, log=print) -> str:
    """The terrain input: elevations in metres on the 10 m grid, made by spectral synthesis. White
    noise is filtered in the frequency domain to an amplitude spectrum falling as f^-2.3 (a
    fractal surface like real relief; wavelengths above 20 km damped), normalised to 0 ... 1 and
    raised to the power 1.6, which flattens the valleys and steepens the crests, then scaled to
    300 ... 1800 m; plus 0.3 m of Gaussian noise. Slopes are mostly 1 to 20 degrees. The surface
    is periodic (it wraps around at the edges), which does not matter here. Made whole in memory
    (about 1.5 GiB at 8192 x 8192), then written in stripes."""
    path = dem_path(data_dir, size)
    if _is_valid_float(path, size, DEM_TAG):
        log(f"data: reusing {path}")
        return path
    import scipy.fft

    rng = np.random.default_rng([SEED, 2])
    spectrum = scipy.fft.rfft2(rng.standard_normal((size, size), dtype=np.float32), workers=-1)
    fy = np.fft.fftfreq(size).astype(np.float32)[:, None]
    fx = np.fft.rfftfreq(size).astype(np.float32)[None, :]
    f = np.sqrt(fx * fx + fy * fy)
    f_low = np.float32(1 / 2000)  # 2000 px = 20 km
    spectrum *= (f * f + f_low * f_low) ** np.float32(-1.15)  # amplitude ~ f^-2.3
    del f
    relief = scipy.fft.irfft2(spectrum, s=(size, size), workers=-1).astype(np.float32)
    del spectrum
    relief -= relief.min()
    relief /= relief.max()
    dem = np.float32(300) + np.float32(1500) * relief ** np.float32(1.6)
    del relief

    def stripe(y0, rows):
        noise = np.random.default_rng([SEED, 2, y0]).standard_normal((rows, size), dtype=np.float32)
        return dem[y0:y0 + rows] + np.float32(0.3) * noise

    return _ensure_float(path, size, DEM_TAG, stripe, "DEM (m)", log)


def texture_path(data_dir: str, size: int) -> str:
    return os.path.join(data_dir, f"texture_{size}.tif")


def ensure_texture(data_dir: str, size: int, log=print) -> str:
    """The texture input: an image-like band of 128 px parcels, each with its own brightness
    (200 to 800) and texture: flat (water), fine noise (soil), stripes of 4 to 16 px at a random
    angle (crops), or a mix of short waves (woods); plus Gaussian noise of sigma 8 everywhere."""
    rng = np.random.default_rng([SEED, 3])
    n = size // PARCEL + 1
    kind = rng.integers(0, 4, size=(n, n))
    base = rng.uniform(200, 800, size=(n, n)).astype(np.float32)
    amp = rng.uniform(30, 150, size=(n, n)).astype(np.float32)
    angle = rng.uniform(0, math.pi, size=(n, n))
    period = rng.uniform(4, 16, size=(n, n))
    kx = (2 * math.pi / period * np.cos(angle)).astype(np.float32)
    ky = (2 * math.pi / period * np.sin(angle)).astype(np.float32)
    phase = rng.uniform(0, 2 * math.pi, size=(n, n)).astype(np.float32)
    woods = _plane_waves(rng, 6, (6.0, 40.0))

    def stripe(y0, rows):
        y = np.arange(y0, y0 + rows)[:, None]
        x = np.arange(size)[None, :]
        iy, ix = y // PARCEL, x // PARCEL
        k = kind[iy, ix]
        out = base[iy, ix].copy()
        noise = np.random.default_rng([SEED, 3, y0]).standard_normal((2, rows, size), dtype=np.float32)
        stripes = np.sin(kx[iy, ix] * x.astype(np.float32) + ky[iy, ix] * y.astype(np.float32) + phase[iy, ix])
        wood = sum(_wave(wx, wy, ph, y0, rows, size) for wx, wy, ph in woods) / math.sqrt(len(woods))
        out += np.where(k == 1, 0.5 * amp[iy, ix] * noise[0], 0)
        out += np.where(k == 2, amp[iy, ix] * stripes, 0)
        out += np.where(k == 3, amp[iy, ix] * wood, 0)
        out += 8.0 * noise[1]
        return out

    return _ensure_float(texture_path(data_dir, size), size, TEXTURE_TAG, stripe, "textured parcels", log)
