"""The benchmark cases.

A case is one function, registered with ``@case("name")``, that gets the run's ``Context`` and
returns a ``Case`` (or a list of them, run one after the other, such as one per focal statistic): the timed tools (kestrel first; each a callable that does the whole job once,
from opening the file to having the result), a check that kestrel's result is right, and the aims
kestrel is held to. A case whose kestrel API does not exist yet raises ``Unavailable`` and is
reported as skipped.

Each timed callable returns its result, so that freeing it happens after the clock stops; files a
tool writes are removed by the tool's ``after`` hook, also outside the timing.
"""
from __future__ import annotations

import math
import os
import resource
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
from osgeo import gdal

import kestrel

import bench_data

try:
    from scipy import ndimage
except ImportError:  # the focal case says it is skipped
    ndimage = None
try:
    import cv2
except ImportError:  # the OpenCV reference rows say they are skipped
    cv2 = None
try:
    from skimage.feature import graycomatrix, graycoprops
except ImportError:  # the texture case says it is skipped
    graycomatrix = graycoprops = None

gdal.UseExceptions()

NDVI = "(B4 - B3) / (B4 + B3)"
EPS = np.float32(1e-6)  # kestrel divides as a / (b + 1e-6); the alternatives do the same
GDAL_CALC_NDVI = "(A.astype(float32)-B)/(A.astype(float32)+B+1e-6)"

# What kestrel's save_local writes; the alternatives that write a file use the same options.
FILE_OPTIONS = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3",
                "BIGTIFF=YES"]

# Float tolerance when comparing kestrel's float32 result with NumPy's.
RTOL = 1e-5
ATOL = 1e-6


class Unavailable(Exception):
    """The case cannot run yet (its kestrel API is missing)."""


class CheckFailed(Exception):
    """A tool produced a wrong result: its timings would mean nothing."""


@dataclass
class Context:
    scene: str  # the input GeoTIFF (4 bands uint16)
    size: int  # width = height of the scene
    tmp_dir: str  # where tools write their output files (same disk as the data)
    threads: int  # worker threads kestrel uses; the floors use as many
    gdal_calc: str | None  # path of gdal_calc.py, or None when it is not installed

    def tmp_path(self, name: str) -> str:
        return os.path.join(self.tmp_dir, name)


@dataclass
class Tool:
    name: str
    run: Callable[[], object] | None  # does the whole job once; None: skipped
    skip_reason: str = ""
    after: Callable[[], None] | None = None  # untimed clean-up after every run
    phases: Callable[[], dict[str, float]] | None = None  # sub-timings of the last run
    # For a tool that does a sample of the job: (wall, cpu) seconds the whole job would take,
    # extrapolated from its last run; the table then shows these (and the name must say so).
    extrapolated: Callable[[], tuple[float, float]] | None = None


@dataclass
class Aim:
    tool: str  # name of the tool kestrel is compared with
    factor: float  # kestrel's median must be <= factor x that tool's median
    label: str  # how the tool is called in the note


@dataclass
class Case:
    name: str
    what: str
    tools: list[Tool]  # tools[0] is kestrel; ratios are kestrel / tool
    check: Callable[[], str]  # raises CheckFailed; returns a one-line summary
    aims: list[Aim] = field(default_factory=list)
    close: Callable[[], None] | None = None
    notes: list[str] = field(default_factory=list)  # printed after the phases


REGISTRY: dict[str, Callable[[Context], Case]] = {}


def case(name: str):
    def register(builder: Callable[[Context], Case]):
        REGISTRY[name] = builder
        return builder

    return register


def require_chain_method(method: str) -> None:
    if not hasattr(kestrel.Chain, method):
        raise Unavailable(f"kestrel.Chain.{method} not available yet")


# ---------------------------------------------------------------------------------------------
# Shared pieces


def remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def numpy_ndvi(scene: str) -> np.ndarray:
    """NDVI the everyday way: GDAL reads bands 3 and 4 as float32, NumPy does the formula."""
    ds = gdal.Open(scene)
    b3 = ds.GetRasterBand(3).ReadAsArray(buf_type=gdal.GDT_Float32)
    b4 = ds.GetRasterBand(4).ReadAsArray(buf_type=gdal.GDT_Float32)
    ds = None
    return (b4 - b3) / (b4 + b3 + EPS)


def gdal_calc_tool(ctx: Context, out: str) -> Tool:
    """gdal_calc.py computing NDVI into a float32 GeoTIFF with kestrel's file options."""
    name = "gdal_calc.py"
    if ctx.gdal_calc is None:
        return Tool(name, None, skip_reason="gdal_calc.py not found on PATH")
    cmd = [ctx.gdal_calc, "-A", ctx.scene, "--A_band=4", "-B", ctx.scene, "--B_band=3",
           f"--calc={GDAL_CALC_NDVI}", "--type=Float32", "--outfile", out, "--overwrite", "--quiet"]
    for option in FILE_OPTIONS:
        cmd += ["--co", option]

    def run():
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"gdal_calc.py failed ({done.returncode}):\n{done.stderr}")

    return Tool(name, run, after=lambda: remove(out))


def block_row_stripes(height: int, parts: int, block: int = 512) -> list[tuple[int, int]]:
    """Split rows into at most `parts` stripes of whole block rows: [(y0, y1), ...]."""
    rows = -(-height // block)
    parts = max(1, min(parts, rows))
    cuts = [i * rows // parts for i in range(parts + 1)]
    return [(cuts[i] * block, min(cuts[i + 1] * block, height)) for i in range(parts) if cuts[i + 1] > cuts[i]]


def threaded_read(scene: str, bands: list[int], threads: int) -> np.ndarray:
    """Bands x height x width float32, read by `threads` threads, one dataset handle each, each
    reading a horizontal stripe of whole block rows. Nothing else: the floor of reading."""
    ds = gdal.Open(scene)
    width, height = ds.RasterXSize, ds.RasterYSize
    block = ds.GetRasterBand(bands[0]).GetBlockSize()[1]
    ds = None
    out = np.empty((len(bands), height, width), dtype=np.float32)

    def read(stripe):
        y0, y1 = stripe
        handle = gdal.Open(scene)
        handle.ReadAsArray(0, y0, width, y1 - y0, buf_obj=out[:, y0:y1, :], band_list=bands)
        handle = None

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(read, block_row_stripes(height, threads, block)))
    return out


def compare(name: str, got: np.ndarray, want: np.ndarray) -> str:
    got = np.asarray(got)
    if got.ndim == 3 and got.shape[0] == 1:
        got = got[0]
    if got.shape != want.shape:
        raise CheckFailed(f"{name}: shape {got.shape}, expected {want.shape}")
    if got.dtype != np.float32:
        raise CheckFailed(f"{name}: dtype {got.dtype}, expected float32")
    close = np.isclose(got, want, rtol=RTOL, atol=ATOL, equal_nan=True)
    if not close.all():
        bad = np.argwhere(~close)
        y, x = bad[0]
        raise CheckFailed(
            f"{name}: {len(bad)} of {want.size} pixels differ beyond rtol={RTOL}, atol={ATOL}; "
            f"first at row {y}, col {x}: got {got[y, x]!r}, expected {want[y, x]!r}")
    diff = np.abs(got.astype(np.float64) - want)
    return f"{name} max abs diff {np.nanmax(diff):.2e}"


def check_file(name: str, path: str, want: np.ndarray) -> str:
    """The file at path is the float32 GeoTIFF kestrel writes (tiled 512 x 512, DEFLATE,
    predictor 3, BigTIFF) and holds `want`."""
    with open(path, "rb") as f:
        head = f.read(4)
    if head not in (b"II+\x00", b"MM\x00+"):
        raise CheckFailed(f"{name}: {path} is not a BigTIFF (header {head!r})")
    ds = gdal.Open(path)
    structure = ds.GetMetadata("IMAGE_STRUCTURE")
    band = ds.GetRasterBand(1)
    problems = []
    if ds.RasterCount != 1:
        problems.append(f"{ds.RasterCount} bands")
    if band.DataType != gdal.GDT_Float32:
        problems.append(f"type {gdal.GetDataTypeName(band.DataType)}")
    if band.GetBlockSize() != [512, 512]:
        problems.append(f"blocks {band.GetBlockSize()}")
    if structure.get("COMPRESSION") != "DEFLATE":
        problems.append(f"compression {structure.get('COMPRESSION')}")
    if structure.get("PREDICTOR") != "3":
        problems.append(f"predictor {structure.get('PREDICTOR')}")
    if problems:
        raise CheckFailed(f"{name}: {path} is not the expected file: " + ", ".join(problems))
    got = band.ReadAsArray()
    ds = None
    return compare(name, got, want)


# ---------------------------------------------------------------------------------------------
# Cases


@case("ndvi")
def ndvi_case(ctx: Context) -> Case:
    phases: dict[str, float] = {}

    def kestrel_ndvi():
        t0 = time.perf_counter()
        result = kestrel.open(ctx.scene).algebra(NDVI).to_memory(verbose=False)
        t1 = time.perf_counter()
        data = result.data  # a copy on every read: read it once
        phases["to_memory"] = t1 - t0
        phases[".data"] = time.perf_counter() - t1
        return data

    calc_out = ctx.tmp_path("ndvi_gdal_calc.tif")
    floor = f"floor: GDAL read B3+B4 ({ctx.threads} threads)"
    tools = [
        Tool("kestrel", kestrel_ndvi, phases=lambda: dict(phases)),
        Tool("GDAL + NumPy", lambda: numpy_ndvi(ctx.scene)),
        gdal_calc_tool(ctx, calc_out),
        Tool(floor, lambda: threaded_read(ctx.scene, [3, 4], ctx.threads)),
    ]

    def check():
        want = numpy_ndvi(ctx.scene)
        notes = [compare("kestrel", kestrel_ndvi(), want)]
        # The floor must really read bands 3 and 4: NDVI from its arrays is the reference.
        b3, b4 = threaded_read(ctx.scene, [3, 4], ctx.threads)
        if not np.array_equal((b4 - b3) / (b4 + b3 + EPS), want, equal_nan=True):
            raise CheckFailed("floor: the threaded read does not give bands 3 and 4")
        del b3, b4
        calc = tools[2]
        if calc.run is not None:
            calc.run()
            notes.append(check_file("gdal_calc.py", calc_out, want))
            calc.after()
        return "; ".join(notes)

    return Case(
        name="ndvi",
        what=f"{NDVI} into a float32 NumPy array",
        tools=tools,
        check=check,
        aims=[Aim("GDAL + NumPy", 0.5, "GDAL + NumPy"), Aim(floor, 1.2, "the read floor")],
    )


@case("save_local")
def save_local_case(ctx: Context) -> Case:
    require_chain_method("save_local")
    k_out = ctx.tmp_path("ndvi_kestrel.tif")
    calc_out = ctx.tmp_path("ndvi_gdal_calc.tif")
    floor_out = ctx.tmp_path("ndvi_floor.tif")
    # The finished array the writing floor writes, with the scene's georeferencing.
    want = numpy_ndvi(ctx.scene)
    src = gdal.Open(ctx.scene)
    geotransform, projection = src.GetGeoTransform(), src.GetProjection()
    src = None

    def kestrel_save():
        kestrel.open(ctx.scene).algebra(NDVI).save_local(k_out, verbose=False)

    def write_floor():
        ds = gdal.GetDriverByName("GTiff").Create(
            floor_out, want.shape[1], want.shape[0], 1, gdal.GDT_Float32,
            options=FILE_OPTIONS + [f"NUM_THREADS={ctx.threads}"])
        ds.SetGeoTransform(geotransform)
        ds.SetProjection(projection)
        ds.GetRasterBand(1).WriteArray(want)
        ds = None  # closing flushes and finishes the file

    tools = [
        Tool("kestrel", kestrel_save, after=lambda: remove(k_out)),
        gdal_calc_tool(ctx, calc_out),
        Tool(f"floor: GDAL write ({ctx.threads} threads)", write_floor, after=lambda: remove(floor_out)),
    ]

    def check():
        notes = []
        for tool, path in zip(tools, (k_out, calc_out, floor_out)):
            if tool.run is None:
                continue
            tool.run()
            notes.append(check_file(tool.name, path, want))
            tool.after()
        return "; ".join(notes)

    def close():
        nonlocal want
        want = None

    return Case(
        name="save_local",
        what=f"{NDVI} into a float32 GeoTIFF (tiled 512, DEFLATE, predictor 3, BigTIFF)",
        tools=tools,
        check=check,
        close=close,
    )


# ---------------------------------------------------------------------------------------------
# Neighbourhood cases: focal, terrain, texture
#
# Each works on its own single-band float32 raster (bench_data.py makes it once, before any
# timing): 8192 x 8192 for focal and terrain, 2048 x 2048 for texture (2048 and 512 with --quick).
# The other tools' timings include reading that raster with GDAL, as kestrel's include reading it.


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def data_dir(ctx: Context) -> str:
    return os.path.dirname(os.path.abspath(ctx.scene))


def process_cpu_seconds() -> float:
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def require_executable(ctx: Context, what: str, build: Callable[[object], object]) -> None:
    """Runs build(kestrel.open(tiny raster)).to_memory() on a 64 x 64 raster: a kestrel that has
    the method but cannot execute it yet makes the case 'not available yet' instead of failing."""
    tiny = ctx.tmp_path("probe_64.tif")
    if not os.path.exists(tiny):
        ds = gdal.GetDriverByName("GTiff").Create(tiny, 64, 64, 1, gdal.GDT_Float32)
        ds.SetGeoTransform((500000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0))
        ds.GetRasterBand(1).WriteArray(np.arange(64 * 64, dtype=np.float32).reshape(64, 64) % 97)
        ds = None
    try:
        build(kestrel.open(tiny)).to_memory(verbose=False)
    except RuntimeError as error:
        if "cannot be executed" in str(error):
            raise Unavailable(f"kestrel {what}: {str(error).rstrip('.')}") from None
        raise


def read_band(path: str) -> np.ndarray:
    """Band 1 as float32, the everyday way."""
    ds = gdal.Open(path)
    a = ds.GetRasterBand(1).ReadAsArray()
    ds = None
    return a


def kestrel_tool(build: Callable[[], object]) -> Tool:
    """kestrel: build() gives the chain; to_memory executes it, .data copies the result out."""
    phases: dict[str, float] = {}

    def run():
        t0 = time.perf_counter()
        result = build().to_memory(verbose=False)
        t1 = time.perf_counter()
        data = result.data  # a copy on every read: read it once
        phases["to_memory"] = t1 - t0
        phases[".data"] = time.perf_counter() - t1
        return data

    return Tool("kestrel", run, phases=lambda: dict(phases))


def single_band(name: str, got: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    got = np.asarray(got)
    if got.ndim == 3 and got.shape[0] == 1:
        got = got[0]
    if got.shape != shape:
        raise CheckFailed(f"{name}: shape {got.shape}, expected {shape}")
    if got.dtype != np.float32:
        raise CheckFailed(f"{name}: dtype {got.dtype}, expected float32")
    return got


def within(name: str, got: np.ndarray, want: np.ndarray, tolerance, what: str = "") -> str:
    """|got - want| <= tolerance (a number or an array like want) everywhere; NaN only where want
    is NaN. Returns 'name max abs diff ...'."""
    got64 = got.astype(np.float64)
    want64 = np.asarray(want, dtype=np.float64)
    diff = np.abs(got64 - want64)
    bad = ~(diff <= tolerance) & ~(np.isnan(got64) & np.isnan(want64))
    if bad.any():
        where = np.argwhere(bad)
        index = tuple(where[0])
        limit = tolerance if np.ndim(tolerance) == 0 else np.broadcast_to(tolerance, diff.shape)[index]
        raise CheckFailed(
            f"{name}: {len(where)} of {want64.size} {what or 'pixels'} differ by more than the tolerance; "
            f"first at {index}: got {got64[index]!r}, expected {want64[index]!r} "
            f"(|diff| {diff[index]:.3g} > {limit:.3g})")
    return f"{name} max abs diff {np.nanmax(diff):.2e}"


def interior(a: np.ndarray, margin: int = 1) -> np.ndarray:
    return a[..., margin:-margin, margin:-margin]


# ---- focal -----------------------------------------------------------------------------------

# kestrel's float32 mean and std against SciPy's: |diff| <= FOCAL_RTOL * |SciPy| + FOCAL_ATOL.
# The field's values are about -60 ... 1040, where one float32 step is at most 1.2e-4.
FOCAL_RTOL = 1e-5
FOCAL_ATOL = 1e-4


def scipy_std(a: np.ndarray, size: int) -> np.ndarray:
    """Sample standard deviation (n - 1) of each size x size window with edges repeated, from two
    uniform filters in float64 (in float32 the difference of the two means loses digits)."""
    b = a.astype(np.float64)
    n = size * size
    mean = ndimage.uniform_filter(b, size=size, mode="nearest")
    mean_sq = ndimage.uniform_filter(b * b, size=size, mode="nearest")
    var = (mean_sq - mean * mean) * (n / (n - 1))
    return np.sqrt(np.maximum(var, 0.0)).astype(np.float32)


@case("focal")
def focal_cases(ctx: Context) -> list[Case]:
    require_chain_method("focal")
    if ndimage is None:
        raise Unavailable("SciPy is not installed")
    require_executable(ctx, "focal", lambda c: c.focal(stat="mean", radius=1))
    path = bench_data.ensure_field(data_dir(ctx), ctx.size, log)
    size = ctx.size
    source = (f"{size} x {size} float32 field ({os.path.basename(path)}, smooth waves + noise, "
              f"tiled 512, uncompressed)")
    no_cv = "OpenCV (cv2) is not installed"

    def focal(stat: str, radius: int) -> Tool:
        return kestrel_tool(lambda: kestrel.open(path).focal(stat=stat, radius=radius, shape="square"))

    def mean_case() -> Case:
        scipy_mean = lambda: ndimage.uniform_filter(read_band(path), size=11, mode="nearest")  # noqa: E731
        box = (lambda: cv2.boxFilter(read_band(path), -1, (11, 11), normalize=True,  # noqa: E731
                                     borderType=cv2.BORDER_REPLICATE)) if cv2 else None
        tools = [focal("mean", 5), Tool("SciPy uniform_filter", scipy_mean),
                 Tool("reference: OpenCV boxFilter", box, skip_reason=no_cv)]

        def check():
            want = scipy_mean()
            notes = [within("kestrel", single_band("kestrel", tools[0].run(), want.shape), want,
                            FOCAL_RTOL * np.abs(want) + FOCAL_ATOL)]
            if box:
                notes.append(within("OpenCV", single_band("OpenCV", box(), want.shape), want,
                                    FOCAL_RTOL * np.abs(want) + FOCAL_ATOL))
            return "; ".join(notes) + " (tolerance 1e-5 x |SciPy| + 1e-4, everywhere, edges included)"

        return Case("focal mean r=5", f"mean of the 11 x 11 window, edges repeated, on a {source}",
                    tools, check, aims=[Aim("SciPy uniform_filter", 0.5, "SciPy")])

    def max_case() -> Case:
        scipy_max = lambda: ndimage.maximum_filter(read_band(path), size=11, mode="nearest")  # noqa: E731
        kernel = np.ones((11, 11), np.uint8)
        dilate = (lambda: cv2.dilate(read_band(path), kernel,  # noqa: E731
                                     borderType=cv2.BORDER_REPLICATE)) if cv2 else None
        tools = [focal("max", 5), Tool("SciPy maximum_filter", scipy_max),
                 Tool("reference: OpenCV dilate", dilate, skip_reason=no_cv)]

        def check():
            want = scipy_max()
            notes = [within("kestrel", single_band("kestrel", tools[0].run(), want.shape), want, 0.0)]
            if dilate:
                notes.append(within("OpenCV", single_band("OpenCV", dilate(), want.shape), want, 0.0))
            return "; ".join(notes) + " (must be equal, everywhere)"

        return Case("focal max r=5", "maximum of the 11 x 11 window, edges repeated, on the same field",
                    tools, check, aims=[Aim("SciPy maximum_filter", 0.5, "SciPy")])

    def std_case() -> Case:
        scipy_run = lambda: scipy_std(read_band(path), 5)  # noqa: E731
        name = "SciPy 2 x uniform_filter (float64)"
        tools = [focal("std", 2), Tool(name, scipy_run)]

        def check():
            want = scipy_run()
            return within("kestrel", single_band("kestrel", tools[0].run(), want.shape), want,
                          FOCAL_RTOL * np.abs(want) + FOCAL_ATOL) + (
                " (tolerance 1e-5 x |SciPy| + 1e-4, everywhere)")

        return Case("focal std r=2",
                    "sample standard deviation (n - 1 = 24) of the 5 x 5 window, edges repeated; SciPy: "
                    "sqrt((uniform_filter(a*a) - uniform_filter(a)^2) * 25/24) in float64, mode nearest",
                    tools, check, aims=[Aim(name, 0.5, "SciPy")])

    def median_case() -> Case:
        scipy_median = lambda: ndimage.median_filter(read_band(path), size=5, mode="nearest")  # noqa: E731
        blur = (lambda: cv2.medianBlur(read_band(path), 5)) if cv2 else None  # noqa: E731
        tools = [focal("median", 2), Tool("SciPy median_filter", scipy_median),
                 Tool("reference: OpenCV medianBlur", blur, skip_reason=no_cv)]

        def check():
            a = read_band(path)
            want = scipy_median()
            spread = (ndimage.maximum_filter(a, size=5, mode="nearest").astype(np.float64)
                      - ndimage.minimum_filter(a, size=5, mode="nearest"))
            notes = [within("kestrel", single_band("kestrel", tools[0].run(), want.shape), want,
                            spread / 512 + FOCAL_ATOL)
                     + f" (window range / 512 + 1e-4 allowed; median window range {np.median(spread):.1f})"]
            if blur:
                notes.append(within("OpenCV", single_band("OpenCV", blur(), want.shape), want, 0.0)
                             + " (must be equal)")
            return "; ".join(notes)

        return Case("focal median r=2",
                    "median of the 5 x 5 window, edges repeated, on the same field (kestrel's is the "
                    "centre of the 256-bin histogram bin that holds it; SciPy's and OpenCV's are exact)",
                    tools, check, aims=[Aim("SciPy median_filter", 0.2, "SciPy")])

    cases = [mean_case(), max_case(), std_case(), median_case()]
    if cv2 is not None:
        cases[0].notes.append(f"OpenCV rows (reference: what a CPU does with a tuned filter; "
                              f"{cv2.getNumThreads()} threads) include the GDAL read, as SciPy's do.")
    return cases


# ---- terrain ---------------------------------------------------------------------------------

TERRAIN_METRICS = ("slope", "aspect", "hillshade")
SLOPE_TOL = 1e-3  # degrees
ASPECT_TOL = 1e-2  # degrees, modulo 360, where the slope is above 1 degree
HILLSHADE_TOL = 1.5  # on gdaldem's byte scale


def horn64(z: np.ndarray, ew: float, ns: float) -> tuple[np.ndarray, np.ndarray]:
    """Slope and aspect (degrees) of the interior pixels by Horn's method in float64, with
    gdaldem's conventions (aspect: compass direction the slope faces, 0 = north, clockwise).
    Computed in stripes of 1024 rows to keep memory low."""
    h, w = z.shape
    slope = np.empty((h - 2, w - 2), dtype=np.float64)
    aspect = np.empty((h - 2, w - 2), dtype=np.float64)
    for y0 in range(0, h - 2, 1024):
        y1 = min(y0 + 1024, h - 2)
        s = z[y0:y1 + 2].astype(np.float64)
        a, b, c = s[:-2, :-2], s[:-2, 1:-1], s[:-2, 2:]
        d, f = s[1:-1, :-2], s[1:-1, 2:]
        g, hh, i = s[2:, :-2], s[2:, 1:-1], s[2:, 2:]
        dx = ((c + 2 * f + i) - (a + 2 * d + g)) / (8 * ew)
        dy = ((g + 2 * hh + i) - (a + 2 * b + c)) / (8 * ns)
        slope[y0:y1] = np.degrees(np.arctan(np.hypot(dx, dy)))
        t = np.degrees(np.arctan2(dy, -dx))
        aspect[y0:y1] = np.where(t > 90, 450 - t, 90 - t)
    return slope, aspect


def turn(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """|u - v| in degrees, modulo 360."""
    return np.abs((u.astype(np.float64) - v + 180.0) % 360.0 - 180.0)


@case("terrain")
def terrain_case(ctx: Context) -> Case:
    require_chain_method("terrain")
    require_executable(ctx, "terrain", lambda c: c.terrain(metrics=["slope"]))
    path = bench_data.ensure_dem(data_dir(ctx), ctx.size, log)
    gdaldem = shutil.which("gdaldem")
    outs = {m: ctx.tmp_path(f"gdaldem_{m}.tif") for m in TERRAIN_METRICS}
    gd_phases: dict[str, float] = {}

    def run_gdaldem():
        for metric in TERRAIN_METRICS:
            t0 = time.perf_counter()
            done = subprocess.run([gdaldem, metric, path, outs[metric], "-compute_edges", "-q"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                raise RuntimeError(f"gdaldem {metric} failed ({done.returncode}):\n{done.stderr}")
            gd_phases[metric] = time.perf_counter() - t0

    def remove_outs():
        for out in outs.values():
            remove(out)

    name = "gdaldem slope + aspect + hillshade"
    tools = [
        kestrel_tool(lambda: kestrel.open(path).terrain(metrics=list(TERRAIN_METRICS))),
        Tool(name, run_gdaldem if gdaldem else None, skip_reason="gdaldem not found on PATH",
             after=remove_outs, phases=lambda: dict(gd_phases)),
    ]

    def check():
        got = np.asarray(tools[0].run())
        n = ctx.size
        if got.shape != (3, n, n) or got.dtype != np.float32:
            raise CheckFailed(f"kestrel: result {got.shape} {got.dtype}, expected (3, {n}, {n}) float32")
        k_slope, k_aspect, k_shade = (interior(b) for b in got)
        ds = gdal.Open(path)
        _, ew, _, _, _, ns = ds.GetGeoTransform()
        ds = None
        # Horn's formulas in float64: kestrel must agree with them within the tolerances.
        r_slope, r_aspect = horn64(read_band(path), ew, abs(ns))
        steep = r_slope > 1.0
        notes = [within("slope", k_slope, r_slope, SLOPE_TOL) + f" deg (<= {SLOPE_TOL:g})",
                 within("aspect", turn(k_aspect[steep], r_aspect[steep]), 0.0, ASPECT_TOL,
                        "pixels with slope > 1 deg") + f" deg (<= {ASPECT_TOL:g} where slope > 1 deg)"]
        summary = "interior pixels (1-pixel border left out); against Horn in float64 (NumPy): " + ", ".join(notes)
        if not gdaldem:
            return summary + "; gdaldem not found, not compared"
        run_gdaldem()
        g_slope, g_aspect, g_shade = (interior(read_band(outs[m])) for m in TERRAIN_METRICS)
        remove_outs()
        # gdaldem sums the 3 x 3 elevations in float32 (300 ... 1800 m here), which moves its own
        # slope and aspect by up to about 1e-3 and 4e-2 degrees on gentle slopes: the comparison
        # with it allows each pixel the tolerance plus gdaldem's own distance from float64.
        g_slope_err = np.abs(g_slope - r_slope)
        g_aspect_err = turn(g_aspect[steep], r_aspect[steep])
        notes = [within("slope", k_slope, g_slope, SLOPE_TOL + g_slope_err)
                 + f" deg (gdaldem's own error up to {g_slope_err.max():.1e})",
                 within("aspect", turn(k_aspect[steep], g_aspect[steep]), 0.0, ASPECT_TOL + g_aspect_err,
                        "pixels with slope > 1 deg")
                 + f" deg where slope > 1 deg, {steep.mean() * 100:.1f} % of pixels (gdaldem's own error "
                   f"up to {g_aspect_err.max():.1e})",
                 within("hillshade", 1.0 + k_shade.astype(np.float64) * (254.0 / 255.0),
                        g_shade.astype(np.float64), HILLSHADE_TOL)
                 + f" between gdaldem's byte 1 + 254 v and kestrel's 255 v as 1 + 254/255 x kestrel "
                   f"(<= {HILLSHADE_TOL:g})"]
        return summary + "; against gdaldem (tolerance + gdaldem's own float32 error): " + ", ".join(notes)

    return Case(
        "terrain",
        f"slope (degrees), aspect and hillshade (azimuth 315, altitude 45), Horn's method, of a "
        f"{ctx.size} x {ctx.size} float32 DEM ({os.path.basename(path)}, UTM 32N, 10 m, tiled 512, "
        f"uncompressed); kestrel in one run into a (3, H, W) array, gdaldem in three runs with "
        f"-compute_edges into three GeoTIFFs (default options: striped, uncompressed)",
        tools, check, aims=[Aim(name, 0.3, "gdaldem (all three)")],
        notes=["gdaldem computes on one thread; kestrel uses "
               f"{ctx.threads}; the gdaldem row's time is the three runs together."],
    )


# ---- texture ---------------------------------------------------------------------------------

# kestrel's band order; the five features scikit-image's graycoprops also has.
TEXTURE_BANDS = {"ASM": 0, "contrast": 1, "correlation": 2, "homogeneity": 4, "dissimilarity": 11}
# kestrel's directions (dy, dx): right, down-right, down, down-left, and scikit-image's angle for
# each (its offset is (round(sin a), round(cos a)); symmetric counting makes the sign irrelevant).
TEXTURE_DIRECTIONS = {(0, 1): 0.0, (1, 1): math.pi / 4, (1, 0): math.pi / 2, (1, -1): 3 * math.pi / 4}
TEXTURE_RTOL = 1e-5
TEXTURE_ATOL = 1e-6


def quantise(a: np.ndarray, levels: int, lo: np.float32, hi: np.float32) -> np.ndarray:
    """Levels 0 ... levels - 1 as kestrel forms them: floor((v - lo) / (hi - lo) * levels), in
    float32, the top value going to levels - 1."""
    inv = np.float32(1) / np.float32(hi - lo)
    q = (a - lo) * inv * np.float32(levels)
    return np.clip(np.floor(q), 0, levels - 1).astype(np.uint8)


def sample_pixels(shape: tuple[int, int], count: int, margin: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    ys = rng.integers(margin, shape[0] - margin, size=count)
    xs = rng.integers(margin, shape[1] - margin, size=count)
    return np.stack([ys, xs], axis=1)


def glcm_reference(q: np.ndarray, y: int, x: int, window: int, levels: int) -> dict[str, float]:
    """scikit-image's features of the window centred on (y, x), averaged over the four
    directions, counting the pairs kestrel counts: every pixel of the window with its neighbour,
    also when the neighbour lies just outside the window (w x w pairs per direction, both orders).
    scikit-image counts the pairs inside the patch it gets, so it gets the window grown by one
    pixel on the neighbour's side."""
    half = window // 2
    values: dict[str, list[float]] = {p: [] for p in TEXTURE_BANDS}
    for (dy, dx), angle in TEXTURE_DIRECTIONS.items():
        patch = q[y - half:y + half + dy + 1, x - half + min(dx, 0):x + half + max(dx, 0) + 1]
        counts = graycomatrix(patch, [1], [angle], levels=levels, symmetric=True)
        if counts.sum() != 2 * window * window:
            raise CheckFailed(f"texture reference: {counts.sum()} pairs, expected {2 * window * window}")
        m = graycomatrix(patch, [1], [angle], levels=levels, symmetric=True, normed=True)
        for p in TEXTURE_BANDS:
            values[p].append(float(graycoprops(m, p)[0, 0]))
        if np.count_nonzero(counts.sum(axis=1)) == 1:
            # All pairs on one level: correlation is 0 / 0, which scikit-image calls 1 and kestrel 0.
            values["correlation"][-1] = 0.0
    return {p: float(np.mean(v)) for p, v in values.items()}


def check_texture(got: np.ndarray, a: np.ndarray, window: int, levels: int, count: int,
                  features=tuple(TEXTURE_BANDS)) -> str:
    """kestrel's features against scikit-image's on `count` sampled windows away from the edges."""
    if got.shape != (18,) + a.shape or got.dtype != np.float32:
        raise CheckFailed(f"kestrel: result {got.shape} {got.dtype}, expected (18, {a.shape[0]}, "
                          f"{a.shape[1]}) float32")
    q = quantise(a, levels, a.min(), a.max())
    pixels = sample_pixels(a.shape, count, window // 2 + 2, seed=7)
    want = {p: [] for p in features}
    have = {p: [] for p in features}
    for y, x in pixels:
        ref = glcm_reference(q, int(y), int(x), window, levels)
        for p in features:
            want[p].append(ref[p])
            have[p].append(float(got[TEXTURE_BANDS[p], y, x]))
    notes = []
    for p in features:
        w = np.array(want[p])
        notes.append(within(p, np.array(have[p], dtype=np.float32), w, TEXTURE_RTOL * np.abs(w) + TEXTURE_ATOL,
                            "sampled windows"))
    return (f"on {count} sampled windows, against scikit-image averaged over the 4 directions "
            f"(tolerance 1e-5 x |value| + 1e-6): " + ", ".join(notes))


@case("texture")
def texture_cases(ctx: Context) -> list[Case]:
    require_chain_method("texture")
    if graycomatrix is None:
        raise Unavailable("scikit-image is not installed (needed to check the result)")
    require_executable(ctx, "texture", lambda c: c.texture(window=5, levels=8))
    size = ctx.size // 4
    path = bench_data.ensure_texture(data_dir(ctx), size, log)
    source = (f"{size} x {size} float32 band ({os.path.basename(path)}: textured parcels, tiled 512, "
              f"uncompressed)")
    a = read_band(path)
    lo, hi = a.min(), a.max()
    del a

    # ---- window 5, 8 levels, against Orfeo ToolBox
    otb = shutil.which("otbcli_HaralickTextureExtraction")
    otb_out = ctx.tmp_path("otb_haralick.tif")
    otb_cmd = [otb, "-in", path, "-out", otb_out, "-parameters.xrad", "2", "-parameters.yrad", "2",
               "-parameters.nbbin", "8", "-parameters.min", repr(float(lo)), "-parameters.max",
               repr(float(hi)), "-texture", "simple"]

    def run_otb():
        done = subprocess.run(otb_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{os.path.basename(otb)} failed ({done.returncode}):\n{done.stderr[-2000:]}")

    otb_name = "OTB HaralickTextureExtraction"
    small = [kestrel_tool(lambda: kestrel.open(path).texture(window=5, levels=8)),
             Tool(otb_name, run_otb if otb else None, after=lambda: remove(otb_out),
                  skip_reason="otbcli_HaralickTextureExtraction not found on PATH (Debian package otb-bin)")]

    def check_small():
        notes = [check_texture(np.asarray(small[0].run()), read_band(path), 5, 8, 200)]
        if otb:
            run_otb()
            ds = gdal.Open(otb_out)
            shape = (ds.RasterCount, ds.RasterYSize, ds.RasterXSize)
            ds = None
            remove(otb_out)
            if shape != (8, size, size):
                raise CheckFailed(f"OTB: output {shape}, expected (8, {size}, {size})")
            notes.append(f"OTB wrote 8 bands of {size} x {size} (not compared: its features are defined "
                         f"differently)")
        return "; ".join(notes)

    small_case = Case(
        "texture w=5 L=8",
        f"GLCM texture, 5 x 5 window, 8 levels between the band's minimum and maximum, on a {source}; "
        f"kestrel: all 18 features averaged over 4 directions; OTB: its 8 'simple' features for one "
        f"offset (its default, x + 1, y + 1), given the minimum and maximum",
        small, check_small, aims=[Aim(otb_name, 1.0, "OTB")],
        notes=[f"OTB command: {' '.join(os.path.basename(c) for c in otb_cmd)}"
               f" (float GeoTIFF, default environment). OTB is given the band's minimum and maximum, "
               f"computed before timing. kestrel (val_min = val_max = 0) takes them from GDAL's band "
               f"statistics: its first, untimed run computes them and GDAL keeps them in "
               f"{os.path.basename(path)}.aux.xml, which the timed runs read (computing them takes "
               f"about 0.04 s at 2048 x 2048)."] if otb else [],
    )

    # ---- defaults (window 11, 32 levels), against scikit-image window by window
    sample = 200
    pixels = sample_pixels((size, size), sample, 5, seed=11)
    sk_last: dict[str, float] = {}
    angles = list(TEXTURE_DIRECTIONS.values())

    def run_skimage():
        c0, t0 = process_cpu_seconds(), time.perf_counter()
        a = read_band(path)
        q = quantise(a, 32, a.min(), a.max())
        c1, t1 = process_cpu_seconds(), time.perf_counter()
        out = np.empty((sample, len(TEXTURE_BANDS)), dtype=np.float64)
        for i, (y, x) in enumerate(pixels):
            m = graycomatrix(q[y - 5:y + 6, x - 5:x + 6], [1], angles, levels=32, symmetric=True, normed=True)
            out[i] = [graycoprops(m, p).mean() for p in TEXTURE_BANDS]
        c2, t2 = process_cpu_seconds(), time.perf_counter()
        scale = size * size / sample
        sk_last.update(wall=(t1 - t0) + (t2 - t1) * scale, cpu=(c1 - c0) + (c2 - c1) * scale,
                       read=t1 - t0, windows=t2 - t1)
        return out

    sk_name = f"scikit-image (per-pixel, extrapolated from {sample} windows)"
    default = [kestrel_tool(lambda: kestrel.open(path).texture()),
               Tool(sk_name, run_skimage, extrapolated=lambda: (sk_last["wall"], sk_last["cpu"]),
                    phases=lambda: {"read + quantise": sk_last["read"], f"{sample} windows": sk_last["windows"]})]

    def check_default():
        run_skimage()  # it must run; its own patches are the plain 11 x 11 windows (see the notes)
        return check_texture(np.asarray(default[0].run()), read_band(path), 11, 32, 50)

    default_case = Case(
        "texture w=11 L=32",
        f"GLCM texture with kestrel's defaults (11 x 11 window, 32 levels) on the same band; "
        f"scikit-image: graycomatrix(distances=[1], angles=[0, pi/4, pi/2, 3pi/4], levels=32, "
        f"symmetric=True, normed=True) and graycoprops for contrast, dissimilarity, homogeneity, ASM "
        f"and correlation, averaged over the angles, for each of {sample} random pixels; its time is "
        f"the read and quantisation plus the {sample} windows' time x {size * size} / {sample}",
        default, check_default, aims=[Aim(sk_name, 0.01, "scikit-image per pixel (100 x faster)")],
        notes=["scikit-image counts the pairs inside its 11 x 11 patch (11 x 10 per direction), "
               "kestrel every window pixel with its neighbour (11 x 11); the check gives scikit-image "
               "the patch grown by one pixel so both count the same pairs. kestrel computes 18 "
               "features, scikit-image 5."],
    )
    return [small_case, default_case]
