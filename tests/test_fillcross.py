"""Hole-fill crossing tests: segment hits, counts with a pair memory, the
crossing mask over a cell grid, and the untangling loop."""
import inspect
import threading
import time

import numpy as np
import pytest

import quorel_native as qn
from helpers import f64, i64

FILL_NAMES = ["PairMemory", "fill_crossing_mask", "fill_crossing_counts", "fill_untangle",
              "fill_segment_hits"]


# Two triangles through each other's interiors (points 0-2 and 3-5).
CROSSING_POINTS = f64([[0, 0, 0], [2, 0, 0], [0, 2, 0],
                       [0.5, 0.5, -1], [0.5, 0.5, 1], [1.5, 0.2, 0.1]])
# Two overlapping triangles in the plane z = 0 (points 0-2 and 3-5).
COPLANAR_POINTS = f64([[0, 0, 0], [2, 0, 0], [0, 2, 0],
                       [0.2, 0.2, 0], [2.2, 0.2, 0], [0.2, 2.2, 0]])
# Crossing triangles that share point 0.
SHARED_POINTS = f64([[0, 0, 0], [2, 0, 0], [0, 2, 0], [0.5, 0.5, 1], [0.5, 0.5, -1]])
A, B, C = i64([0, 1, 2]), i64([3, 4, 5]), i64([0, 3, 4])


# ---------------------------------------------------------------------------
# Brute-force references from the module's own pair primitives: every pair
# without a shared id, no boxes, no grid.

def _pairs(tris, others):
    ii, jj = np.meshgrid(np.arange(len(tris)), np.arange(len(others)), indexing="ij")
    ii, jj = ii.ravel(), jj.ravel()
    shared = (tris[ii][:, :, None] == others[jj][:, None, :]).any(axis=(1, 2))
    return ii[~shared], jj[~shared]


def _segment_pairs(T, O):
    hit = np.zeros(len(T), dtype=bool)
    for e in range(3):
        f = (e + 1) % 3
        hit |= qn.fill_segment_hits(T[:, e].copy(), T[:, f].copy(), O.reshape(-1, 9))
        hit |= qn.fill_segment_hits(O[:, e].copy(), O[:, f].copy(), T.reshape(-1, 9))
    return hit


def _radius(T):
    with np.errstate(all="ignore"):
        g = ((T[:, 0] + T[:, 1]) + T[:, 2]) / 3.0
        d = T - g[:, None, :]
        return np.sqrt((d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]).max(axis=1)


def brute_counts(points, tris, others):
    ii, jj = _pairs(tris, others)
    hit = _segment_pairs(points[tris[ii]], points[others[jj]])
    return np.bincount(ii[hit], minlength=len(tris))


def brute_mask(points, patch, others):
    ii, jj = _pairs(patch, others)
    T, O = points[patch[ii]], points[others[jj]]
    hit = _segment_pairs(T, O)
    scale = np.maximum(_radius(T), _radius(O))
    hit |= (qn.crossing_tests(T, O, scale) & 2) != 0
    mask = np.zeros(len(patch), dtype=bool)
    mask[ii[hit]] = True
    return mask


def random_scene(seed, n_points, k, m, size, shared=False):
    """Small random triangles in the unit cube; with `shared`, patch and
    others draw ids from one pool so that some pairs share corners."""
    rng = np.random.default_rng(seed)
    if shared:
        points = rng.random((n_points, 3))
        patch = rng.integers(0, n_points, (k, 3))
        others = rng.integers(0, n_points, (m, 3))
        return points, patch, others
    centres = rng.random((k + m, 1, 3))
    corners = centres + size * rng.standard_normal((k + m, 3, 3))
    points = corners.reshape(-1, 3)
    ids = np.arange(3 * (k + m), dtype=np.int64).reshape(-1, 3)
    return points, ids[:k].copy(), ids[k:].copy()


# ---------------------------------------------------------------------------
# Registration and the PairMemory class

def test_registration_order_and_docs():
    names = qn.__all__
    start = names.index("PairMemory")
    assert names[start:start + 5] == FILL_NAMES
    assert str(inspect.signature(qn.fill_crossing_mask)) == \
        "(points, patch, others, stop_at_first=False, threads=0, fused=False)"
    assert str(inspect.signature(qn.fill_crossing_counts)) == \
        "(points, triangles, others, memory=None, fused=False)"
    assert str(inspect.signature(qn.fill_untangle)) == \
        "(points, patch, nearby, mesh_edges, threads=0, fused=False)"
    assert str(inspect.signature(qn.fill_segment_hits)) == "(p0, p1, triangles, fused=False)"
    assert qn.PairMemory.__doc__ == \
        "The pairs fill._crossing_counts has tested, and their answers (its `known`)."
    assert qn.PairMemory.__module__ == "quorel_native"


def test_pair_memory_class():
    memory = qn.PairMemory()
    assert len(memory) == 0
    with pytest.raises(TypeError):
        qn.PairMemory(1)
    with pytest.raises(TypeError):
        qn.PairMemory(size=1)
    with pytest.raises(TypeError):
        type("Sub", (qn.PairMemory,), {})


# ---------------------------------------------------------------------------
# fill_segment_hits

TRI = [0, 0, 0, 1, 0, 0, 0, 1, 0]
NAN = float("nan")
SEGMENT_CASES = [
    ("through the middle", (0.25, 0.25, -1), (0.25, 0.25, 1), TRI, True),
    ("ends on the plane", (0.25, 0.25, -1), (0.25, 0.25, 0), TRI, False),
    ("starts on the plane", (0.25, 0.25, 0), (0.25, 0.25, 1), TRI, False),
    ("through an edge", (0.5, 0.0, -1), (0.5, 0.0, 1), TRI, False),
    ("through the hypotenuse", (0.5, 0.5, -1), (0.5, 0.5, 1), TRI, False),
    ("through a corner", (0.0, 0.0, -1), (0.0, 0.0, 1), TRI, False),
    ("beside the triangle", (2.0, 2.0, -1), (2.0, 2.0, 1), TRI, False),
    ("in the plane", (-1, 0.25, 0), (2, 0.25, 0), TRI, False),
    ("zero length", (0.25, 0.25, 0.5), (0.25, 0.25, 0.5), TRI, False),
    ("two equal corners", (0.25, 0.25, -1), (0.25, 0.25, 1), [0, 0, 0, 0, 0, 0, 0, 1, 0], False),
    ("NaN corner", (0.25, 0.25, -1), (0.25, 0.25, 1), [NAN, 0, 0, 1, 0, 0, 0, 1, 0], False),
    ("NaN end", (0.25, 0.25, -1), (0.25, NAN, 1), TRI, False),
    # |det| / (|e1| |d| |e2|) about 1e-8: above the fill limit of 1e-9 ...
    ("steep enough", (-0.75, 0.25, -1e-8), (1.25, 0.25, 1e-8), TRI, True),
    # ... and about 1e-10: below it, though above the crossing search's 1e-12.
    ("too flat", (-0.75, 0.25, -1e-10), (1.25, 0.25, 1e-10), TRI, False),
]


@pytest.mark.parametrize("fused", [False, True])
def test_segment_hits_cases(fused):
    p0 = f64([c[1] for c in SEGMENT_CASES])
    p1 = f64([c[2] for c in SEGMENT_CASES])
    tris = np.asarray([c[3] for c in SEGMENT_CASES], dtype=np.float64)
    got = qn.fill_segment_hits(p0, p1, tris, fused=fused)
    assert got.dtype == np.bool_
    assert dict(zip([c[0] for c in SEGMENT_CASES], got.tolist())) == \
        {c[0]: c[4] for c in SEGMENT_CASES}


def test_segment_hits_shapes_and_strides():
    empty = qn.fill_segment_hits(np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 9)))
    assert empty.shape == (0,) and empty.dtype == np.bool_
    with pytest.raises(TypeError) as err:
        qn.fill_segment_hits(np.zeros((2, 3)), np.zeros((2, 3)), np.zeros((2, 3, 3)))
    assert "while processing 'triangles'" in err.value.__notes__
    with pytest.raises(ValueError, match=r"^p0, p1 \(k, 3\) and triangles \(k, 9\)$"):
        qn.fill_segment_hits(np.zeros((2, 3)), np.zeros((1, 3)), np.zeros((2, 9)))
    with pytest.raises(ValueError, match=r"^p1 must be \(n, 3\)$"):
        qn.fill_segment_hits(np.zeros((2, 3)), np.zeros((2, 4)), np.zeros((2, 9)))
    rng = np.random.default_rng(3)
    p0 = rng.standard_normal((50, 3))
    p1 = rng.standard_normal((50, 3))
    wide = rng.standard_normal((100, 9))
    assert np.array_equal(qn.fill_segment_hits(p0, p1, wide[::2]),
                          qn.fill_segment_hits(p0, p1, wide[::2].copy()))


# ---------------------------------------------------------------------------
# Small fixtures through the three kernels

@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("points, tri, other, counts, mask", [
    (CROSSING_POINTS, A, B, 1, True),
    (COPLANAR_POINTS, A, B, 0, True),     # the mask sees coplanar overlaps, the counts do not
    (SHARED_POINTS, A, C, 0, False),      # a shared corner is never a crossing
], ids=["crossing", "coplanar", "shared corner"])
def test_pair_fixtures(points, tri, other, counts, mask, fused):
    for t, o in ((tri, other), (other, tri)):
        assert qn.fill_crossing_counts(points, t, o, fused=fused).tolist() == [counts]
        assert qn.fill_crossing_mask(points, t, o, fused=fused).tolist() == [mask]
    # tested against itself a triangle never crosses
    assert qn.fill_crossing_mask(points, tri, tri).tolist() == [False]
    assert qn.fill_crossing_counts(points, tri, tri).tolist() == [0]


@pytest.mark.parametrize("shared", [False, True])
def test_counts_and_mask_match_brute_force(shared):
    points, patch, others = random_scene(5, 200, 150, 220, 0.08, shared=shared)
    counts = qn.fill_crossing_counts(points, patch, others)
    assert counts.dtype == np.int64
    assert counts.sum() > 0
    assert np.array_equal(counts, brute_counts(points, patch, others))
    assert np.array_equal(qn.fill_crossing_counts(points, patch, others, fused=True), counts)
    mask = qn.fill_crossing_mask(points, patch, others)
    assert mask.dtype == np.bool_
    assert np.array_equal(mask, brute_mask(points, patch, others))
    assert np.array_equal(qn.fill_crossing_mask(points, patch, others, fused=True), mask)


# ---------------------------------------------------------------------------
# fill_crossing_counts and PairMemory

def test_counts_memory_reused_across_calls():
    points, patch, others = random_scene(11, 0, 60, 80, 0.1)
    plain = qn.fill_crossing_counts(points, patch, others)
    memory = qn.PairMemory()
    assert np.array_equal(qn.fill_crossing_counts(points, patch, others, memory), plain)
    size = len(memory)
    assert size > 0
    assert np.array_equal(qn.fill_crossing_counts(points, patch, others, memory=memory), plain)
    assert len(memory) == size
    # the keys are ordered pairs: swapped lists are tested anew
    swapped = qn.fill_crossing_counts(points, others, patch, memory)
    assert np.array_equal(swapped, qn.fill_crossing_counts(points, others, patch))
    assert len(memory) == 2 * size
    # a row given with its corners in another order is the same triangle
    rolled = np.roll(patch, 1, axis=1)
    assert np.array_equal(qn.fill_crossing_counts(points, rolled, others, memory), plain)
    assert len(memory) == 2 * size


def test_counts_duplicates_and_entries():
    points = CROSSING_POINTS
    memory = qn.PairMemory()
    twice = np.vstack([B, B[:, ::-1]])
    assert qn.fill_crossing_counts(points, A, twice, memory).tolist() == [2]
    assert len(memory) == 1
    # a pair rejected by a shared id or by its boxes leaves no entry
    far = np.vstack([CROSSING_POINTS, [[10, 10, 10], [11, 10, 10], [10, 11, 10]]])
    assert qn.fill_crossing_counts(far, A, i64([[0, 3, 4], [6, 7, 8]]), memory).tolist() == [0]
    assert len(memory) == 1


def test_counts_errors():
    points = CROSSING_POINTS
    memory = qn.PairMemory()
    with pytest.raises(IndexError, match="^a triangle names a point that is not there$"):
        qn.fill_crossing_counts(points, i64([0, 1, 6]), i64([]), memory)
    with pytest.raises(IndexError, match="^a triangle names a point that is not there$"):
        qn.fill_crossing_counts(points, A, i64([[3, 4, 5], [-1, 4, 5]]), memory)
    assert len(memory) == 0
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'PairMemory'$") as err:
        qn.fill_crossing_counts(points, A, B, 5)
    assert "while processing 'memory'" in err.value.__notes__
    with pytest.raises(ValueError, match=r"^others must be \(n, 3\)$"):
        qn.fill_crossing_counts(points, A, np.zeros((1, 4), dtype=np.int64))
    assert qn.fill_crossing_counts(points, i64([]), B).shape == (0,)
    assert qn.fill_crossing_counts(points, A, i64([]), None).tolist() == [0]
    # non-finite corners are not errors here, they only never cross
    nan_points = points.copy()
    nan_points[1, 0] = np.nan
    assert qn.fill_crossing_counts(nan_points, A, B).tolist() == [0]


def _long_count_input():
    # Ten distinct others repeated many times: every row is a candidate and
    # tested, yet the memory stays small.
    points, patch, others = random_scene(2, 0, 20, 10, 0.6)
    return points, patch, np.tile(others, (25_000, 1))


def test_memory_length_while_counting():
    points, patch, others = _long_count_input()
    expected = qn.fill_crossing_counts(points, patch, others[:10]) * 25_000
    memory = qn.PairMemory()
    result, lengths = {}, []

    def count():
        result["counts"] = qn.fill_crossing_counts(points, patch, others, memory)

    def watch():
        while worker.is_alive():
            lengths.append(len(memory))
            time.sleep(0.005)
        lengths.append(len(memory))

    worker = threading.Thread(target=count, daemon=True)
    watcher = threading.Thread(target=watch, daemon=True)
    worker.start()
    watcher.start()
    worker.join(60)
    watcher.join(60)
    assert not worker.is_alive() and not watcher.is_alive(), "len(memory) deadlocked"
    assert np.array_equal(result["counts"], expected)
    final = lengths[-1]
    assert 0 < final <= 200
    assert set(lengths) <= {0, final}


def test_memory_shared_by_threads():
    points, patch, others = _long_count_input()
    others = others[:20_000]
    expected = qn.fill_crossing_counts(points, patch, others)
    memory = qn.PairMemory()
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        qn.fill_crossing_counts(points, patch, others, memory)), daemon=True) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 3
    for r in results:
        assert np.array_equal(r, expected)
    single = qn.PairMemory()
    qn.fill_crossing_counts(points, patch, others, single)
    assert len(memory) == len(single)


# ---------------------------------------------------------------------------
# fill_crossing_mask

def test_mask_errors_and_empty_inputs():
    points = CROSSING_POINTS
    for bad in ([0, 1, 6], [-1, 1, 2]):
        with pytest.raises(IndexError, match="^a triangle names a point that is not there$"):
            qn.fill_crossing_mask(points, i64(bad), B)
    far_nan = np.vstack([points, [[50, 50, np.nan], [51, 50, 50], [50, 51, 50]]])
    with pytest.raises(ValueError, match="^a corner is not finite$"):
        qn.fill_crossing_mask(far_nan, A, i64([[3, 4, 5], [6, 7, 8]]))
    # ids before finiteness within a row
    inf_points = np.vstack([points, [[np.inf, 0, 0]]])
    with pytest.raises(IndexError):
        qn.fill_crossing_mask(inf_points, A, i64([6, 4, 99]))
    # a patch corner that is not finite
    with pytest.raises(ValueError, match="^a corner is not finite$"):
        qn.fill_crossing_mask(inf_points, i64([6, 1, 2]), B)
    # no patch: nothing checked; no others: the patch is not checked
    assert qn.fill_crossing_mask(points, i64([]), i64([0, 1, 99])).shape == (0,)
    assert qn.fill_crossing_mask(points, i64([[0, 1, 99], [0, 1, 2]]), i64([])).tolist() == [False, False]
    with pytest.raises(ValueError, match=r"^patch must be \(n, 3\)$"):
        qn.fill_crossing_mask(points, np.zeros((1, 2), dtype=np.int64), B)
    with pytest.raises(TypeError) as err:
        qn.fill_crossing_mask(points, A.astype(np.int32), B)
    assert "while processing 'patch'" in err.value.__notes__
    with pytest.raises(OverflowError):
        qn.fill_crossing_mask(points, A, B, threads=-1)


def test_mask_stop_at_first_sequential():
    # Rows 0 and 2 are far off; rows 1 and 3 both cross B.
    points = np.vstack([CROSSING_POINTS, CROSSING_POINTS[:3] + [0, 0, 5]])
    patch = i64([[6, 7, 8], [0, 1, 2], [6, 8, 7], [2, 0, 1]])
    assert qn.fill_crossing_mask(points, patch, B).tolist() == [False, True, False, True]
    assert qn.fill_crossing_mask(points, patch, B, stop_at_first=True).tolist() == \
        [False, True, False, False]
    assert qn.fill_crossing_mask(points, patch, B, stop_at_first=True, threads=2).tolist() == \
        [False, True, False, False]


def test_mask_threads_and_parallel_stop():
    # Large enough for both parallel stages of the mask.
    points, patch, others = random_scene(8, 0, 3000, 3000, 0.03)
    full = qn.fill_crossing_mask(points, patch, others)
    assert 0 < full.sum() < len(full)
    for threads in (1, 3, 8):
        assert np.array_equal(qn.fill_crossing_mask(points, patch, others, threads=threads), full)
    for threads in (0, 1, 4):
        some = qn.fill_crossing_mask(points, patch, others, stop_at_first=True, threads=threads)
        assert some.any()
        assert not (some & ~full).any()


def test_mask_overflowing_coordinates():
    # Every centroid x overflows to +inf, so the centroid box has a NaN
    # extent and the cell index of that axis is NaN: it must become cell 0.
    points = f64([[1.0e308, 0, 0], [1.7e308, 0, 0], [1.0e308, 1, 0],
                  [1.2e308, 0.2, -1], [1.2e308, 0.2, 1], [1.3e308, 0.3, 0.5]])
    for patch in (A, np.vstack([A, A[:, ::-1]])):
        assert np.array_equal(qn.fill_crossing_mask(points, patch, B), brute_mask(points, patch, B))


# ---------------------------------------------------------------------------
# fill_untangle

# A quad lifted at B and D: the valley along A-C is pierced by the nearby
# triangle, the ridge along B-D passes above it.
QUAD_POINTS = f64([[0, 0, 0], [1, 0, 1], [1, 1, 0], [0, 1, 1],
                   [0.6, 0.4, -0.2], [0.6, 0.4, 0.5], [0.62, 0.36, -0.2]])
QUAD_PATCH = i64([[0, 1, 2], [0, 2, 3]])
QUAD_NEARBY = i64([4, 5, 6])
N_QUAD = len(QUAD_POINTS)


@pytest.mark.parametrize("fused", [False, True])
def test_untangle_one_flip(fused):
    before = QUAD_PATCH.copy()
    rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, QUAD_NEARBY,
                                       np.zeros(0, dtype=np.int64), fused=fused)
    assert untangled is True
    assert rows.dtype == np.int64
    assert rows.tolist() == [[1, 2, 3], [3, 0, 1]]
    assert np.array_equal(QUAD_PATCH, before)
    assert qn.fill_crossing_counts(QUAD_POINTS, rows, QUAD_NEARBY).tolist() == [0, 0]


def test_untangle_edge_forbidden_by_mesh():
    across = 3 + N_QUAD * 1  # the key of edge 1-3
    for edges in ([across], [5, across, across]):
        rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, QUAD_NEARBY,
                                           np.asarray(edges, dtype=np.int64))
        assert untangled is False
        assert rows.tolist() == QUAD_PATCH.tolist()
    # strided mesh_edges are read as given; unrelated values are no errors
    edges = np.asarray([across, -7, 10**15, 0], dtype=np.int64)
    rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, QUAD_NEARBY, edges[::2])
    assert untangled is False
    rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, QUAD_NEARBY, edges[1::2])
    assert untangled is True


def test_untangle_no_flip_cases():
    # nothing crosses: one round, no flip
    rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, i64([]), np.zeros(0, np.int64))
    assert (rows.tolist(), untangled) == (QUAD_PATCH.tolist(), True)
    # one triangle can never flip
    rows, untangled = qn.fill_untangle(QUAD_POINTS, QUAD_PATCH[:1], QUAD_NEARBY, np.zeros(0, np.int64))
    assert (rows.tolist(), untangled) == ([[0, 1, 2]], False)
    # overlapping coplanar patch triangles are marked, but cost nothing
    flat = f64([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.2, 0.1, 0], [0.9, 0.1, 0], [0.9, 0.8, 0]])
    flat_patch = i64([[0, 1, 2], [0, 2, 3], [4, 5, 6]])
    assert qn.fill_crossing_mask(flat, flat_patch, flat_patch).tolist() == [True, False, True]
    rows, untangled = qn.fill_untangle(flat, flat_patch, i64([]), np.zeros(0, np.int64))
    assert (rows.tolist(), untangled) == (flat_patch.tolist(), False)
    # an empty patch still has `nearby` checked
    rows, untangled = qn.fill_untangle(QUAD_POINTS, i64([]), QUAD_NEARBY, np.zeros(0, np.int64))
    assert rows.shape == (0, 3) and rows.dtype == np.int64 and untangled is False
    with pytest.raises(IndexError, match="^a triangle names a point that is not there$"):
        qn.fill_untangle(QUAD_POINTS, i64([]), i64([4, 5, 7]), np.zeros(0, np.int64))


def test_untangle_errors():
    none = np.zeros(0, dtype=np.int64)
    # a corner twice: the edge between its distinct corners is listed twice
    points = f64([[0.2, 0.2, -1], [0.2, 0.2, 1], [0, 0, 0], [1, 0, 0], [0, 1, 0]])
    with pytest.raises(ValueError, match="^two patch triangles share an edge twice$"):
        qn.fill_untangle(points, i64([0, 0, 1]), i64([2, 3, 4]), none)
    # unmarked, its key is skipped
    rows, untangled = qn.fill_untangle(points, i64([0, 0, 1]), i64([]), none)
    assert untangled is True
    nan_points = QUAD_POINTS.copy()
    nan_points[2, 1] = np.nan
    with pytest.raises(ValueError, match="^a corner is not finite$"):
        qn.fill_untangle(nan_points, QUAD_PATCH, QUAD_NEARBY, none)
    nan_points = QUAD_POINTS.copy()
    nan_points[5, 1] = np.nan  # nearby corners are not checked
    qn.fill_untangle(nan_points, QUAD_PATCH, QUAD_NEARBY, none)
    for patch, nearby in ((i64([[0, 1, 2], [0, 2, -1]]), QUAD_NEARBY), (QUAD_PATCH, i64([4, 5, N_QUAD]))):
        with pytest.raises(IndexError, match="^a triangle names a point that is not there$"):
            qn.fill_untangle(QUAD_POINTS, patch, nearby, none)
    with pytest.raises(ValueError, match=r"^patch must be \(n, 3\)$"):
        qn.fill_untangle(QUAD_POINTS, np.zeros((2, 4), dtype=np.int64), QUAD_NEARBY, none)
    with pytest.raises(TypeError) as err:
        qn.fill_untangle(QUAD_POINTS, QUAD_PATCH, QUAD_NEARBY, np.zeros((1, 1), dtype=np.int64))
    assert "while processing 'mesh_edges'" in err.value.__notes__


def py_untangle(points, patch, nearby, mesh_edges):
    """The untangling loop in plain Python over the module's counts and mask."""
    n, rows, k = len(points), [list(r) for r in patch], len(patch)
    forbidden = set(mesh_edges.tolist())

    def key(a, b):
        return max(a, b) + n * min(a, b)

    def nearby_counts(tris):
        return qn.fill_crossing_counts(points, i64(tris), nearby)

    for r in range(1, 4 * k + 1):
        marks = (nearby_counts(rows) > 0) | qn.fill_crossing_mask(points, i64(rows), i64(rows))
        if not marks.any():
            return rows, True
        lists = {}  # first-seen order
        for t, row in enumerate(rows):
            for e in range(3):
                lists.setdefault(key(row[e], row[(e + 1) % 3]), []).append(t)
        flipped = False
        for K, L in lists.items():
            if len(L) != 2 or not (marks[L[0]] or marks[L[1]]):
                continue
            t0, t1 = L
            r0, r1, r2 = rows[t0]
            u, t, b = (r0, r1, r2) if K == key(r0, r1) else (r1, r2, r0) if K == key(r1, r2) else (r2, r0, r1)
            o = next(x for x in rows[t1] if x != u and x != t)
            if key(b, o) in lists or key(b, o) in forbidden:
                continue
            rest = i64([rows[i] for i in range(k) if i not in (t0, t1)])

            def cost(pair):
                return nearby_counts(pair).sum() + qn.fill_crossing_counts(points, i64(pair), rest).sum()

            if cost([[b, u, o], [o, t, b]]) < cost([rows[t0], rows[t1]]):
                rows[t0], rows[t1] = [b, u, o], [o, t, b]
                flipped = True
                break
        if not flipped or r == 4 * k:
            return rows, False


def _tangled_grid(seed, side=8, stabs=12):
    """A bumpy grid patch with nearby triangles stabbing through it."""
    rng = np.random.default_rng(seed)
    xs, ys = np.meshgrid(np.arange(side + 1.0), np.arange(side + 1.0), indexing="ij")
    grid = np.stack([xs.ravel(), ys.ravel(), 0.3 * rng.standard_normal(xs.size)], axis=1)
    idx = lambda i, j: i * (side + 1) + j  # noqa: E731
    patch = []
    for i in range(side):
        for j in range(side):
            patch += [(idx(i, j), idx(i + 1, j), idx(i + 1, j + 1)), (idx(i, j), idx(i + 1, j + 1), idx(i, j + 1))]
    base = rng.random((stabs, 1, 3)) * [side, side, 0] + [0, 0, -1]
    corners = base + rng.random((stabs, 3, 3)) * [0.4, 0.4, 2.0]
    points = np.vstack([grid, corners.reshape(-1, 3)])
    nearby = len(grid) + np.arange(3 * stabs, dtype=np.int64).reshape(-1, 3)
    return points, np.asarray(patch, dtype=np.int64), nearby


def _edge_keys(rows, n):
    a, b = rows.ravel(), np.roll(rows, -1, axis=1).ravel()
    return np.unique(np.maximum(a, b) + n * np.minimum(a, b))


@pytest.mark.parametrize("seed", [0, 1, 3, 7])
def test_untangle_matches_python_loop(seed):
    points, patch, nearby = _tangled_grid(seed, side=4, stabs=12)
    free, _ = qn.fill_untangle(points, patch, nearby, np.zeros(0, dtype=np.int64))
    # then with the edges that the free run made forbidden, so that other flips win
    made = np.setdiff1d(_edge_keys(free, len(points)), _edge_keys(patch, len(points)))
    assert len(made) > 0
    for edges in (np.zeros(0, dtype=np.int64), made):
        rows, untangled = qn.fill_untangle(points, patch, nearby, edges)
        assert (rows.tolist(), untangled) == py_untangle(points, patch, nearby, edges)


def test_untangle_independent_of_threads():
    points, patch, nearby = _tangled_grid(4)
    none = np.zeros(0, dtype=np.int64)
    first, flag = qn.fill_untangle(points, patch, nearby, none)
    assert not np.array_equal(first, patch)  # some flips were made
    for threads in (1, 2, 6):
        rows, f = qn.fill_untangle(points, patch, nearby, none, threads=threads)
        assert np.array_equal(rows, first) and f == flag
