"""edt_feature_transform and edt_distances against SciPy's distance_transform_edt."""
import glob
import inspect
import itertools
import threading
import warnings

import numpy as np
import pytest
from scipy import ndimage

import quorel_native as qn
from helpers import fma, read_only  # fma: exact, one rounding


def features(free, sampling=None, fused=False, dtype=np.int32, threads=0):
    out = np.full((free.ndim,) + free.shape, 12345, dtype)  # every element must be written
    assert qn.edt_feature_transform(free, out, None if sampling is None else np.asarray(sampling, float),
                                    fused=fused, threads=threads) is None
    return out


def distances(indices, sampling=None, dtype=np.float64, threads=0):
    out = np.full(indices.shape[1:], -7.0, dtype)
    assert qn.edt_distances(indices, out, None if sampling is None else np.asarray(sampling, float),
                            threads=threads) is None
    return out


def scipy_indices(free, sampling):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ndimage.distance_transform_edt(free, sampling=sampling, return_distances=False,
                                              return_indices=True)


def scipy_distances(free, sampling):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ndimage.distance_transform_edt(free, sampling=sampling)


def random_free(shape, density, seed):
    return np.random.default_rng(seed).random(shape) >= density


# --- agreement with SciPy ----------------------------------------------------

# Blocks of lines: full and partial ones on every axis but the last.
SHAPES = [(1,), (97,), (1, 1), (33, 47), (64, 64), (5, 1), (1, 9), (7, 11, 13), (16, 16, 16), (3, 1, 20),
          (20, 30, 70)]
SAMPLINGS = [None, "odd", "ones"]


def sampling_for(kind, ndim):
    if kind is None:
        return None
    if kind == "ones":
        return [1.0] * ndim
    return [0.7, 1 / 3, 2.3][:ndim]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("density", [0.0, 0.003, 0.05, 0.5, 1.0])
@pytest.mark.parametrize("kind", SAMPLINGS)
def test_matches_scipy(shape, density, kind):
    free = random_free(shape, density, seed=len(shape) + int(density * 1000))
    sampling = sampling_for(kind, len(shape))
    ref = scipy_indices(free, sampling)
    ours = features(free, sampling)
    np.testing.assert_array_equal(ours, ref)
    np.testing.assert_array_equal(features(free, sampling, dtype=np.int16), ref)

    dist = scipy_distances(free, sampling)
    for idx in (ref, ref.astype(np.int16)):
        d64 = distances(idx, sampling)
        assert np.array_equal(d64.view(np.uint64), dist.view(np.uint64))  # bit for bit
        d32 = distances(idx, sampling, dtype=np.float32)
        assert np.array_equal(d32.view(np.uint32), d64.astype(np.float32).view(np.uint32))


# Short lines across a long axis: their off-line parts reach the square of
# that side, on either side of the largest side whose scans are exact in
# doubles (where the results are filled by runs).
@pytest.mark.parametrize("shape", [(65536, 6), (65537, 6), (2, 65536, 5)], ids=str)
@pytest.mark.parametrize("density", [0.0005, 0.3])
def test_long_cross_sides_match_scipy(shape, density):
    free = random_free(shape, density, seed=shape[0] % 7 + int(density * 1e4))
    np.testing.assert_array_equal(features(free), scipy_indices(free, None))


# Spacings that break the geometry (and take the general path of the first
# pass): SciPy's arithmetic still fixes every choice.
@pytest.mark.parametrize("spacing", [0.0, -0.0, -1.5, np.nan, np.inf, -np.inf, 1e300, 5e-324, 1e-200])
@pytest.mark.parametrize("shape", [(40,), (23, 29), (9, 11, 13)], ids=str)
def test_odd_spacings_match_scipy(spacing, shape):
    rng = np.random.default_rng(11)
    for axis in range(len(shape)):
        sampling = [1.0] * len(shape)
        sampling[axis] = spacing
        if len(shape) > 1:
            sampling[(axis + 1) % len(shape)] = 0.37
        free = rng.random(shape) >= 0.2
        ref = scipy_indices(free, sampling)
        np.testing.assert_array_equal(features(free, sampling), ref)
        with np.errstate(all="ignore"):
            d = distances(ref, sampling)
        np.testing.assert_array_equal(d, scipy_distances(free, sampling))


def test_small_cases():
    np.testing.assert_array_equal(features(np.array([False, True, False])), [[0, 0, 2]])
    free = np.ones((3, 3), bool)
    free[0, 0] = free[2, 2] = False
    ours = features(free)
    assert [tuple(ours[:, 0, c]) for c in range(3)] == [(0, 0)] * 3
    assert [tuple(ours[:, 1, c]) for c in range(3)] == [(0, 0), (0, 0), (2, 2)]
    assert [tuple(ours[:, 2, c]) for c in range(3)] == [(0, 0), (2, 2), (2, 2)]
    # No feature at all: NO_FEATURE (-1 in component 0, 0 elsewhere), and
    # the distances to the point at -1 on axis 0.
    for shape in [(3,), (2, 3), (2, 2, 2)]:
        empty = features(np.ones(shape, bool))
        assert (empty[0] == -1).all() and (empty[1:] == 0).all()
    np.testing.assert_array_equal(distances(features(np.ones(3, bool))), [1.0, 2.0, 3.0])
    one = np.ones((4, 5, 6), bool)
    one[1, 2, 3] = False
    ours = features(one)
    assert (ours[0] == 1).all() and (ours[1] == 2).all() and (ours[2] == 3).all()


def test_degenerate_spacings_in_one_dimension():
    free = np.array([False, True, False, True, False])
    # NaN: each new site removes all but the first, then the cursor runs to the last.
    np.testing.assert_array_equal(features(free, [np.nan]), [[4, 4, 4, 4, 4]])
    np.testing.assert_array_equal(features(free, [1.0]), [[0, 0, 2, 2, 4]])
    # 0.0: every distance is zero and the first site wins everywhere.
    np.testing.assert_array_equal(features(free, [0.0]), [[0, 0, 0, 0, 0]])


def test_distance_cases():
    np.testing.assert_array_equal(distances(np.full((1, 5), 2, np.int32)), [2, 1, 0, 1, 2])
    d = distances(np.zeros((2, 2, 3), np.int32), [2.0, 0.5])
    assert d[1, 2] == np.sqrt(5.0)
    # Values outside the grid are used as they are, the difference wrapping
    # in 32 bits: -2^31 - 1 wraps to 2^31 - 1.
    assert distances(np.array([[0, -2**31]], np.int32))[1] == 2147483647.0
    # float32 holds the float64 distance rounded once.
    assert distances(np.ones((2, 1, 1), np.int32), dtype=np.float32)[0, 0] == np.float32(np.sqrt(2.0))
    idx = np.array([[[0, 0, 3]], [[0, 2, 0]]], np.int32)  # (2, 1, 3)
    expected = [0.0, 2.0, 5.0]  # (0, 1) -> (0, 2); (0, 2) -> (3, 0): sqrt(3^2 + (2 * 2)^2)
    np.testing.assert_array_equal(distances(idx, [1.0, 2.0])[0], expected)
    np.testing.assert_array_equal(distances(idx, [-1.0, -2.0])[0], expected)
    d = distances(idx, [1.0, 0.0])
    np.testing.assert_array_equal(d, [[0.0, 0.0, 3.0]])  # the second axis counts for nothing
    with np.errstate(invalid="ignore"):
        d = distances(idx, [1.0, np.inf])
    assert np.isnan(d[0, 0]) and d[0, 1] == np.inf and d[0, 2] == np.inf  # 0 * inf where the difference is 0
    assert np.isnan(distances(idx, [np.nan, 1.0])).all()


def test_two_distance_chunks():
    rng = np.random.default_rng(4)
    idx = rng.integers(-50, 33000, size=(1, 32769)).astype(np.int32)
    expected = np.sqrt(((idx[0] - np.arange(32769)).astype(float) * 0.3) ** 2)
    np.testing.assert_array_equal(distances(idx, [0.3]), expected)
    np.testing.assert_array_equal(distances(idx, [0.3], threads=3), expected)


def test_int16_indices_on_long_sides():
    # int16 indices have no side limit in edt_distances.
    idx = np.zeros((2, 1, 40000), np.int16)
    d = distances(idx)
    np.testing.assert_array_equal(d[0], np.arange(40000, dtype=float))


# --- fused arithmetic ----------------------------------------------------------

def model_features(free, sampling, fused):
    """The separable lower-envelope transform, written out cell by cell."""
    shape, nd = free.shape, free.ndim
    feat = {i: (((-1,) + (0,) * (nd - 1)) if free[i] else i) for i in itertools.product(*map(range, shape))}

    def total(ts):
        if fused:
            acc = 0.0
            for t in ts:
                acc = fma(t, t, acc)
            return acc
        acc = 0.0
        for t in ts:
            acc = acc + t * t
        return acc

    for d in range(nd):
        for rest in itertools.product(*[range(shape[a]) for a in range(nd) if a != d]):
            y = list(rest)
            y.insert(d, 0)
            cells = [tuple(y[:d]) + (i,) + tuple(y[d + 1:]) for i in range(shape[d])]
            f = [feat[c] for c in cells]

            def off(g):
                return total([(g[j] - y[j]) * sampling[j] for j in range(nd) if j != d])

            def dist(g, i):
                return total([(g[j] - (i if j == d else y[j])) * sampling[j] for j in range(nd)])

            env = []
            for i, g in enumerate(f):
                if g[0] < 0:
                    continue
                while len(env) >= 2:
                    p, q = f[env[-2]], f[env[-1]]
                    a, b = (q[d] - p[d]) * sampling[d], (g[d] - q[d]) * sampling[d]
                    c, u, v, w = b + a, off(p), off(q), off(g)
                    if fused:
                        e = fma(-(a * b), c, fma(-a, w, fma(c, v, -(u * b))))
                    else:
                        e = ((c * v - b * u) - a * w) - (a * b) * c
                    if e <= 0:
                        break
                    env.pop()
                env.append(i)
            if env:
                cur = 0
                for i, cell in enumerate(cells):
                    D = dist(f[env[cur]], i)
                    while cur < len(env) - 1 and not D <= dist(f[env[cur + 1]], i):
                        cur += 1
                        D = dist(f[env[cur]], i)
                    feat[cell] = f[env[cur]]
    out = np.zeros((nd,) + shape, np.int32)
    for i, g in feat.items():
        out[(slice(None),) + i] = g
    return out


def test_fused_and_plain_choose_differently():
    # (3, 0) is as far from (0, 1) as from (2, 3) in exact arithmetic; the
    # roundings of the two forms break the tie differently.
    free = np.ones((4, 4), bool)
    free[0, 1] = free[2, 3] = False
    plain = features(free, [1.1, 1.1])
    fused = features(free, [1.1, 1.1], fused=True)
    assert tuple(plain[:, 3, 0]) == (0, 1)
    assert tuple(fused[:, 3, 0]) == (2, 3)
    np.testing.assert_array_equal(plain, scipy_indices(free, [1.1, 1.1]))
    np.testing.assert_array_equal(fused, model_features(free, [1.1, 1.1], True))


@pytest.mark.parametrize("shape", [(9,), (6, 7), (4, 5, 6)], ids=str)
@pytest.mark.parametrize("sampling", [[1.1, 1.1, 1.1], [0.1, 0.7, 0.3], [1 / 3, 1 / 7, 2.3], [-0.4, 1.3, 0.0]])
def test_fused_matches_model(shape, sampling):
    rng = np.random.default_rng(len(shape))
    s = sampling[:len(shape)]
    for _ in range(3):
        free = rng.random(shape) >= 0.3
        np.testing.assert_array_equal(features(free, s, fused=True), model_features(free, s, True))


def test_fused_flag_needs_sampling():
    free = random_free((30, 31), 0.05, 2)
    plain = features(free)
    np.testing.assert_array_equal(features(free, fused=True), plain)
    np.testing.assert_array_equal(features(free, [1.0, 1.0]), plain)


# --- threads --------------------------------------------------------------------

@pytest.mark.parametrize("shape, density", [((70000,), 0.001), ((300, 500), 0.01), ((300, 500), 0.5),
                                            ((40, 50, 60), 0.02)], ids=str)
def test_threads_do_not_change_results(shape, density):
    free = random_free(shape, density, 9)
    for sampling, fused in [(None, False), ([0.3, 1.7, 0.9][:len(shape)], True)]:
        base = features(free, sampling, fused)
        dist = distances(base, sampling)
        for threads in (1, 3, 7):
            np.testing.assert_array_equal(features(free, sampling, fused, threads=threads), base)
            np.testing.assert_array_equal(distances(base, sampling, threads=threads), dist)


def test_concurrent_calls():
    # Calls from several Python threads share the pools but not their scratch.
    grids = [random_free(shape, 0.02, seed) for seed, shape in enumerate([(200, 300), (30, 40, 50), (5000,)] * 2)]
    expected = [features(free) for free in grids]
    results = [None] * len(grids)

    def run(k):
        results[k] = features(grids[k], threads=3 if k % 2 else 0)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(len(grids))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def test_pool_threads_are_named():
    features(random_free((200, 200), 0.01, 1), threads=3)
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    assert any(name.startswith("quorel-closest-") for name in names), names


def test_grid_without_cells():
    free = np.ones((3, 0), bool)
    out = np.zeros((2, 3, 0), np.int32)
    assert qn.edt_feature_transform(free, out, threads=2) is None
    assert qn.edt_distances(out, np.zeros((3, 0)), threads=2) is None
    # The side limits hold on grids without cells too.
    assert qn.edt_feature_transform(np.empty((2147483647, 0), bool), np.empty((2, 2147483647, 0), np.int32)) is None
    with pytest.raises(ValueError, match="^a side too long for int32 indices$"):
        qn.edt_feature_transform(np.empty((2147483648, 0), bool), np.empty((2, 2147483648, 0), np.int32))
    with pytest.raises(ValueError, match="^a side too long for int32 indices$"):
        qn.edt_distances(np.empty((2, 2147483648, 0), np.int32), np.empty((2147483648, 0)))


# --- argument checks ----------------------------------------------------------

def misaligned(shape, dtype):
    n = int(np.prod(shape))
    buf = np.zeros(n * np.dtype(dtype).itemsize + 1, np.uint8)
    return np.frombuffer(buf.data, dtype, n, offset=1).reshape(shape)


F2 = np.ones((3, 4), bool)
O2 = (2, 3, 4)

FT_ERRORS = [
    # (free, out, kwargs, exception, message)
    ([[True]], np.zeros((2, 1, 1), np.int32), {}, TypeError, "'list' object is not an instance of 'ndarray'"),
    (np.ones((3, 4), np.int8), "not an array", {}, TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    (np.ones((4, 3), bool).T, "junk", {}, ValueError, "free must be C-contiguous"),
    (np.ones((2, 2, 2, 2, 2), bool)[..., ::2], "junk", {}, ValueError, "free must be C-contiguous"),
    (np.ones((), bool), "junk", {}, ValueError, "only 1 to 3 dimensions"),
    (np.ones((2, 2, 2, 2), bool), "junk", {}, ValueError, "only 1 to 3 dimensions"),
    (F2, "junk", {"sampling": np.ones(3)}, ValueError, "sampling must have one number per axis"),
    (F2, np.zeros(O2, np.int32), {"sampling": np.ones((2, 1))}, TypeError, "dimensionality mismatch"),
    (F2, np.zeros(O2, np.int32), {"sampling": np.ones(2, np.float32)}, TypeError, "type mismatch"),
    (F2, np.zeros(O2), {}, TypeError, "out must be an int32 or int16 array"),
    (F2, np.zeros(O2, np.int64), {}, TypeError, "out must be an int32 or int16 array"),
    (F2, np.zeros(O2, np.dtype(">i4" if np.little_endian else "<i4")), {}, TypeError,
     "out must be an int32 or int16 array"),
    (F2, [[[0]]], {}, TypeError, "out must be an int32 or int16 array"),
    (F2, np.zeros((2, 4, 3), np.int32), {}, ValueError, "out has the wrong shape or is not C-contiguous"),
    (F2, np.zeros((2, 3, 4, 1), np.int16), {}, ValueError, "out has the wrong shape or is not C-contiguous"),
    (F2, np.zeros((4, 3, 2), np.int32).T, {}, ValueError, "out has the wrong shape or is not C-contiguous"),
    (F2, read_only(np.zeros(O2, np.int32)), {}, ValueError, "The given array is not writeable"),
    (F2, misaligned(O2, np.int32), {}, ValueError, "The given array is not contiguous or is misaligned."),
    (F2, misaligned(O2, np.int16), {}, ValueError, "The given array is not contiguous or is misaligned."),
    (np.ones(32768, bool), np.zeros((1, 32768), np.int16), {}, ValueError, "a side too long for int16 indices"),
    (np.ones(32768, bool), read_only(np.zeros((1, 32768), np.int16)), {}, ValueError,
     "The given array is not writeable"),
]


@pytest.mark.parametrize("free, out, kwargs, exc, message", FT_ERRORS)
def test_feature_transform_errors(free, out, kwargs, exc, message):
    before = out.copy() if isinstance(out, np.ndarray) else None
    with pytest.raises(exc) as info:
        qn.edt_feature_transform(free, out, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    if before is not None:
        np.testing.assert_array_equal(out, before)


@pytest.mark.parametrize("kwargs, name, exc", [({"free": [[True]]}, "free", TypeError),
                                               ({"free": np.ones(3, np.int8)}, "free", TypeError),
                                               ({"sampling": np.ones((1, 1))}, "sampling", TypeError),
                                               ({"fused": 1}, "fused", TypeError),
                                               ({"threads": -2}, "threads", OverflowError)])
def test_conversion_notes(kwargs, name, exc):
    args = {"free": np.ones(3, bool), "out": np.zeros((1, 3), np.int32), **kwargs}
    with pytest.raises(exc) as info:
        qn.edt_feature_transform(**args)
    assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(OverflowError) as info:
        qn.edt_distances(np.zeros((1, 3), np.int32), np.zeros(3), threads=-1)
    assert info.value.__notes__ == ["while processing 'threads'"]


def test_int16_side_limit():
    free = np.ones(32767, bool)
    free[5] = False
    out = features(free, dtype=np.int16)
    assert (out == 5).all()


def test_out_sharing_memory_with_the_input():
    out = np.zeros((1, 8), np.int32)
    free = out.view(np.bool_)[0, :8]
    with pytest.raises(ValueError, match="^The given array is already borrowed$"):
        qn.edt_feature_transform(free, out)
    indices = np.zeros((1, 8), np.int32)
    with pytest.raises(ValueError, match="^The given array is already borrowed$"):
        qn.edt_distances(indices, indices.view(np.float32)[0])
    # Copied and released before `out` is borrowed: sampling may share it.
    out = np.zeros((1, 2), np.int32)
    qn.edt_feature_transform(np.array([True, False]), out, out.view(np.float64)[0])  # spacing 0.0
    np.testing.assert_array_equal(out, [[1, 1]])
    out = np.array([2.0, 5.0, 7.0])
    qn.edt_distances(np.array([[1, 0, 0]], np.int32), out, out[:1])
    np.testing.assert_array_equal(out, [2.0, 2.0, 4.0])


def test_strided_sampling():
    free = random_free((20, 30), 0.05, 3)
    s = np.array([0.4, 99.0, 1.7, 99.0])[::2]
    np.testing.assert_array_equal(features(free, s), scipy_indices(free, [0.4, 1.7]))


I3 = np.zeros((2, 3, 4), np.int32)

DIST_ERRORS = [
    # (indices, out, kwargs, exception, message)
    ([[0]], np.zeros((3, 4)), {}, TypeError, "indices must be an int32 or int16 array"),
    (I3.astype(np.int64), np.zeros((3, 4)), {}, TypeError, "indices must be an int32 or int16 array"),
    (I3.astype(np.dtype(">i4" if np.little_endian else "<i4")), np.zeros((3, 4)), {}, TypeError,
     "indices must be an int32 or int16 array"),
    (np.zeros(3, np.int32), np.zeros(3), {}, ValueError, "indices must be C-contiguous, (ndim,) + shape"),
    (np.zeros((4, 3, 2), np.int32).T, np.zeros((3, 4)), {}, ValueError,
     "indices must be C-contiguous, (ndim,) + shape"),
    (np.zeros((3, 4, 5), np.int32), "junk", {}, ValueError, "indices must be (ndim,) + shape"),
    (np.zeros((4, 2, 2, 2, 2), np.int16), "junk", {}, ValueError, "only 1 to 3 dimensions"),
    (misaligned((2, 3, 4), np.int32), np.zeros((3, 4)), {}, ValueError,
     "The given array is not contiguous or is misaligned."),
    (I3, "junk", {"sampling": np.ones(3)}, ValueError, "sampling must have one number per axis"),
    ([[0]], "junk", {"sampling": np.ones(3)}, TypeError, "indices must be an int32 or int16 array"),
    (I3, np.zeros((3, 4), np.int32), {}, TypeError, "out must be a float64 or float32 array"),
    (I3, np.zeros((3, 4), np.dtype(">f8" if np.little_endian else "<f8")), {}, TypeError,
     "out must be a float64 or float32 array"),
    (I3, np.zeros((4, 3)), {}, ValueError, "out has the wrong shape or is not C-contiguous"),
    (I3, np.zeros((4, 3), np.float32).T, {}, ValueError, "out has the wrong shape or is not C-contiguous"),
    (I3, read_only(np.zeros((3, 4))), {}, ValueError, "The given array is not writeable"),
    (I3, misaligned((3, 4), np.float64), {}, ValueError, "The given array is not contiguous or is misaligned."),
]


@pytest.mark.parametrize("indices, out, kwargs, exc, message", DIST_ERRORS)
def test_distances_errors(indices, out, kwargs, exc, message):
    before = out.copy() if isinstance(out, np.ndarray) else None
    with pytest.raises(exc) as info:
        qn.edt_distances(indices, out, **kwargs)
    assert str(info.value).startswith(message)
    if before is not None:
        np.testing.assert_array_equal(out, before)


def test_registration_and_signatures():
    assert qn.__all__[-2:] == ["edt_feature_transform", "edt_distances"]
    assert str(inspect.signature(qn.edt_feature_transform)) == "(free, out, sampling=None, fused=False, threads=0)"
    assert str(inspect.signature(qn.edt_distances)) == "(indices, out, sampling=None, threads=0)"
    assert qn.edt_distances.__doc__ == "See the module's doc."
    out = np.zeros((1, 3), np.int32)
    qn.edt_feature_transform(out=out, free=np.array([True, True, False]), threads=1, fused=True)
    np.testing.assert_array_equal(out, [[2, 2, 2]])
