"""File outputs and chunk streams: read back with GDAL, compared with to_memory."""
import contextlib
import faulthandler
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import pytest
from osgeo import gdal

import kestrel
from conftest import write_raster

EXPR = "(B2 - B1) / (B2 + B1) + B3 * 0.01"


@pytest.fixture
def scene(tmp_path, rng):
    data = rng.integers(0, 3000, (3, 237, 301)).astype(np.uint16)
    return write_raster(tmp_path / "scene.tif", data, ["TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=16"])


@pytest.fixture
def striped(tmp_path, rng):
    data = rng.standard_normal((2, 403, 55)).astype(np.float32)
    return write_raster(tmp_path / "striped.tif", data, ["BLOCKYSIZE=2"], epsg=None, geotransform=None)


def read_back(path):
    ds = gdal.Open(path)
    try:
        return ds, ds.ReadAsArray()
    finally:
        pass


def test_save_local_writes_the_specified_geotiff(tmp_path, scene):
    chain = kestrel.open(scene).algebra(EXPR)
    expected = chain.to_memory().data
    out = str(tmp_path / "out.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    band = ds.GetRasterBand(1)
    assert ds.RasterCount == 1 and band.DataType == gdal.GDT_Float32
    assert band.GetBlockSize() == [512, 512]
    structure = ds.GetMetadata("IMAGE_STRUCTURE")
    assert structure["COMPRESSION"] == "DEFLATE" and structure["PREDICTOR"] == "3"
    assert ds.GetGeoTransform() == gdal.Open(scene).GetGeoTransform()
    assert "32633" in ds.GetProjection()
    with open(out, "rb") as f:
        assert f.read(4) in (b"II+\x00", b"MM\x00+")  # BigTIFF
    assert band.GetNoDataValue() is None
    np.testing.assert_array_equal(band.ReadAsArray(), expected)


def test_save_local_without_crs_and_with_many_chunks(tmp_path, striped, monkeypatch):
    chain = kestrel.open(striped).algebra("B1 * B2 - 3")
    expected = chain.to_memory().data
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")
    out = str(tmp_path / "nocrs.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    assert ds.GetProjection() == ""
    np.testing.assert_array_equal(ds.ReadAsArray(), expected)


def test_save_local_errors(tmp_path, scene):
    with pytest.raises(RuntimeError, match="^Cannot create output: "):
        kestrel.open(scene).algebra("B1").save_local(str(tmp_path / "no" / "such" / "dir.tif"))
    out = tmp_path / "never.tif"
    with pytest.raises(RuntimeError, match="^Chain must contain"):
        kestrel.open(scene).save_local(str(out))
    assert not out.exists()  # plan errors come before the file


def collect(queue):
    chunks = []
    while (chunk := queue.next()) is not None:
        chunks.append(chunk)
    return chunks


def assemble(chunks, height, width):
    out = np.full((height, width), np.nan, np.float32)
    seen = np.zeros(height, int)
    for c in chunks:
        assert list(c) == ["y_offset", "width", "height", "data"]
        assert c["data"].shape == (c["height"], c["width"]) and c["data"].dtype == np.float32
        out[c["y_offset"]:c["y_offset"] + c["height"]] = c["data"]
        seen[c["y_offset"]:c["y_offset"] + c["height"]] += 1
    assert (seen == 1).all()
    return out


@pytest.mark.parametrize("buf_chunks", [1, 4])
@pytest.mark.parametrize("limit", [None, "20000"])
def test_stream_reproduces_to_memory(striped, monkeypatch, buf_chunks, limit):
    chain = kestrel.open(striped).algebra("B1 / B2 + 1")
    expected = chain.to_memory().data
    if limit:
        monkeypatch.setenv("KESTREL_MEMORY_LIMIT", limit)
    queue = chain.iter_begin(buf_chunks=buf_chunks)
    chunks = collect(queue)
    if limit:
        assert len(chunks) > 8
    np.testing.assert_array_equal(assemble(chunks, 403, 55), expected)
    assert queue.next() is None and queue.next() is None


def test_stream_arrays_own_their_memory(striped):
    queue = kestrel.open(striped).algebra("B1").iter_begin()
    chunk = queue.next()
    data = chunk["data"]
    del chunk, queue
    assert data.base is not None and float(data.sum()) == float(data.sum())  # still readable after the queue is gone


def test_failed_stream_raises_once_then_ends(tmp_path, striped):
    queue = kestrel.open(striped).iter_begin()  # no computing operation: fails at plan time
    with pytest.raises(RuntimeError, match="^Chain must contain at least one"):
        queue.next()
    assert queue.next() is None
    assert queue.next() is None
    queue = kestrel.open(str(tmp_path / "missing.tif")).algebra("B1").iter_begin()
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        queue.next()
    queue = kestrel.open(striped).algebra(".").iter_begin()
    with pytest.raises(ValueError, match="^invalid stof argument$"):
        queue.next()


def test_buf_chunks_below_one(striped):
    with pytest.raises(ValueError, match="^buf_chunks must be at least 1$"):
        kestrel.open(striped).algebra("B1").iter_begin(buf_chunks=0)


def run_with_timeout(fn, seconds=20):
    result = {}

    def target():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            result["error"] = e

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "call did not finish: it hangs"
    if "error" in result:
        raise result["error"]
    return result.get("value")


@contextlib.contextmanager
def watchdog(seconds=30):
    """Ends the test run with a traceback instead of hanging forever when a call on this thread blocks."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_dropping_a_stream_frees_the_engine(striped, monkeypatch):
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")  # many chunks, so the producer blocks on a full queue
    chain = kestrel.open(striped).algebra("B1 + B2")
    queue = chain.iter_begin(buf_chunks=1)
    assert queue.next() is not None
    del queue
    monkeypatch.delenv("KESTREL_MEMORY_LIMIT")
    result = run_with_timeout(lambda: chain.to_memory().data)
    assert result.shape == (403, 55)


def test_execution_behind_an_undrained_stream_fails_fast(striped, monkeypatch):
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")
    chain = kestrel.open(striped).algebra("B1 + B2")
    queue = chain.iter_begin(buf_chunks=1)
    first = queue.next()
    # This thread drains the stream, so waiting for it here would never end.
    with watchdog(), pytest.raises(RuntimeError, match="drop the stream first"):
        chain.to_memory()
    # A second stream cannot start either; its next() says so instead of waiting forever.
    second = chain.iter_begin(buf_chunks=1)
    with watchdog(), pytest.raises(RuntimeError, match="drop the stream first"):
        second.next()
    # Draining the first stream lets the second run; draining that frees the engine.
    full = assemble([first] + collect(queue), 403, 55)
    np.testing.assert_array_equal(assemble(run_with_timeout(lambda: collect(second)), 403, 55), full)
    monkeypatch.delenv("KESTREL_MEMORY_LIMIT")
    np.testing.assert_array_equal(run_with_timeout(lambda: chain.to_memory().data), full)


def test_execution_waits_for_a_stream_that_finishes_on_its_own(striped):
    chain = kestrel.open(striped).algebra("B1")
    queue = chain.iter_begin(buf_chunks=1000)  # room for every chunk: it never waits for us
    np.testing.assert_array_equal(run_with_timeout(lambda: chain.to_memory().data), assemble(collect(queue), 403, 55))


# --- S3, against a real S3-compatible server on loopback ---------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def s3_server():
    port = free_port()
    server = os.path.join(os.path.dirname(sys.executable), "moto_server")
    proc = subprocess.Popen([server, "-H", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            urllib.request.urlopen(url, timeout=1)
            break
        except Exception:  # noqa: BLE001 - not up yet
            time.sleep(0.1)
    yield url
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def s3_env(s3_server, monkeypatch):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "very-secret-value")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("AWS_ENDPOINT_URL", s3_server)
    bucket = f"bucket{time.monotonic_ns()}"
    urllib.request.urlopen(urllib.request.Request(f"{s3_server}/{bucket}", method="PUT"), timeout=5)
    return s3_server, bucket


def read_s3(server, key):
    host = server.split("://", 1)[1]
    opts = {"AWS_S3_ENDPOINT": host, "AWS_HTTPS": "NO", "AWS_VIRTUAL_HOSTING": "FALSE"}
    for k, v in opts.items():
        gdal.SetConfigOption(k, v)
    try:
        gdal.VSICurlClearCache()
        ds = gdal.Open(f"/vsis3/{key}")
        return ds.ReadAsArray(), ds.GetGeoTransform()
    finally:
        for k in opts:
            gdal.SetConfigOption(k, None)


def leftover_temporaries():
    import tempfile
    return [f for f in os.listdir(tempfile.gettempdir()) if f.startswith(f"kestrel_s3_{os.getpid()}_")]


@pytest.mark.parametrize("form", ["/vsis3/{}/dir/out.tif", "s3://{}/dir/out.tif"])
def test_save_s3_round_trip(s3_env, scene, capfd, form):
    server, bucket = s3_env
    chain = kestrel.open(scene).algebra(EXPR)
    target = form.format(bucket)
    chain.save_s3(target, verbose=True)
    out = capfd.readouterr().out
    assert out.count("[save_s3] Uploading ") == 1
    assert f" \u2192 {target}\n" in out
    assert "very-secret-value" not in out
    data, gt = read_s3(server, f"{bucket}/dir/out.tif")
    np.testing.assert_array_equal(data, chain.to_memory().data)
    assert gt == gdal.Open(scene).GetGeoTransform()
    assert leftover_temporaries() == []


def test_save_s3_failure_cleans_up(s3_env, scene):
    with pytest.raises(RuntimeError) as err:
        kestrel.open(scene).algebra("B1").save_s3("/vsis3/no-such-bucket-here/x.tif")
    assert str(err.value) == "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid."
    assert leftover_temporaries() == []
    with pytest.raises(RuntimeError, match="^Chain must contain"):
        kestrel.open(scene).save_s3("/vsis3/whatever/x.tif")
    assert leftover_temporaries() == []


def test_interpreter_exits_cleanly_with_a_stream_still_running(striped):
    code = (
        "import os, kestrel\n"
        "os.environ['KESTREL_MEMORY_LIMIT'] = '20000'\n"
        f"q = kestrel.open({striped!r}).algebra('B1 * B2').iter_begin(buf_chunks=1)\n"
        "assert q.next() is not None\n"
        "print('leaving')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, KESTREL_BACKEND="cpu"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"


def test_execution_waits_while_another_thread_drains_the_stream(striped, monkeypatch):
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "20000")
    chain = kestrel.open(striped).algebra("B1 - B2")
    queue = chain.iter_begin(buf_chunks=1)
    drained = []
    started = threading.Event()

    def drain():
        drained.append(queue.next())  # this thread is now the stream's consumer
        started.set()
        time.sleep(0.3)  # the producer fills its queue and waits meanwhile
        while (chunk := queue.next()) is not None:
            time.sleep(0.01)  # a slow consumer
            drained.append(chunk)

    consumer = threading.Thread(target=drain)
    consumer.start()
    assert started.wait(30)
    monkeypatch.delenv("KESTREL_MEMORY_LIMIT")
    whole = run_with_timeout(lambda: chain.to_memory().data, seconds=60)
    consumer.join(60)
    np.testing.assert_array_equal(assemble(drained, 403, 55), whole)
