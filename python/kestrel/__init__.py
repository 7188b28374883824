"""kestrel: raster processing on the GPU (CUDA) or the CPU.

Open a raster, build a lazy Chain of operations, execute it once::

    import kestrel
    ndvi = kestrel.open("scene.tif").algebra("(B4 - B3) / (B4 + B3)").to_memory().data
"""
from kestrel import _kestrel
from kestrel._kestrel import *  # noqa: F401,F403  (open, Chain, RasterResult, ... as the native module defines them)

__all__ = [name for name in dir(_kestrel) if not name.startswith("_")]
