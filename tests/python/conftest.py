import os

import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()

# Every test runs on the cpu backend unless it says otherwise.
os.environ.setdefault("KESTREL_BACKEND", "cpu")

GDAL_TYPES = {
    np.dtype("uint8"): gdal.GDT_Byte,
    np.dtype("uint16"): gdal.GDT_UInt16,
    np.dtype("int16"): gdal.GDT_Int16,
    np.dtype("float32"): gdal.GDT_Float32,
    np.dtype("float64"): gdal.GDT_Float64,
}


def write_raster(path, data, options=(), geotransform=(500000.0, 10.0, 0.0, 4200000.0, 0.0, -10.0), epsg=32633):
    """Writes `data` (bands, rows, cols) or (rows, cols) as a GeoTIFF with the given creation options."""
    data = np.asarray(data)
    if data.ndim == 2:
        data = data[np.newaxis]
    bands, rows, cols = data.shape
    driver = gdal.GetDriverByName("GTiff")
    ds = driver.Create(str(path), cols, rows, bands, GDAL_TYPES[data.dtype], list(options))
    if geotransform is not None:
        ds.SetGeoTransform(geotransform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    for b in range(bands):
        ds.GetRasterBand(b + 1).WriteArray(data[b])
    ds = None
    return str(path)


LAYOUTS = {
    "tiled-pixel-deflate": ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=32", "INTERLEAVE=PIXEL", "COMPRESS=DEFLATE"],
    "tiled-band-lzw-pred2": ["TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=64", "INTERLEAVE=BAND", "COMPRESS=LZW",
                             "PREDICTOR=2"],
    "striped-pixel": ["INTERLEAVE=PIXEL", "BLOCKYSIZE=7"],
    "striped-band-zstd": ["INTERLEAVE=BAND", "BLOCKYSIZE=5", "COMPRESS=ZSTD"],
}


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
