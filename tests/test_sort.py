"""The five sorts against NumPy: orders, float keys, layouts and errors."""
import inspect
import os
import pathlib
import subprocess
import textwrap
import threading

import numpy as np
import pytest

import quorel_native as qn
from helpers import run_python

I64 = np.iinfo(np.int64)
I32 = np.iinfo(np.int32)

# The comparison sorts serve up to 16384 elements; a chunk is at least 32768
# long, so 32769 is the first size with two chunks, and the first that is
# distributed into buckets (of up to 32768 words) before they are sorted.
SIZES = [0, 1, 2, 3, 16384, 16385, 32768, 32769, 100_003]


def _int64_cases(n, rng):
    full = rng.integers(I64.min, I64.max, n, dtype=np.int64, endpoint=True)
    return {
        "random": full,
        "sorted": np.sort(full),
        "reversed": np.sort(full)[::-1].copy(),
        # Runs that are sorted only piecewise, or sorted but for one pair.
        "sorted_ties": np.sort(rng.integers(-1000, 1000, n, dtype=np.int64)),
        "two_sorted_halves": np.concatenate([np.sort(full[: n // 2]), np.sort(full[n // 2:])]),
        "two_reversed_halves": np.concatenate([np.sort(full[: n // 2])[::-1], np.sort(full[n // 2:])[::-1]]),
        "last_pair_swapped": np.sort(full)[np.r_[0:max(n - 2, 0), n - 1:max(n - 3, -1):-1]][:n],
        # A narrow range far from zero: few passes on offsets from the minimum.
        "narrow_far": rng.integers(2**62, 2**62 + 5000, n, dtype=np.int64),
        "mixed_signs": rng.integers(-1000, 1000, n, dtype=np.int64),
        # Up to 4096 distinct offsets the in-place sort counts; one more and
        # it distributes.
        "offsets_4096": rng.integers(-7, -7 + 4095, n, dtype=np.int64, endpoint=True),
        "offsets_4097": rng.integers(-7, -7 + 4096, n, dtype=np.int64, endpoint=True),
        "duplicates_desc": np.repeat(np.arange(n // 7 + 1, dtype=np.int64)[::-1], 7)[:n],
        "all_equal": np.full(n, -12345, dtype=np.int64),
        # Only the digit at shift 16 varies: the passes at 0 and 8 move nothing.
        "multiples_65536": rng.integers(0, 256, n, dtype=np.int64) * 65536,
        "extremes": rng.choice(np.array([I64.min, I64.max, 0, -1, 1], dtype=np.int64), n),
        # A full key range with nearly all keys in a sliver of it: one bucket
        # holds them and is distributed again; the argsorts' truncated keys
        # all tie there.
        "clustered_extremes": np.r_[I64.max, rng.integers(0, 10**4, max(n - 2, 0)), I64.min][:n],
    }


@pytest.mark.parametrize("n", SIZES)
def test_int64_sorts_match_numpy(n):
    rng = np.random.default_rng(n)
    for name, values in _int64_cases(n, rng).items():
        a = values.copy()
        assert qn.sort_int64(a) is None
        np.testing.assert_array_equal(a, np.sort(values), err_msg=name)
        order = qn.argsort_int64(values)
        assert order.dtype == np.int64 and order.shape == (n,)
        np.testing.assert_array_equal(order, np.argsort(values, kind="stable"), err_msg=name)


@pytest.mark.parametrize("n", SIZES)
def test_int32_sorts_match_numpy(n):
    rng = np.random.default_rng(n + 1)
    cases = {
        "random": rng.integers(I32.min, I32.max, n, dtype=np.int32, endpoint=True),
        "duplicates": rng.integers(-3, 3, n, dtype=np.int32),
        "extremes": rng.choice(np.array([I32.min, I32.max, 0, -1], dtype=np.int32), n),
        "narrow_top": rng.integers(I32.max - 5000, I32.max, n, dtype=np.int32, endpoint=True),
        "clustered_extremes": np.r_[I32.min, rng.integers(-50, 50, max(n - 2, 0)), I32.max][:n].astype(np.int32),
    }
    for name, values in cases.items():
        a = values.copy()
        assert qn.sort_int32(a) is None
        np.testing.assert_array_equal(a, np.sort(values), err_msg=name)
        np.testing.assert_array_equal(qn.argsort_int32(values), np.argsort(values, kind="stable"), err_msg=name)


def _float_specials():
    bits = np.array([0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001,
                     0xFFF0000000000ABC, 0x7FFFFFFFFFFFFFFF], dtype=np.uint64)
    nans = bits.view(np.float64)
    others = np.array([0.0, -0.0, np.inf, -np.inf, 5e-324, -5e-324, np.finfo(np.float64).max,
                       -np.finfo(np.float64).max, 1.0, -1.0, 1.0 + 2**-52])
    return np.concatenate([nans, others])


@pytest.mark.parametrize("n", [7, 16384, 16385, 40_000, 300_000, 2_200_000])
def test_float_order(n):
    # NaNs of any sign or payload last and tied, -0.0 tied with +0.0, in
    # input order; infinities at the ends.
    rng = np.random.default_rng(n)
    pool = np.concatenate([_float_specials(), rng.standard_normal(8)])
    values = rng.choice(pool, n)
    order = qn.argsort_float64(values)
    np.testing.assert_array_equal(order, np.argsort(values, kind="stable"))
    zeros = order[values[order] == 0.0]
    assert np.all(np.diff(zeros) > 0)


@pytest.mark.parametrize("n", [150_000, 1_000_003, 2_200_000])
def test_keys_crowding_a_sliver_of_their_range(n):
    # Normal floats crowd a few exponents, so most keys share their top
    # bits: the buckets are cut by the spread of the keys, not their range.
    # From 2^21 keys on, the top bits are counted with the range: the whole
    # word's (both signs and the NaNs), or too few to cut by (one sign).
    rng = np.random.default_rng(n)
    floats = rng.standard_normal(n)
    floats[::101] = np.nan
    for keys in (floats, np.abs(floats)):
        np.testing.assert_array_equal(qn.argsort_float64(keys), np.argsort(keys, kind="stable"))
    ints = np.r_[I64.min, rng.integers(0, 2**20, n - 2), I64.max]
    a = ints.copy()
    qn.sort_int64(a)
    np.testing.assert_array_equal(a, np.sort(ints))
    np.testing.assert_array_equal(qn.argsort_int64(ints), np.argsort(ints, kind="stable"))


def _bucket_shapes(n, rng):
    """Keys whose buckets (of up to 32768 words, sorted in cache) take each
    way there: every bit of the key in the counted digits, keys spread
    beyond them, most keys in one digit of a wide range, and tight clusters
    apart from each other, which the digits do not part."""
    cluster = rng.integers(0, 1000, n, dtype=np.int64)
    apart = np.array([0, 2**51 + 2**41, 2**52 + 2**42, 2**60, 2**61], dtype=np.int64)
    return {
        "range_of_13_bits": rng.integers(-(2**12), 2**12, n, dtype=np.int64),
        "near_ties_spread": rng.integers(0, 2**20, n, dtype=np.int64) * 2**40 + rng.integers(0, 3, n),
        "cluster_among_spread_keys": np.r_[cluster[: 5 * n // 8], rng.integers(0, 2**62, n - 5 * n // 8)],
        "clusters_apart": cluster + rng.choice(apart, n),
    }


@pytest.mark.parametrize("n", [32769, 300_000])
def test_bucket_shapes(n):
    for name, values in _bucket_shapes(n, np.random.default_rng(n)).items():
        a = values.copy()
        qn.sort_int64(a)
        np.testing.assert_array_equal(a, np.sort(values), err_msg=name)
        np.testing.assert_array_equal(qn.argsort_int64(values), np.argsort(values, kind="stable"), err_msg=name)
        narrow = (values >> 32).astype(np.int32) ^ values.astype(np.int32)
        b = narrow.copy()
        qn.sort_int32(b)
        np.testing.assert_array_equal(b, np.sort(narrow), err_msg=name)


# Past 32 MiB the in-place sorts write their result a cache line at a time;
# arrays that start anywhere in a line, with buckets that end anywhere in
# one, must come out sorted with not a byte written outside them.
@pytest.mark.parametrize("fn,dtype,n", [(qn.sort_int64, np.int64, 4_194_305), (qn.sort_int32, np.int32, 8_388_609)])
def test_large_in_place_sorts_write_their_array_only(fn, dtype, n):
    rng = np.random.default_rng(n)
    info = np.iinfo(dtype)
    values = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    size = np.dtype(dtype).itemsize
    line = 64 // size
    for skew in (0, 1, line - 1):
        memory = np.full(n + 2 * line, 7, dtype=dtype)
        offset = (skew - memory.ctypes.data % 64 // size) % line
        a = memory[offset:offset + n]
        a[:] = values
        fn(a)
        np.testing.assert_array_equal(a, np.sort(values), err_msg=str(skew))
        outside = np.r_[memory[:offset], memory[offset + n:]]
        assert (outside == 7).all(), skew


def test_float_zeros_and_nans_tie_in_input_order():
    values = np.array([np.nan, 0.0, -np.nan, -0.0, 0.0, -0.0, np.inf, -np.inf])
    np.testing.assert_array_equal(qn.argsort_float64(values), [7, 1, 3, 4, 5, 6, 0, 2])


def _spanning(n, kb, rng):
    """n keys whose range has exactly kb bits, drawn from a few values so
    that most keys tie with others."""
    low = -(2**62)
    top = low + 2**kb - 1
    values = np.array([low, low + 1, top, top - 1, low + 2 ** (kb - 1), low + 12345, top - 999], dtype=np.int64)
    return rng.choice(values, n)


# Key and index fit one word while index bits + key bits <= 64; beyond, the
# lowest key bits are left out of the word, and keys that differ only there
# (low and low + 1) are put in order apart.
@pytest.mark.parametrize("n,kb", [(1000, 54), (1000, 55), (16384, 50), (16384, 51), (16385, 49), (16385, 50),
                                  (32769, 48), (32769, 49), (40_000, 63), (100_000, 62)])
def test_argsort_on_both_sides_of_the_packed_layout(n, kb):
    keys = _spanning(n, kb, np.random.default_rng(kb))
    np.testing.assert_array_equal(qn.argsort_int64(keys), np.argsort(keys, kind="stable"))


def test_full_range_keys_with_ties():
    rng = np.random.default_rng(3)
    keys = rng.choice(np.array([I64.min, I64.max, 0, -5, 7], dtype=np.int64), 50_000)
    np.testing.assert_array_equal(qn.argsort_int64(keys), np.argsort(keys, kind="stable"))


def test_result_does_not_depend_on_the_thread_count():
    # The global pool follows the process's CPUs, so one CPU makes every
    # step a single chunk and three make three chunks.
    script = textwrap.dedent("""
        import os, sys
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
        import numpy as np
        import quorel_native as qn
        rng = np.random.default_rng(11)
        for keys in (rng.integers(-2**63, 2**63 - 1, 300_000, dtype=np.int64),
                     rng.integers(0, 50, 300_000, dtype=np.int64)):
            a = keys.copy()
            qn.sort_int64(a)
            assert np.array_equal(a, np.sort(keys))
            assert np.array_equal(qn.argsort_int64(keys), np.argsort(keys, kind="stable"))
            f = keys.astype(np.float64)
            assert np.array_equal(qn.argsort_float64(f), np.argsort(f, kind="stable"))
        print("ok")
    """)
    for cpus in (1, 3):
        if cpus > len(os.sched_getaffinity(0)):
            continue
        done = run_python("-c", script, str(cpus), timeout=120)
        assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("n", [16384, 40_000])
def test_a_thread_writing_the_array_meanwhile_breaks_nothing(n):
    # Plain NumPy writes from another thread go past the borrow registry
    # while the lock is released. The sorts must still stay inside their
    # memory, and every argsort still returns a permutation.
    rng = np.random.default_rng(n)
    a = rng.integers(I64.min, I64.max, n, dtype=np.int64)
    stop = threading.Event()

    def writer():
        r = np.random.default_rng(1)
        while not stop.is_set():
            a[r.integers(0, n, 64)] = r.integers(I64.min, I64.max, 64, dtype=np.int64)
            a[: n // 3] = r.integers(0, 2**40, n // 3, dtype=np.int64)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(40):
            qn.sort_int64(a)
            qn.sort_int32(a.view(np.int32))
            for order in (qn.argsort_int64(a), qn.argsort_float64(a.view(np.float64))):
                np.testing.assert_array_equal(np.sort(order), np.arange(n))
    finally:
        stop.set()
        thread.join()


def test_every_instruction_set():
    # The kernels against std::stable_sort with vqsort dispatched to each
    # instruction set of this CPU in turn, down to the portable fallback.
    driver = pathlib.Path(__file__).resolve().parent.parent / "build" / "pip" / "sort_targets"
    if not driver.exists():
        pytest.skip("sort_targets is built by make build")
    done = subprocess.run([str(driver)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("best ")
    assert "SSSE3 ok" in lines and "EMU128 ok" in lines


# ---------------------------------------------------------------------------
# Layouts

def test_contiguous_views_are_sorted_in_place():
    rng = np.random.default_rng(4)
    grid = np.asfortranarray(rng.integers(-99, 99, (40_000, 3), dtype=np.int64))
    column = grid[:, 1]  # 1-D view with unit stride into a Fortran array
    expected = np.sort(column)
    qn.sort_int64(column)
    np.testing.assert_array_equal(grid[:, 1], expected)
    single = np.arange(10, dtype=np.int32)[::5][:1]  # one element: contiguous whatever the stride
    qn.sort_int32(single)
    np.testing.assert_array_equal(qn.argsort_int32(single), [0])


def _misaligned(dtype, n):
    raw = np.zeros(n * np.dtype(dtype).itemsize + 1, dtype=np.uint8)
    a = np.frombuffer(raw.data, dtype=dtype, count=n, offset=1)
    assert not a.flags.aligned
    return a


LAYOUT_FUNCTIONS = [
    (qn.sort_int64, np.int64), (qn.sort_int32, np.int32), (qn.argsort_int64, np.int64),
    (qn.argsort_int32, np.int32), (qn.argsort_float64, np.float64),
]


@pytest.mark.parametrize("fn,dtype", LAYOUT_FUNCTIONS)
def test_strided_or_misaligned_arrays_are_refused(fn, dtype):
    base = np.arange(20, dtype=dtype)
    for bad in (base[::2], base[::-1], _misaligned(dtype, 8)):
        with pytest.raises(ValueError, match="^the array must be contiguous$"):
            fn(bad)
    if fn in (qn.sort_int64, qn.sort_int32):
        # Nothing was written, and the refusal let go of its exclusive
        # borrow: the array under the views can be sorted again.
        np.testing.assert_array_equal(base, np.arange(20))
        base[:] = base[::-1].copy()
        fn(base)
        np.testing.assert_array_equal(base, np.arange(20))


@pytest.mark.parametrize("fn,dtype", LAYOUT_FUNCTIONS)
def test_empty_arrays_skip_the_layout_check(fn, dtype):
    empty = np.zeros(4, dtype=dtype)[::2][:0]
    result = fn(empty)
    if fn in (qn.sort_int64, qn.sort_int32):
        assert result is None
    else:
        assert result.dtype == np.int64 and result.shape == (0,)


@pytest.mark.parametrize("fn,dtype", LAYOUT_FUNCTIONS[:2])
def test_in_place_sorts_refuse_read_only_arrays(fn, dtype):
    for n in (0, 5):
        a = np.arange(n, dtype=dtype)[::-1].copy()
        a.flags.writeable = False
        with pytest.raises(TypeError, match="^The given array is not writeable$") as info:
            fn(a)
        assert info.value.__notes__ == ["while processing 'a'"]
    # The borrow comes before the layout check.
    a = np.arange(10, dtype=dtype)[::2]
    a.flags.writeable = False
    with pytest.raises(TypeError, match="not writeable"):
        fn(a)


def test_argsorts_read_read_only_arrays():
    a = np.array([3, 1, 2], dtype=np.int64)
    a.flags.writeable = False
    np.testing.assert_array_equal(qn.argsort_int64(a), [1, 2, 0])
    np.testing.assert_array_equal(qn.argsort_float64(a.astype(np.float64)), [1, 2, 0])


# ---------------------------------------------------------------------------
# Arguments and errors

@pytest.mark.parametrize("fn,dtype", LAYOUT_FUNCTIONS)
def test_argument_errors(fn, dtype):
    good = np.zeros(3, dtype=dtype)
    other = np.float32 if dtype != np.float32 else np.float64
    cases = [
        ([1, 2, 3], "'list' object is not an instance of 'ndarray'"),
        (np.zeros((2, 2), dtype=dtype), "dimensionality mismatch"),
        (np.zeros((), dtype=dtype), "dimensionality mismatch"),
        (good.astype(other), "type mismatch"),
        # Byte-swapped elements are another type, not native integers.
        (good.astype(np.dtype(dtype).newbyteorder()), "type mismatch"),
    ]
    for bad, message in cases:
        with pytest.raises(TypeError, match=message) as info:
            fn(bad)
        assert info.value.__notes__ == ["while processing 'a'"]
    # Type comes before layout.
    with pytest.raises(TypeError, match="type mismatch"):
        fn(_misaligned(other, 4))
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(good, good)
    with pytest.raises(TypeError):
        fn(b=good)
    fn(a=good)


def test_equivalent_dtypes_pass():
    a = np.array([3, 1, 2], dtype=np.longlong)
    qn.sort_int64(a)
    np.testing.assert_array_equal(a, [1, 2, 3])
    b = np.array([3, -1, 2], dtype=np.intc)
    np.testing.assert_array_equal(qn.argsort_int32(b), [1, 2, 0])
    c = np.array([2.0, 1.0], dtype=np.dtype("=f8"))
    np.testing.assert_array_equal(qn.argsort_float64(c), [1, 0])


def test_registration_and_docstrings():
    names = ["sort_int64", "sort_int32", "argsort_int64", "argsort_int32", "argsort_float64"]
    start = qn.__all__.index("dot3") + 1
    assert qn.__all__[start:start + 5] == names
    docs = {
        "sort_int64": "a.sort() for a contiguous 1-D int64 array (in place).",
        "sort_int32": "a.sort() for a contiguous 1-D int32 array (in place).",
        "argsort_int64": 'np.argsort(a, kind="stable") for a contiguous 1-D int64 array, as int64.',
        "argsort_int32": 'np.argsort(a, kind="stable") for a contiguous 1-D int32 array, as int64.',
        "argsort_float64": 'np.argsort(a, kind="stable") for a contiguous 1-D float64 array, as int64.',
    }
    for name in names:
        fn = getattr(qn, name)
        assert fn.__doc__ == docs[name]
        assert str(inspect.signature(fn)) == "(a)"
