"""Band algebra end to end, against NumPy."""
import numpy as np
import pytest

import kestrel
from conftest import LAYOUTS, write_raster

DTYPES = ["uint8", "uint16", "int16", "float32", "float64"]


def numpy_div(a, b):
    # The kernel offsets every divisor by the single-precision constant 1e-6.
    return (a / (b + np.float32(1e-6))).astype(np.float32)


def random_bands(rng, dtype, bands=4, rows=123, cols=157):
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal((bands, rows, cols)) * 100).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -1000), min(info.max, 5000), (bands, rows, cols)).astype(dtype)


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("dtype", DTYPES)
def test_ndvi_matches_numpy_for_every_layout_and_type(tmp_path, rng, layout, dtype):
    data = random_bands(rng, dtype)
    path = write_raster(tmp_path / "s.tif", data, LAYOUTS[layout])
    result = kestrel.open(path).algebra("(B4 - B3) / (B4 + B3)").to_memory()
    b3, b4 = data[2].astype(np.float32), data[3].astype(np.float32)
    expected = numpy_div(b4 - b3, b4 + b3)
    assert (result.width, result.height, result.bands) == (157, 123, 1)
    assert result.data.shape == (123, 157) and result.data.dtype == np.float32
    np.testing.assert_allclose(result.data, expected, rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize(
    "expression, reference",
    [
        ("B1 + 1 > B2 * 2", lambda b1, b2: ((b1 + 1) > (b2 * 2)).astype(np.float32)),
        ("B1 - B2 - B1", lambda b1, b2: (b1 - b2) - b1),
        ("B1 >= B2 == 1", lambda b1, b2: ((b1 >= b2).astype(np.float32) == 1).astype(np.float32)),
        ("B1 != B2", lambda b1, b2: (b1 != b2).astype(np.float32)),
        ("B2 * 0.0001 + .5", lambda b1, b2: b2 * np.float32(0.0001) + np.float32(0.5)),
        ("B1 / B2", lambda b1, b2: numpy_div(b1, b2)),
        ("B1 B2", lambda b1, b2: b1),  # two operands, no operator: the bottom of the stack
        ("max(B1, B2)", lambda b1, b2: b1),  # unknown words and commas are skipped
        ("", lambda b1, b2: np.zeros_like(b1)),
    ],
)
def test_expressions_match_numpy(tmp_path, expression, reference):
    b1 = np.array([[0, 1, 2, 3], [4, 5, np.nan, -2]], np.float32)
    b2 = np.array([[0, 1, 0, 5], [2, 5, 1, np.nan]], np.float32)
    path = write_raster(tmp_path / "e.tif", np.stack([b1, b2]))
    with np.errstate(invalid="ignore"):
        expected = reference(b1, b2).astype(np.float32)
    np.testing.assert_allclose(kestrel.open(path).algebra(expression).to_memory().data, expected, rtol=1e-6)


def test_division_by_zero_is_large_not_infinite(tmp_path):
    path = write_raster(tmp_path / "z.tif", np.array([[[3.0, 0.0]], [[0.0, 0.0]]], np.float32))
    out = kestrel.open(path).algebra("B1 / B2").to_memory().data
    np.testing.assert_allclose(out, [[3.0e6, 0.0]], rtol=1e-5)


def test_last_program_wins_over_accumulated_band_list(tmp_path, rng):
    data = random_bands(rng, "float32", bands=3, rows=9, cols=11)
    path = write_raster(tmp_path / "two.tif", data)
    out = kestrel.open(path).algebra("B3").algebra("B1 * 2").to_memory().data
    np.testing.assert_array_equal(out, data[0] * 2)


def test_many_chunks_give_the_one_chunk_result(tmp_path, rng, monkeypatch):
    data = random_bands(rng, "int16", bands=6, rows=301, cols=97)
    path = write_raster(tmp_path / "m.tif", data, ["BLOCKYSIZE=3", "INTERLEAVE=PIXEL"])
    chain = kestrel.open(path).algebra("(B1 - B2) * 0.5 + B3 / 7 - B4 * B5 + B6")
    whole = chain.to_memory().data
    # A memory limit just above what the result needs leaves room for about 27 rows per chunk and
    # thread: a dozen chunks instead of two per thread.
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", "170000")
    np.testing.assert_array_equal(chain.to_memory().data, whole)


def test_progress_only_when_verbose(tmp_path, capfd):
    path = write_raster(tmp_path / "p.tif", np.ones((40, 40), np.uint8), ["BLOCKYSIZE=4"])
    chain = kestrel.open(path).algebra("B1")
    chain.to_memory()
    assert capfd.readouterr().out == ""
    chain.to_memory(verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("0") and "100 - done." in out


def test_result_data_is_a_fresh_copy_each_time(tmp_path):
    path = write_raster(tmp_path / "c.tif", np.full((3, 4), 7, np.uint8))
    result = kestrel.open(path).algebra("B1").to_memory()
    first = result.data
    first[:] = -1
    second = result.data
    assert second is not first
    np.testing.assert_array_equal(second, np.full((3, 4), 7, np.float32))
    assert second.flags.c_contiguous


@pytest.mark.parametrize(
    "expression, error, message",
    [
        (".", ValueError, "invalid stof argument"),
        ("B1 + 1e39", IndexError, "stof argument out of range"),
        ("B99999999999", IndexError, "stoi argument out of range"),
        ("B3 + 1", RuntimeError, "Band B3 does not exist: the source has 2 band(s)"),
        ("B0", RuntimeError, "Band B0 does not exist: the source has 2 band(s)"),
    ],
)
def test_compile_and_band_errors_reach_python_with_their_types(tmp_path, expression, error, message):
    path = write_raster(tmp_path / "b.tif", np.zeros((2, 3, 3), np.uint8))
    chain = kestrel.open(path).algebra(expression)  # nothing is compiled when appending
    with pytest.raises(error) as err:
        chain.to_memory()
    assert str(err.value) == message


@pytest.mark.parametrize("expression", ["-B1", "B1 * -2", "B1 +"])
def test_programs_that_would_pop_an_empty_stack_are_refused(tmp_path, expression):
    path = write_raster(tmp_path / "v.tif", np.zeros((3, 3), np.uint8))
    with pytest.raises(RuntimeError, match=r"^Invalid algebra expression '" + expression.replace("+", r"\+").replace("*", r"\*") + "': "):
        kestrel.open(path).algebra(expression).to_memory()


def test_too_deep_programs_are_refused(tmp_path):
    path = write_raster(tmp_path / "d.tif", np.zeros((3, 3), np.uint8))
    deep = "B1" + "".join(" + (B1" for _ in range(30)) + ")" * 30
    with pytest.raises(RuntimeError, match=r"^Invalid algebra expression .*24"):
        kestrel.open(path).algebra(deep).to_memory()
    # The same depth written left to right needs two entries only.
    flat = " + ".join(["B1"] * 31)
    np.testing.assert_array_equal(kestrel.open(path).algebra(flat).to_memory().data, np.zeros((3, 3), np.float32))


def test_chains_without_a_computing_operation(tmp_path):
    path = write_raster(tmp_path / "n.tif", np.zeros((3, 3), np.uint8))
    square = '{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}'
    for chain in (kestrel.open(path), kestrel.open(path).clip(square)):
        with pytest.raises(RuntimeError) as err:
            chain.to_memory()
        assert str(err.value) == (
            "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() operation."
        )
    # The clip's own error comes first: masks are built before the check.
    with pytest.raises(RuntimeError, match=r"^Invalid GeoJSON for clip operation\.$"):
        kestrel.open(path).clip("not json").to_memory()


@pytest.mark.parametrize(
    "chain, mode, limit",
    [
        (lambda c: c.algebra("B1"), "standard", 1_000_000),
        (lambda c: c.focal(), "focal/terrain/texture", 20_000_000),
    ],
)
def test_memory_check_message(tmp_path, monkeypatch, chain, mode, limit):
    path = write_raster(tmp_path / "big.tif", np.zeros((1000, 1000), np.uint8))
    monkeypatch.setenv("KESTREL_MEMORY_LIMIT", str(limit))
    fraction = 0.7 if mode == "standard" else 0.08
    with pytest.raises(RuntimeError) as err:
        chain(kestrel.open(path)).to_memory()
    assert str(err.value) == (
        f"MemoryError: raster requires 3 MB but only {int(limit * fraction) // 1048576} MB is safely available for "
        f"output allocation (pipeline mode: {mode}). Use iter_begin() to stream chunks instead."
    )
