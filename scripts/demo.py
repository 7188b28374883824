"""The main job on a sample scene: open it, build a chain, look at its grid, compute NDVI."""
import json
import os
import sys
import time

import numpy as np
from osgeo import gdal, osr

import kestrel

gdal.UseExceptions()
OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo-output")


def make_scene(path, size=2048):
    """A 4-band uint16 scene (blue, green, red, near-infrared) with fields of vegetation and bare soil."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:size, 0:size] / size
    vegetation = 0.5 + 0.5 * np.sin(9 * x) * np.cos(7 * y)
    red = (800 + 1800 * (1 - vegetation) + rng.normal(0, 40, (size, size))).clip(0, 65535)
    nir = (1200 + 3800 * vegetation + rng.normal(0, 60, (size, size))).clip(0, 65535)
    blue = red * 0.6
    green = red * 0.8 + nir * 0.1
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 4, gdal.GDT_UInt16,
                                              ["TILED=YES", "COMPRESS=DEFLATE", "BLOCKXSIZE=512", "BLOCKYSIZE=512"])
    ds.SetGeoTransform((600000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32632)
    ds.SetProjection(srs.ExportToWkt())
    for b, band in enumerate((blue, green, red, nir), start=1):
        ds.GetRasterBand(b).WriteArray(band.astype(np.uint16))
    ds = None


def main():
    os.makedirs(OUT, exist_ok=True)
    scene = os.path.join(OUT, "scene.tif")
    if not os.path.exists(scene):
        make_scene(scene)
    print(f"kestrel on the {kestrel.backend()} backend; sample scene {scene}")

    chain = kestrel.open(scene).algebra("(B4 - B3) / (B4 + B3)")
    info = chain.get_info()
    print(f"grid: {info['width']} x {info['height']}, geotransform {info['geotransform']}")
    print(f"crs: {info['crs'][:60]}...")

    start = time.perf_counter()
    ndvi = chain.to_memory().data
    took = time.perf_counter() - start
    print(f"NDVI in {took:.3f} s: min {ndvi.min():.3f}, mean {ndvi.mean():.3f}, max {ndvi.max():.3f}")
    np.save(os.path.join(OUT, "ndvi.npy"), ndvi)

    outputs = {
        "ndvi.tif": chain,
        "ndvi_clipped.tif": chain.clip(field_polygon(info)),
        "ndvi_mean_r5.tif": chain.focal(stat="mean", radius=5),
        "red_terrain.tif": kestrel.open(scene).algebra("B3 * 0.1").terrain(metrics=["slope", "aspect", "hillshade"]),
        "nir_texture.tif": kestrel.open(scene).algebra("B4").texture(window=5, levels=8),
    }
    for name, c in outputs.items():
        start = time.perf_counter()
        c.save_local(os.path.join(OUT, name))
        print(f"{name:18s} {time.perf_counter() - start:6.2f} s")
    print(f"results in {OUT}/ (ndvi.npy and the GeoTIFFs above)")
    return 0


def field_polygon(info):
    """A GeoJSON polygon over the middle of the scene, in its CRS."""
    x0, dx, _, y0, _, dy = info["geotransform"]
    w, h = info["width"], info["height"]
    ring = [[x0 + dx * w * fx, y0 + dy * h * fy] for fx, fy in [(0.2, 0.3), (0.8, 0.2), (0.7, 0.8), (0.3, 0.7),
                                                                  (0.2, 0.3)]]
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


if __name__ == "__main__":
    sys.exit(main())
