"""The module's face: classes, appenders, metadata, errors."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kestrel
from conftest import write_raster


@pytest.fixture
def dem(tmp_path):
    return write_raster(tmp_path / "dem.tif", np.arange(20 * 30, dtype=np.float32).reshape(20, 30))


@pytest.mark.parametrize("cls", ["Chain", "RasterResult", "ZoneResult"])
def test_classes_have_no_python_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(kestrel, cls)()


def test_backend_is_cpu_here_and_forcing_cuda_fails_clearly():
    assert kestrel.backend() == "cpu"
    env = dict(os.environ, KESTREL_BACKEND="cuda")
    code = "import kestrel\ntry:\n    kestrel.backend()\nexcept RuntimeError as e:\n    print('RuntimeError:', e)\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.startswith("RuntimeError: KESTREL_BACKEND=cuda, but the cuda backend cannot run here: ")
    env["KESTREL_BACKEND"] = "gpu"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == 'RuntimeError: KESTREL_BACKEND must be "cpu" or "cuda", got "gpu"'


def test_docstrings():
    docs = {
        "focal": "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.",
        "terrain": "Terrain analysis. metrics: slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv.",
        "texture": "GLCM texture features. Returns 18-band raster with Haralick features.",
    }
    for name, text in docs.items():
        assert getattr(kestrel.Chain, name).__doc__.rstrip().endswith(text)
    assert kestrel.open.__doc__.rstrip().endswith("Open a GeoTIFF and return a lazy Chain.")


def test_open_does_no_io_and_get_info_names_the_path(tmp_path):
    missing = str(tmp_path / "nope.tif")
    chain = kestrel.open(missing).algebra("B1")
    with pytest.raises(RuntimeError, match="^Cannot open: " + missing.replace("\\", "\\\\") + "$"):
        chain.get_info()


def test_get_info_reports_the_source_grid(tmp_path):
    path = write_raster(tmp_path / "g.tif", np.zeros((7, 9), np.uint8), geotransform=(100.0, 2.0, 0.0, 50.0, 0.0, -3.0))
    info = kestrel.open(path).focal().get_info()
    assert list(info) == ["width", "height", "geotransform", "crs"]
    assert info["width"] == 9 and info["height"] == 7
    assert info["geotransform"] == [100.0, 2.0, 0.0, 50.0, 0.0, -3.0]
    assert "32633" in info["crs"]
    bare = write_raster(tmp_path / "bare.tif", np.zeros((2, 2), np.uint8), geotransform=None, epsg=None)
    assert kestrel.open(bare).get_info()["crs"] == ""


def test_appenders_copy_and_leave_parent_unchanged(dem):
    parent = kestrel.open(dem)
    focal = parent.focal(stat="max", radius=2)
    terrain = parent.terrain(metrics=["slope", "aspect"])
    assert focal is not parent and terrain is not parent
    # The parent still has no computing operation, so executing it raises.
    with pytest.raises(RuntimeError, match="^Chain must contain at least one algebra\\(\\)"):
        parent.to_memory()
    algebra = parent.algebra("B1 * 2")
    with pytest.raises(RuntimeError, match="^Chain must contain at least one algebra\\(\\)"):
        parent.to_memory()
    np.testing.assert_array_equal(algebra.to_memory().data, np.arange(600, dtype=np.float32).reshape(20, 30) * 2)


def test_every_argument_by_keyword_in_any_order(dem):
    c = kestrel.open(path=dem)
    c.algebra(expression="B1").clip(geojson="{}")
    c.reproject(te_ymax=1.0, target_crs="EPSG:4326", resampling="nearest", nodata=0.0, res_y=1.0, res_x=1.0,
                te_xmin=0.0, te_ymin=0.0, te_xmax=0.0)
    c.focal(clamp_border=False, shape="circle", radius=3, stat="median")
    c.terrain(method="zevenbergen", sun_altitude=30.0, sun_azimuth=90.0, unit="percent", metrics=("tri",))
    c.texture(val_max=1.0, val_min=0.0, log_scale=True, direction_mode="separate", levels=8, window=5,
              features=["asm"])
    assert c.algebra(expression="B1 + 1").to_memory(verbose=False).width == 30


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.focal(stat="Mean"), "Unknown focal stat: Mean"),
        (lambda c: c.focal(stat="avg", shape="hex"), "Unknown focal stat: avg"),
        (lambda c: c.focal(shape="disc"), "Unknown focal shape: disc"),
        (lambda c: c.focal(radius=-1), "Focal radius must be 0 or more, got -1"),
        (lambda c: c.terrain(metrics=["slope", "curvature"]), "Unknown terrain metric: curvature"),
        (lambda c: c.texture(features=["entropy", "Entropy"]), "Unknown GLCM feature: Entropy"),
        (lambda c: c.texture(levels=1), "GLCM levels must be between 2 and 128"),
        (lambda c: c.texture(window=0), "GLCM window must be between 1 and 255"),
    ],
)
def test_parsing_appenders_fail_at_once(dem, call, message):
    with pytest.raises(RuntimeError) as err:
        call(kestrel.open(dem))
    assert str(err.value) == message


def test_terrain_reads_the_source_when_appended(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        kestrel.open(str(tmp_path / "missing.tif")).terrain()
    kestrel.open(str(tmp_path / "missing.tif")).focal().algebra("B1").clip("{}")  # these do not read


def test_wrong_argument_types_raise_type_error(dem):
    with pytest.raises(TypeError):
        kestrel.open(dem).focal(radius="2")
    with pytest.raises(TypeError):
        kestrel.open(dem).terrain(metrics="slope")  # a bare str is not a list of names
    with pytest.raises(TypeError):
        kestrel.open(dem).focal(radius=2**31)  # int arguments are 32-bit


def test_nv_optimus_export():
    import ctypes
    lib = ctypes.CDLL(kestrel._kestrel.__file__)
    assert ctypes.c_uint32.in_dll(lib, "NvOptimusEnablementCuda").value == 1
