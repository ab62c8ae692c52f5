"""crossing_pairs against a brute-force reference, plus its errors and layouts."""
import inspect

import numpy as np
import pytest

import quorel_native as qn
from conftest import ADDRESS_LIMIT
from helpers import ADDRESS_SPACE, run_python
from meshes import separate_triangles, uv_sphere

INF32 = np.float32(np.inf)


# ---------------------------------------------------------------------------
# Reference: every pair of faces, with the records, kinds, sweep and roles
# built here in NumPy; the pair decisions come from crossing_tests.

def reference_records(points, faces):
    P = points[faces]  # (m, 3, 3): face, corner, axis
    a, b, c = P[:, 0], P[:, 1], P[:, 2]
    centroid = ((a + b) + c) / 3.0
    d = P - centroid[:, None, :]
    radius = np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]).max(axis=1)
    with np.errstate(over="ignore"):
        lo = P.min(axis=1).astype(np.float32)
        hi = P.max(axis=1).astype(np.float32)
    box_min = np.nextafter(lo, -INF32)
    box_max = np.nextafter(hi, INF32)
    m = len(faces)
    thin = np.zeros(m, bool)
    large = np.zeros(m, bool)
    rank = np.zeros(m, np.int64)
    axis = 0
    if m >= 2:
        median = np.median(radius)
        u, w = b - a, c - a
        vx = u[:, 1] * w[:, 2] - u[:, 2] * w[:, 1]
        vy = u[:, 2] * w[:, 0] - u[:, 0] * w[:, 2]
        vz = u[:, 0] * w[:, 1] - u[:, 1] * w[:, 0]
        area2 = np.sqrt((vx * vx + vy * vy) + vz * vz)
        thin = (radius > median) & ((radius * radius) * 0.04 > area2)
        large = ~thin & (radius > 4.0 * median)
        ids = np.nonzero(thin)[0]
        k = len(ids)
        if k >= 2:
            best = None
            for ax in range(3):
                start = P[ids, :, ax].min(axis=1)
                end = P[ids, :, ax].max(axis=1)
                order = np.argsort(start, kind="stable")
                reach = np.searchsorted(start[order], end[order], side="right")
                overlaps = np.maximum(reach - (np.arange(k) + 1), 0).sum()
                if best is None or overlaps < best[0]:
                    best = (overlaps, ax, order)
            _, axis, order = best
            rank[ids[order]] = np.arange(k)
    return dict(P=P, radius=radius, box_min=box_min, box_max=box_max, thin=thin, large=large,
                rank=rank, axis=axis)


def reference_pairs(points, faces, fused=False, among=None):
    """The crossing pairs; with `among` = (X, Y), only pairs of a face of X with one of Y."""
    faces = np.asarray(faces, np.int64)
    m = len(faces)
    if m < 2:
        return np.zeros((0, 2), np.int64)
    rec = reference_records(points, faces)
    if among is None:
        I, J = np.triu_indices(m, 1)
    else:
        X, Y = np.meshgrid(*among, indexing="ij")
        I, J = np.minimum(X, Y).ravel(), np.maximum(X, Y).ravel()
        I, J = I[I != J], J[I != J]
    bmin, bmax = rec["box_min"], rec["box_max"]
    keep = (bmax[I] >= bmin[J]).all(axis=1) & (bmax[J] >= bmin[I]).all(axis=1)
    keep &= ~(faces[I][:, :, None] == faces[J][:, None, :]).any(axis=(1, 2))
    I, J = I[keep], J[keep]
    r, thin, large, rank, P, ax = (rec[k] for k in ("radius", "thin", "large", "rank", "P", "axis"))
    # Neither thin: the larger radius, then the larger face id (J > I), leads.
    i_first = (r[I] > r[J])
    # One thin: the thin one leads unless the other is large.
    one = thin[I] != thin[J]
    i_first = np.where(one, np.where(thin[I], ~large[J], large[I]), i_first)
    # Both thin: the earlier in the sweep leads, and disjoint sweep extents skip.
    both = thin[I] & thin[J]
    i_earlier = rank[I] < rank[J]
    i_first = np.where(both, i_earlier, i_first)
    earlier = np.where(i_earlier, I, J)
    later = np.where(i_earlier, J, I)
    swept = P[earlier, :, ax].max(axis=1) >= P[later, :, ax].min(axis=1)
    ok = ~both | swept
    I, J, i_first = I[ok], J[ok], i_first[ok]
    A = np.where(i_first, I, J)
    B = np.where(i_first, J, I)
    scale = np.where(r[B] <= r[A], r[A], r[B])
    bits = qn.crossing_tests(P[A], P[B], scale, fused=fused) if len(A) else np.zeros(0, np.uint8)
    hit = bits != 0
    pairs = np.stack([I[hit], J[hit]], axis=1).astype(np.int64).reshape(-1, 2)
    return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]


def check(points, faces, **kw):
    got = qn.crossing_pairs(points, faces, **kw)
    want = reference_pairs(points, faces, fused=kw.get("fused", False))
    assert got.dtype == np.int64 and got.shape[1] == 2 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, want)
    return got


# ---------------------------------------------------------------------------
# Meshes

def two_spheres(n_lat=16, n_lon=24):
    p1, f1 = uv_sphere(n_lat, n_lon)
    p2, f2 = uv_sphere(n_lat, n_lon, 0.9, (0.6, 0.25, 0.1))
    return np.vstack([p1, p2]), np.vstack([f1, f2 + len(p1)])


def slivers(rng, m):
    """Long needles (thin) among ordinary triangles, all in a unit cube."""
    base = rng.uniform(-1, 1, (m, 3))
    direction = rng.normal(size=(m, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    width = rng.normal(size=(m, 3)) * 1e-3
    needles = np.stack([base, base + 1.5 * direction, base + 0.75 * direction + width], axis=1)
    small = rng.uniform(-1, 1, (2 * m, 1, 3)) + rng.uniform(-0.15, 0.15, (2 * m, 3, 3))
    big = rng.uniform(-1, 1, (6, 1, 3)) + rng.uniform(-2.5, 2.5, (6, 3, 3))  # large ones
    tris = np.concatenate([needles, small, big])
    tris = tris[rng.permutation(len(tris))]
    return tris.reshape(-1, 3), np.arange(3 * len(tris), dtype=np.int64).reshape(-1, 3)


def coplanar(rng, m):
    """Triangles in a few shared planes (z = 0, x = 0.3, a tilted one), overlapping."""
    tris = rng.uniform(-1, 1, (m, 3, 3))
    tris[: m // 3, :, 2] = 0.0
    tris[m // 3: 2 * m // 3, :, 0] = 0.3
    tilted = tris[2 * m // 3:]
    tilted[:, :, 2] = 0.25 * tilted[:, :, 0] - 0.5 * tilted[:, :, 1]
    return tris.reshape(-1, 3), np.arange(3 * m, dtype=np.int64).reshape(m, 3)


def degenerate(rng, m):
    """Shared points, with faces naming a point twice, collinear and point-like triangles."""
    points, faces = shared_mesh(rng, 30, m)
    faces[::7, 2] = faces[::7, 0]
    line = rng.uniform(-1, 1, (10, 1, 3)) + np.linspace(0, 1, 3)[None, :, None] * rng.normal(size=(10, 1, 3))
    dots = np.repeat(rng.uniform(-1, 1, (10, 1, 3)), 3, axis=1)
    extra = np.concatenate([line, dots]).reshape(-1, 3)
    faces = np.vstack([faces, len(points) + np.arange(len(extra)).reshape(-1, 3)])
    return np.vstack([points, extra]), faces


def scaled(rng, m, scale):
    """A soup at a far scale: beyond float32's range the boxes reach ±inf."""
    points, faces = separate_triangles(rng, m)
    points[: len(points) // 2] *= scale
    return points, faces


def shared_mesh(rng, n_points, m):
    """Triangles over a small point set, so many pairs share corners."""
    points = rng.uniform(-1, 1, (n_points, 3))
    faces = np.stack([rng.choice(n_points, 3, replace=False) for _ in range(m)]).astype(np.int64)
    return points, faces


# ---------------------------------------------------------------------------
# Against the reference

@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("make", [
    lambda rng: separate_triangles(rng, 120),
    lambda rng: slivers(rng, 60),
    lambda rng: coplanar(rng, 90),
    lambda rng: shared_mesh(rng, 40, 150),
    lambda rng: two_spheres(),
    lambda rng: degenerate(rng, 120),
    lambda rng: scaled(rng, 120, 1e39),
    lambda rng: scaled(rng, 120, 1e-305),
], ids=["soup", "slivers", "coplanar", "shared", "spheres", "degenerate", "huge", "tiny"])
def test_matches_reference(make, fused):
    rng = np.random.default_rng(7)
    points, faces = make(rng)
    got = check(points, faces, fused=fused)
    assert len(got) > 0


def test_threads_of_python_share_arrays():
    from concurrent.futures import ThreadPoolExecutor
    points, faces = two_spheres(30, 40)
    want = qn.crossing_pairs(points, faces)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda t: qn.crossing_pairs(points, faces, threads=t), [0, 1, 2, 3, 0, 2]))
    for got in results:
        np.testing.assert_array_equal(got, want)


def test_fixtures_reach_every_kind():
    # The sliver fixture exercises thin pairs, thin-large pairs and the sweep.
    points, faces = slivers(np.random.default_rng(7), 60)
    rec = reference_records(points, faces)
    assert rec["thin"].sum() >= 10 and rec["large"].sum() >= 1


def test_spheres_cross_only_each_other():
    points, faces = two_spheres()
    got = qn.crossing_pairs(points, faces)
    half = len(faces) // 2
    assert len(got) > 0 and (got[:, 0] < half).all() and (got[:, 1] >= half).all()
    p1, f1 = uv_sphere(16, 24)
    assert qn.crossing_pairs(p1, f1).shape == (0, 2)


@pytest.mark.parametrize("threads", [0, 3])
def test_large_mesh_matches_reference(threads):
    # Enough faces for the tree's parallel splits. Each sphere alone is clean,
    # so the reference looks only at pairs across the two near where the
    # spheres meet.
    points, faces = two_spheres(120, 150)
    assert len(faces) >= 1 << 16
    got = qn.crossing_pairs(points, faces, threads=threads)
    half = len(faces) // 2
    centroids = points[faces].mean(axis=1)
    near_second = np.abs(np.linalg.norm(centroids - (0.6, 0.25, 0.1), axis=1) - 0.9) < 0.05
    near_first = np.abs(np.linalg.norm(centroids, axis=1) - 1.0) < 0.05
    X = np.nonzero(near_second[:half])[0]
    Y = half + np.nonzero(near_first[half:])[0]
    want = reference_pairs(points, faces, among=(X, Y))
    assert len(want) > 100
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------
# Roles: pairs whose overlap test answers only one way round (a small tilt
# within the tolerance for one triangle's corners but not for the other's),
# so only the right leading triangle finds them.

def _tilted(t, axis, origin, slope):
    t = np.array(t, float)
    t[:, 2] = slope * (t[:, axis] - origin)
    return t


FLAT_NEEDLE = np.array([[0, 0, 0], [1, 0, 0], [0.5, 0.005, 0.0]])
ROLE_CASES = {
    # Neither THIN: the larger radius leads.
    "ordinary-ordinary": (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]),
                          np.array([[0.2, 0.2, 0], [0.3, 0.2, 0], [0.2, 0.3, 3e-10]]), ("ORDINARY", "ORDINARY")),
    # THIN (radius 0.5) leads the larger ORDINARY one (radius 0.8).
    "thin-ordinary": (FLAT_NEEDLE, _tilted([[0.48, -0.6, 0], [0.53, -0.6, 0], [0.5, 0.6, 0]], 0, 0.48, 1e-8),
                      ("THIN", "ORDINARY")),
    # LARGE leads THIN.
    "large-thin": (np.array([[-0.5, -0.5, 0], [1.5, -0.5, 0], [-0.5, 1.5, 0.0]]),
                   _tilted([[0.1, 0.1, 0], [0.6, 0.1, 0], [0.35, 0.103, 0]], 1, 0.1, 1e-7), ("LARGE", "THIN")),
    # Two THIN ones: the earlier in the sweep (along x) leads.
    "thin-thin": (FLAT_NEEDLE, _tilted([[0.5, -0.5, 0], [0.505, -0.5, 0], [0.5025, 0.5, 0]], 0, 0.5, 1e-7),
                  ("THIN", "THIN")),
}


@pytest.mark.parametrize("case", sorted(ROLE_CASES))
@pytest.mark.parametrize("swap", [False, True])
def test_roles_by_kind(case, swap):
    lead, other, kinds = ROLE_CASES[case]
    filler = [np.array([[0, 0, 0], [0.3, 0, 0], [0, 0.3, 0.0]]) + (100 + 3 * i, 0, 0) for i in range(9)]
    tris = ([other, lead] if swap else [lead, other]) + filler
    points = np.concatenate(tris)
    faces = np.arange(len(points)).reshape(-1, 3)
    rec = reference_records(points, faces)
    named = np.where(rec["thin"], "THIN", np.where(rec["large"], "LARGE", "ORDINARY"))
    assert tuple(named[[1, 0] if swap else [0, 1]]) == kinds
    scale = np.array([rec["radius"][:2].max()])
    assert qn.crossing_tests(lead[None], other[None], scale)[0] == 2
    assert qn.crossing_tests(other[None], lead[None], scale)[0] == 0
    np.testing.assert_array_equal(check(points, faces), [[0, 1]])


# ---------------------------------------------------------------------------
# Corners

PIERCED = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 2.0, 0.0]])
PIERCING = np.array([[0.0, 0.0, 0.0], [0.5, 0.5, -1.0], [0.5, 0.5, 1.0]])


def test_pair_sharing_a_corner_is_never_reported():
    assert qn.crossing_tests(PIERCED[None], PIERCING[None], np.array([1.0]))[0] != 0
    points = np.vstack([PIERCED, PIERCING[1:]])
    faces = np.array([[0, 1, 2], [0, 3, 4]])
    assert qn.crossing_pairs(points, faces).shape == (0, 2)
    # The same corner as a separate point is examined like any other.
    points = np.vstack([PIERCED, PIERCING])
    faces = np.array([[0, 1, 2], [3, 4, 5]])
    np.testing.assert_array_equal(qn.crossing_pairs(points, faces), [[0, 1]])
    np.testing.assert_array_equal(qn.crossing_pairs(points, faces[::-1].copy()), [[0, 1]])


def test_touching_at_a_vertex_only():
    a = PIERCED
    b = np.array([[2.0, 0.0, 0.0], [3.0, 1.0, 0.5], [3.0, -1.0, 0.3]])
    points = np.vstack([a, b])
    faces = np.arange(6).reshape(2, 3)
    assert qn.crossing_pairs(points, faces).shape == (0, 2)
    check(points, faces)


# ---------------------------------------------------------------------------
# Sizes and layouts

@pytest.mark.parametrize("n", [0, 3])
def test_no_faces(n):
    got = qn.crossing_pairs(np.zeros((n, 3)), np.zeros((0, 3), np.int64))
    assert got.shape == (0, 2) and got.dtype == np.int64


def test_single_face_is_checked():
    assert qn.crossing_pairs(PIERCED, np.array([[0, 1, 2]])).shape == (0, 2)
    with pytest.raises(ValueError, match="^a face names a point that is not there$"):
        qn.crossing_pairs(PIERCED, np.array([[0, 1, 3]]))
    with pytest.raises(ValueError, match="^a corner or a triangle's size is not finite$"):
        qn.crossing_pairs(np.array([[0, 0, 0], [1, 0, 0], [0, np.nan, 0]]), np.array([[0, 1, 2]]))


def test_same_result_for_every_thread_count_and_layout():
    points, faces = two_spheres(30, 40)
    want = qn.crossing_pairs(points, faces)
    assert len(want) > 0
    for threads in (1, 2, 5, 16):
        np.testing.assert_array_equal(qn.crossing_pairs(points, faces, threads=threads), want)
    np.testing.assert_array_equal(qn.crossing_pairs(np.asfortranarray(points), np.asfortranarray(faces)), want)
    wide_p = np.zeros((2 * len(points), 5))
    wide_p[::2, 1:4] = points
    wide_f = np.zeros((len(faces), 7), np.int64)
    wide_f[:, ::3] = faces
    np.testing.assert_array_equal(qn.crossing_pairs(wide_p[::2, 1:4], wide_f[:, ::3]), want)
    np.testing.assert_array_equal(
        qn.crossing_pairs(points=points, faces=faces, threads=0, fused=False), want)


def test_unused_non_finite_point_is_no_error():
    points = np.vstack([PIERCED, PIERCING, [[np.nan, np.inf, 0.0]]])
    faces = np.array([[0, 1, 2], [3, 4, 5]])
    np.testing.assert_array_equal(qn.crossing_pairs(points, faces), [[0, 1]])


# ---------------------------------------------------------------------------
# Errors

MISSING = "^a face names a point that is not there$"
NOT_FINITE = "^a corner or a triangle's size is not finite$"


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("bad, message", [
    (lambda p, f: f.__setitem__((5, 1), -1), MISSING),
    (lambda p, f: f.__setitem__((5, 2), len(p)), MISSING),
    # Past 32 bits, where a cut to 32-bit ids would name point 1.
    (lambda p, f: f.__setitem__((5, 0), 2 ** 32 + 1), MISSING),
    (lambda p, f: p.__setitem__((f[5, 0], 1), np.nan), NOT_FINITE),
    (lambda p, f: p.__setitem__((f[5, 2], 0), -np.inf), NOT_FINITE),
    # Index errors of a face come before its coordinates.
    (lambda p, f: (p.__setitem__((f[5, 0], 0), np.nan), f.__setitem__((5, 2), len(p))), MISSING),
], ids=["minus-one", "n", "past-32-bits", "nan", "inf", "index-first"])
def test_bad_face(bad, message, threads):
    points, faces = separate_triangles(np.random.default_rng(3), 40)  # no shared points: face 5 alone is bad
    bad(points, faces)
    with pytest.raises(ValueError, match=message):
        qn.crossing_pairs(points, faces, threads=threads)


def test_radius_that_overflows():
    points = np.array([[1e200, 0, 0], [-1e200, 0, 0], [0, 0, 0], [0, 1, 0], [1, 0, 0]])
    with pytest.raises(ValueError, match=NOT_FINITE):
        qn.crossing_pairs(points, np.array([[2, 3, 4], [0, 1, 2]]))


@pytest.mark.parametrize("threads", [1, 3])
def test_lowest_bad_face_decides(threads):
    points, faces = two_spheres(40, 60)
    for first, second in ((100, 1500), (1500, 100)):
        p, f = points.copy(), faces.copy()
        p[f[first, 1], 2] = np.nan   # NOT_FINITE on `first` ...
        p[f[first + 7, 1], 2] = np.nan
        f[second, 0] = -5            # ... MISSING_POINT on `second`
        f[second + 300, 2] = 10 ** 9
        message = NOT_FINITE if first < second else MISSING
        with pytest.raises(ValueError, match=message):
            qn.crossing_pairs(p, f, threads=threads)


@pytest.mark.parametrize("points, faces, error, text, name", [
    (np.zeros((4, 2)), np.zeros((1, 4), np.int64), ValueError, "^points must be \\(n, 3\\)$", None),
    (np.zeros((4, 3)), np.zeros((1, 4), np.int64), ValueError, "^faces must be \\(n, 3\\)$", None),
    (np.zeros((4, 3)), np.zeros((1, 3), np.int32), TypeError, "type mismatch", "faces"),
    (np.zeros((4, 3)), np.zeros(3, np.int64), TypeError, "dimensionality mismatch", "faces"),
    (np.zeros((4, 3), ">f8"), np.zeros((1, 3), np.int64), TypeError, "type mismatch", "points"),
    ([[0.0, 0.0, 0.0]], np.zeros((1, 3), np.int64), TypeError, "ndarray", "points"),
], ids=["points-shape", "faces-shape", "faces-int32", "faces-1d", "points-swapped", "points-list"])
def test_argument_errors(points, faces, error, text, name):
    with pytest.raises(error, match=text) as info:
        qn.crossing_pairs(points, faces)
    if name is not None:
        assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("threads, error", [(-1, OverflowError), (2.5, TypeError), ("1", TypeError)])
def test_bad_threads(threads, error):
    with pytest.raises(error) as info:
        qn.crossing_pairs(PIERCED, np.array([[0, 1, 2]]), threads=threads)
    assert info.value.__notes__ == ["while processing 'threads'"]


def test_signature_and_registration():
    assert str(inspect.signature(qn.crossing_pairs)) == "(points, faces, threads=0, fused=False)"
    names = qn.__all__
    assert names.index("crossing_pairs") + 1 == names.index("crossing_tests")
    assert qn.crossing_pairs.__doc__.startswith("crossing_pairs(points (n, 3) float64, faces (m, 3) int64,")
    with pytest.raises(TypeError):
        qn.crossing_pairs(PIERCED)


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
@pytest.mark.parametrize("forked", [False, True], ids=["pool", "forked child"])
def test_pairs_that_do_not_fit_raise_memory_error(forked):
    # 3000 upright triangles across x, each pierced by the bottom edges of
    # 3000 across y: nine million pairs. Under an address-space limit the
    # pair lists cannot grow: MemoryError, never an abort; the loops of a
    # forked child run on its calling thread, where the walks are called
    # directly. Lifting the limit gives the full result again.
    out = run_python("-c", ADDRESS_SPACE + f"""
import os
import numpy as np
import quorel_native as qn

n = 3000
at = np.linspace(0.2, 0.8, n)
xs, ys = np.zeros((n, 3, 3)), np.zeros((n, 3, 3))
xs[:, :, 0], xs[:, :, 1], xs[:, :, 2] = at[:, None], [-0.1, 1.1, 0.5], [-0.1, -0.1, 1.2]
ys[:, :, 1], ys[:, :, 0], ys[:, :, 2] = at[:, None], [-0.1, 1.1, 0.5], [-0.2, -0.2, 1.2]
points = np.concatenate([xs, ys]).reshape(-1, 3)
faces = np.arange(len(points), dtype=np.int64).reshape(-1, 3)
want = qn.crossing_pairs(points, faces, threads=2)
assert len(want) == n * n
if {forked} and os.fork() != 0:
    _, status = os.wait()
    assert status == 0, status
    os._exit(0)
limit_address_space(16 << 20)
try:
    qn.crossing_pairs(points, faces, threads=0 if {forked} else 2)
    print("no error")
except MemoryError:
    print("MemoryError")
lift_limit()
assert np.array_equal(qn.crossing_pairs(points, faces, threads=0 if {forked} else 2), want)
print("ok", flush=True)
if {forked}:
    os._exit(0)
""", timeout=120).stdout
    assert out.split() == ["MemoryError", "ok"]
