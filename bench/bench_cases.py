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

import os
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
from osgeo import gdal

import kestrel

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


#@@NEW_CASES@@
