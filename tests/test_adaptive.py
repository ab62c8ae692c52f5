"""adaptive_pick and adaptive_arithmetic against a transcription of their
documented arithmetic and rounds (adaptiveref), and their errors."""
import math
import os

import numpy as np
import pytest

import quorel_native as qn
from adaptiveref import adaptive_pick as ref_pick
from adaptiveref import largest_cosine, moved_normal, pick_flags, Mesh
from helpers import MODES, assert_bits, mean3


# --- meshes ------------------------------------------------------------------------


def grid_mesh(nx, ny, seed, bump=0.15, jitter=0.2):
    """A jittered, bumpy grid of (nx + 1) * (ny + 1) points, two faces a cell,
    all facing up, with the pick's per-point and per-face inputs."""
    rng = np.random.default_rng(seed)
    gx, gy = np.meshgrid(np.arange(nx + 1, dtype=float), np.arange(ny + 1, dtype=float), indexing="ij")
    points = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    points[:, :2] += rng.uniform(-jitter, jitter, (len(points), 2))
    points[:, 2] = rng.uniform(-bump, bump, len(points))
    idx = lambda i, j: i * (ny + 1) + j  # noqa: E731
    faces = []
    for i in range(nx):
        for j in range(ny):
            a, b, c, d = idx(i, j), idx(i + 1, j), idx(i + 1, j + 1), idx(i, j + 1)
            faces += [(a, b, c), (a, c, d)] if (i + j) % 2 else [(a, b, d), (b, c, d)]
    faces = np.array(faces, dtype=np.int64)
    tri = points[faces]
    normals = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    lo = np.minimum(faces, np.roll(faces, -1, axis=1)).ravel()
    hi = np.maximum(faces, np.roll(faces, -1, axis=1)).ravel()
    edges = np.unique(np.stack([lo, hi], axis=1), axis=0)
    edges = edges[rng.permutation(len(edges))]
    surface = np.tile([0.0, 0.0, 1.0], (len(points), 1)) + rng.normal(0, 0.3, (len(points), 3))
    free = rng.random(len(points)) < 0.3
    degenerate = rng.random(len(faces)) < 0.08
    return dict(points=points, faces=faces, edges=edges, surface=surface, normals=normals, free=free,
                degenerate=degenerate, rng=rng)


def pick_args(mesh, candidates, seed, numbers=(1.9, 0.05, 0.95), counts=(3, 2), repair=False, dot="plain",
              running=None):
    rng = np.random.default_rng(seed)
    edges = mesh["edges"]
    chosen = edges[rng.choice(len(edges), size=candidates, replace=False)]
    swap = rng.random(candidates) < 0.5
    a = np.where(swap, chosen[:, 1], chosen[:, 0]).astype(np.int64)
    b = np.where(swap, chosen[:, 0], chosen[:, 1]).astype(np.int64)
    p = mesh["points"]
    middle = (p[a] + p[b]) / 2 + rng.normal(0, 0.05, (candidates, 3))
    if running is None:
        running = rng.permutation(candidates)[: max(1, candidates * 9 // 10)].astype(np.int64)
    return dict(points=p, faces=mesh["faces"], edges=edges, a=a, b=b, middle=middle, running=running,
                free=mesh["free"], surface=mesh["surface"], normals=mesh["normals"],
                degenerate=mesh["degenerate"], numbers=numbers, counts=counts, repair=repair, dot=dot)


def facing_rowwise(centres, normals):
    # Depends on each row alone, so any batching answers alike.
    return (normals[:, 0] > 0.3) | (centres[:, 1] * 7.3 % 1.0 < 0.03)


class Recorder:
    """A row-wise guard that keeps every call's arrays."""

    def __init__(self):
        self.calls = []

    def __call__(self, centres, normals):
        self.calls.append((centres.copy(), normals.copy(), centres.flags.writeable))
        return facing_rowwise(centres, normals)


SMALL = grid_mesh(7, 6, seed=1)
BUMPY = grid_mesh(6, 6, seed=2, bump=0.6, jitter=0.3)


@pytest.mark.parametrize("mesh, seed", [(SMALL, 3), (BUMPY, 4)])
@pytest.mark.parametrize("dot", MODES)
@pytest.mark.parametrize("repair", [False, True])
@pytest.mark.parametrize("counts", [(3, 2), (0, 3), (4, 0), (2 ** 64 - 1, 1)])
@pytest.mark.parametrize("numbers", [(1.9, 0.05, 0.95), (2.5, 0.4, 0.99)])
def test_pick_matches_reference(mesh, seed, dot, repair, counts, numbers):
    args = pick_args(mesh, 40, seed, numbers=numbers, counts=counts, repair=repair, dot=dot)
    ours, theirs = Recorder(), Recorder()
    got = qn.adaptive_pick(**args, facing_away=ours)
    want = ref_pick(**args, facing_away=theirs)
    assert got.dtype == np.bool_ and got.shape == (40,)
    np.testing.assert_array_equal(got, want)
    # The guard saw the same arrays, call by call: new, writeable (w, 3) float64.
    assert len(ours.calls) == len(theirs.calls) > 0
    for (c, n, writeable), (rc, rn, _) in zip(ours.calls, theirs.calls):
        assert c.dtype == np.float64 and c.shape == rc.shape and c.shape[1] == 3 and c.shape[0] > 0
        assert writeable
        assert_bits(c, rc)
        assert_bits(n, rn)
    # Without a guard as well.
    np.testing.assert_array_equal(qn.adaptive_pick(**args), ref_pick(**args))


def test_mixed_outcomes_in_the_fixture():
    # The fixture must exercise both sides of the tests, else the comparison
    # above proves little.
    args = pick_args(SMALL, 40, 3)
    mesh = Mesh(args["points"], args["faces"], args["edges"], args["a"], args["b"], args["middle"],
                args["free"], args["surface"], args["normals"], args["degenerate"])
    params = ref_params(args)
    ok = pick_flags(mesh, list(range(40)), params, facing_rowwise)
    assert 5 < sum(ok) < 35


def ref_params(args):
    high, no_area, threshold = args["numbers"]
    return dict(high=high, NO_AREA=no_area, threshold=threshold, repair=args["repair"], dot=args["dot"])


def conflicts(mesh_args, i, j):
    near = {}
    for p, q in mesh_args["edges"]:
        near.setdefault(int(p), set()).add(int(q))
        near.setdefault(int(q), set()).add(int(p))
    a, b = mesh_args["a"], mesh_args["b"]
    ends_i = {int(a[i]), int(b[i])}
    ring_j = set()
    for e in (int(a[j]), int(b[j])):
        ring_j |= {e} | near.get(e, set())
    return bool(ends_i & ring_j)


@pytest.mark.parametrize("counts", [(0, 10 ** 6), (10 ** 6, 2)])
def test_picks_are_the_greedy_independent_set(counts):
    args = pick_args(SMALL, 60, 5, counts=counts)
    picked = qn.adaptive_pick(**args, facing_away=facing_rowwise)
    mesh = Mesh(args["points"], args["faces"], args["edges"], args["a"], args["b"], args["middle"],
                args["free"], args["surface"], args["normals"], args["degenerate"])
    params = ref_params(args)
    ids = sorted(set(int(i) for i in args["running"]))
    passes = dict(zip(ids, pick_flags(mesh, ids, params, facing_rowwise)))
    greedy = []
    for i in ids:
        if passes[i] and not any(conflicts(args, i, j) for j in greedy):
            greedy.append(i)
    assert sorted(np.flatnonzero(picked)) == greedy
    assert len(greedy) > 3


def test_no_two_picks_within_one_edge_and_only_running_ones():
    args = pick_args(BUMPY, 50, 6, counts=(5, 1), repair=True)
    picked = np.flatnonzero(qn.adaptive_pick(**args))
    assert set(picked) <= set(args["running"].tolist())
    for x in picked:
        for y in picked:
            if x != y:
                assert not conflicts(args, x, y)


def test_edge_cases_of_the_rounds():
    args = pick_args(SMALL, 30, 7)
    # No rounds, an empty running list: nothing picked.
    assert not qn.adaptive_pick(**{**args, "counts": (0, 0)}).any()
    calls = []
    empty = {**args, "running": np.zeros(0, np.int64)}
    assert not qn.adaptive_pick(**empty, facing_away=lambda c, n: calls.append(1)).any()
    assert calls == []
    # No candidates at all.
    none = {**args, "a": np.zeros(0, np.int64), "b": np.zeros(0, np.int64), "middle": np.zeros((0, 3)),
            "running": np.zeros(0, np.int64)}
    got = qn.adaptive_pick(**none)
    assert got.dtype == np.bool_ and got.shape == (0,)
    # Repeated running ids, reversed and repeated edge rows: as the reference.
    twice = {**args, "running": np.concatenate([args["running"], args["running"][::3]]),
             "edges": np.concatenate([args["edges"], args["edges"][:20, ::-1], args["edges"][:5]])}
    np.testing.assert_array_equal(qn.adaptive_pick(**twice, facing_away=facing_rowwise),
                                  ref_pick(**twice, facing_away=facing_rowwise))
    # And the duplicates change nothing against the plain lists.
    np.testing.assert_array_equal(qn.adaptive_pick(**twice), qn.adaptive_pick(**args))


def test_candidate_without_faces_beyond_its_edge_is_not_guarded():
    # One triangle: the candidate's edge faces are skipped, no pair is left.
    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    faces = np.array([[0, 1, 2]])
    args = dict(points=points, faces=faces, edges=np.array([[0, 1], [1, 2], [0, 2]]), a=np.array([0, 1]),
                b=np.array([1, 1]), middle=np.array([[0.5, 0, 0], [1, 0, 0]]), running=np.array([0, 1]),
                free=np.zeros(3, bool), surface=np.zeros((3, 3)), normals=np.array([[0.0, 0, 1]]),
                degenerate=np.zeros(1, bool), numbers=(10.0, 0.05, 0.9), counts=(0, 2), repair=False,
                dot="plain")
    calls = []
    got = qn.adaptive_pick(**args, facing_away=lambda c, n: calls.append(1))
    assert calls == []
    np.testing.assert_array_equal(got, [True, False])  # 1 shares an end with 0
    # The reach test still applies.
    far = qn.adaptive_pick(**{**args, "numbers": (0.5, 0.05, 0.9)})
    np.testing.assert_array_equal(far, [False, False])


@pytest.mark.parametrize("answer, exc, message", [
    (lambda w: [False] * w, TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda w: np.zeros(w, np.int64), TypeError, "type mismatch:\n from=int64, to=bool"),
    (lambda w: np.zeros((w, 1), bool), TypeError, "dimensionality mismatch:\n from=2, to=1"),
    (lambda w: np.zeros(w + 1, bool), ValueError, "facing_away: one flag per triangle wanted"),
    (lambda w: np.zeros(max(w - 1, 0), bool), ValueError, "facing_away: one flag per triangle wanted"),
])
def test_guard_result_errors(answer, exc, message):
    args = pick_args(SMALL, 20, 8)
    with pytest.raises(exc) as info:
        qn.adaptive_pick(**args, facing_away=lambda c, n: answer(len(c)))
    assert str(info.value) == message


def test_guard_exception_ends_the_call():
    args = pick_args(SMALL, 20, 8)

    class Stop(Exception):
        pass

    def guard(c, n):
        raise Stop("from the guard")

    with pytest.raises(Stop, match="from the guard"):
        qn.adaptive_pick(**args, facing_away=guard)
    with pytest.raises(TypeError):
        qn.adaptive_pick(**args, facing_away=42)  # not callable: fails at its call


def test_guard_flags_are_read_as_bytes():
    # A bool array viewed from bytes 2..255 holds true flags; strided results are fine.
    args = pick_args(SMALL, 40, 3)

    def odd(centres, normals):
        flags = facing_rowwise(centres, normals).astype(np.uint8) * np.uint8(6)
        wide = np.zeros(2 * len(flags), np.uint8)
        wide[::2] = flags
        return wide.view(bool)[::2]

    np.testing.assert_array_equal(qn.adaptive_pick(**args, facing_away=odd),
                                  qn.adaptive_pick(**args, facing_away=facing_rowwise))


def test_threads_give_identical_results_and_run_in_the_collapse_pool():
    mesh = grid_mesh(60, 50, seed=9)
    args = pick_args(mesh, 3000, 10, counts=(4, 2))
    names = set()

    def guard(centres, normals):
        try:
            with open(f"/proc/self/task/{__import__('threading').get_native_id()}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
        return facing_rowwise(centres, normals)

    results = [qn.adaptive_pick(**args, facing_away=guard, threads=t) for t in (0, 1, 3, 3, 8)]
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
    assert results[0].sum() > 100
    if os.path.exists("/proc/self/task"):
        # "quorel-collapse-<index>", of which Linux keeps 15 bytes.
        assert "quorel-collapse" in names, names


# --- argument checks, in their order ---------------------------------------------------------


def base_args():
    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]])
    return dict(points=points, faces=np.array([[0, 1, 2], [1, 3, 2]]), edges=np.array([[0, 1], [1, 2], [2, 0]]),
                a=np.array([0, 1]), b=np.array([1, 2]), middle=np.zeros((2, 3)), running=np.array([0, 1]),
                free=np.zeros(4, bool), surface=np.zeros((4, 3)), normals=np.zeros((2, 3)),
                degenerate=np.zeros(2, bool), numbers=(1.0, 0.1, 0.9), counts=(1, 1), repair=False, dot="plain")


def huge(shape, dtype):
    # Stride 0 along the first axis: no memory behind the rows.
    return np.broadcast_to(np.zeros(shape[1:], dtype), shape)


V = ValueError
ERRORS = [
    # dot first, whatever else is wrong
    (dict(dot="Plain", points=np.zeros((4, 2))), V, "dot: plain, fused or lanes"),
    (dict(dot="plain "), V, "dot: plain, fused or lanes"),
    (dict(dot="", faces=np.zeros((2, 2), np.int64)), V, "dot: plain, fused or lanes"),
    (dict(points=np.zeros((4, 2)), faces=np.zeros((2, 2), np.int64)), V, "points: (n, 3) wanted"),
    (dict(points=huge((2 ** 31, 3), float), faces=np.zeros((2, 2), np.int64)), V, "too large"),
    # the 32-bit tables: 3m, 2k and c must stay below 2^32
    (dict(faces=huge((2 ** 31, 3), np.int64)), V, "too large"),
    (dict(edges=huge((2 ** 31, 2), np.int64)), V, "too large"),
    (dict(a=huge((2 ** 32,), np.int64)), V, "too large"),
    (dict(faces=np.zeros((2, 4), np.int64)), V, "faces (m, 3) and edges (k, 2) wanted"),
    (dict(edges=np.zeros((3, 3), np.int64)), V, "faces (m, 3) and edges (k, 2) wanted"),
    (dict(faces=np.array([[0, 7, 1], [1, 1, 2]])), V, "faces: index out of range"),
    (dict(faces=np.array([[0, 1, 2], [1, 1, 9]])), V, "faces: index out of range"),
    (dict(faces=np.array([[0, 1, 2], [1, 1, 3]]), edges=np.array([[0, 9]])), V, "a triangle has a corner twice"),
    (dict(faces=np.array([[0, 1, 0]])), V, "a triangle has a corner twice"),
    (dict(faces=np.array([[-1, 1, 2]])), V, "faces: index out of range"),
    (dict(edges=np.array([[0, 4]]), a=np.array([9, 9])), V, "edges: index out of range"),
    (dict(edges=np.array([[2, 2]])), V, "an edge from a vertex to itself"),
    (dict(a=np.array([0, 5, 1, 5])[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(a=np.frombuffer(bytes(17), np.int64, count=2, offset=1)), TypeError,
     "The given array is not contiguous or is misaligned."),
    (dict(a=np.array([0, 4])), V, "a: index out of range"),
    (dict(b=np.array([0, 1, 2, 3])[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(b=np.array([-1, 0]), middle=np.zeros((2, 2))), V, "b: index out of range"),
    (dict(middle=np.zeros((2, 2)), a=np.array([0])), V, "middle: (n, 3) wanted"),
    (dict(middle=np.zeros((3, 3))), V, "a, b and middle: one per candidate"),
    (dict(a=np.array([0])), V, "a, b and middle: one per candidate"),
    (dict(running=np.array([0, 1, 0, 1])[::2]), TypeError, "The given array is not contiguous or is misaligned."),
    (dict(running=np.array([2])), V, "running: index out of range"),
    (dict(running=np.array([0]), a=np.zeros(0, np.int64), b=np.zeros(0, np.int64), middle=np.zeros((0, 3))),
     V, "running: index out of range"),
    (dict(surface=np.zeros((4, 2)), free=np.zeros(3, bool)), V, "surface: (n, 3) wanted"),
    (dict(normals=np.zeros((2, 4))), V, "normals: (n, 3) wanted"),
    (dict(free=np.zeros(3, bool)), V, "free and surface per point, normals and degenerate per triangle wanted"),
    (dict(surface=np.zeros((5, 3))), V, "free and surface per point, normals and degenerate per triangle wanted"),
    (dict(normals=np.zeros((1, 3))), V, "free and surface per point, normals and degenerate per triangle wanted"),
    (dict(degenerate=np.zeros(3, bool)), V, "free and surface per point, normals and degenerate per triangle wanted"),
]


@pytest.mark.parametrize("change, exc, message", ERRORS)
def test_argument_checks_in_order(change, exc, message):
    with pytest.raises(exc) as info:
        qn.adaptive_pick(**{**base_args(), **change})
    assert str(info.value) == message


@pytest.mark.parametrize("change, exc, message, note", [
    (dict(points=np.zeros((4, 3), np.float32)), TypeError, "type mismatch:\n from=float32, to=float64", "points"),
    (dict(a=np.zeros((2, 1), np.int64)), TypeError, "dimensionality mismatch:\n from=2, to=1", "a"),
    (dict(free=np.zeros(4, np.uint8)), TypeError, "type mismatch:\n from=uint8, to=bool", "free"),
    (dict(numbers=[1.0, 0.1, 0.9]), TypeError, "'list' object is not an instance of 'tuple'", "numbers"),
    (dict(numbers=(1.0, 0.1)), ValueError, "expected tuple of length 3, but got tuple of length 2", "numbers"),
    (dict(numbers=(1.0, "x", 0.9)), TypeError, "must be real number, not str", "numbers"),
    (dict(counts=(1, -1)), OverflowError, "can't convert negative int to unsigned", "counts"),
    (dict(counts=(1, 2, 3)), ValueError, "expected tuple of length 2, but got tuple of length 3", "counts"),
    (dict(repair=1), TypeError, "'int' object is not an instance of 'bool'", "repair"),
    (dict(dot=b"plain"), TypeError, "'bytes' object is not an instance of 'str'", "dot"),
    (dict(threads=-1), OverflowError, "can't convert negative int to unsigned", "threads"),
])
def test_argument_conversion_errors(change, exc, message, note):
    with pytest.raises(exc) as info:
        qn.adaptive_pick(**{**base_args(), **change})
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_accepted_edge_inputs():
    args = base_args()
    # Strided free and degenerate, numpy scalars in the tuples, n = 2^31 - 1 is not refused for its size
    # (checked here only up to the size test: the copy of so many rows is not made).
    got = qn.adaptive_pick(**{**args, "free": np.zeros(8, bool)[::2], "degenerate": np.ones(4, bool)[::2],
                              "numbers": (np.float32(1), 0, np.int64(1)), "counts": (np.uint8(1), True)})
    assert got.shape == (2,)
    # An edge that is no edge of the faces, a == b, NaN middles: accepted.
    qn.adaptive_pick(**{**args, "edges": np.array([[0, 3]]), "a": np.array([1, 1]), "b": np.array([1, 2]),
                        "middle": np.full((2, 3), np.nan)})


# --- adaptive_arithmetic ---------------------------------------------------------------------


def arithmetic_reference(corners, no_area, dot):
    cos, nor, flat, mean = [], [], [], []
    for tri in corners.tolist():
        c = [tuple(x) for x in tri]
        n, f = moved_normal(*c, no_area)
        cos.append(largest_cosine(*c, dot))
        nor.append(n)
        flat.append(f)
        mean.append(mean3(*c))
    k = len(corners)
    return (np.array(cos, float).reshape(k), np.array(nor, float).reshape(k, 3), np.array(flat, bool).reshape(k),
            np.array(mean, float).reshape(k, 3))


def special_triangles():
    rng = np.random.default_rng(11)
    tris = [rng.normal(size=(3, 3)) * 10.0 ** rng.integers(-3, 4) for _ in range(300)]
    tris += [
        [[0, 0, 0], [1, 0, 0], [0, 1, 0]],
        [[2, 2, 2], [2, 2, 2], [2, 2, 2]],  # three corners in one point
        [[0, 0, 0], [1, 0, np.nan], [0, 1, 0]],
        [[0, 0, 0], [1, 0, 0], [2, 1e-9, 0]],  # a sliver: cosine about -1
        [[0, 0, 0], [1e-310, 0, 0], [0, 1e-310, 0]],
        [[0, 0, 0], [np.inf, 0, 0], [0, 1, 0]],
        [[-0.0, -0.0, -0.0], [-0.0, -0.0, -0.0], [-0.0, -0.0, -0.0]],
    ]
    return np.array(tris, dtype=np.float64)


@pytest.mark.parametrize("dot", MODES)
@pytest.mark.parametrize("no_area", [0.05, 0.5, 0.49, np.nan])
def test_arithmetic_matches_reference(dot, no_area):
    corners = special_triangles()
    got = qn.adaptive_arithmetic(corners, no_area, dot)
    want = arithmetic_reference(corners, no_area, dot)
    assert [g.dtype for g in got] == [np.float64, np.float64, np.bool_, np.float64]
    for g, w in zip(got, want):
        if g.dtype == np.bool_:
            np.testing.assert_array_equal(g, w)
        else:
            assert_bits(g, w)


def test_arithmetic_fixtures():
    corners = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[3, 3, 3]] * 3, [[0, 0, 0], [1, 0, np.nan], [0, 1, 0]]],
                       dtype=np.float64)
    cos, normals, flat, means = qn.adaptive_arithmetic(corners, 0.5, "plain")
    assert cos[0] == 1.0 / math.sqrt(2.0) and cos[0] == np.nextafter(math.sqrt(2) / 2, 0)
    np.testing.assert_array_equal(normals[:2], [[0, 0, 1], [0, 0, 0]])
    assert_bits(means[0], [1 / 3, 1 / 3, 0.0])
    assert flat.tolist() == [True, True, False]
    assert cos[1] == 0.0 and math.isnan(cos[2]) and np.isnan(normals[2]).all()
    assert np.isnan(means[2]).tolist() == [False, False, True]
    assert not qn.adaptive_arithmetic(corners[:1], 0.49, "plain")[2][0]
    # The largest cosine never leaves [-1, 1].
    sliver = np.array([[[0, 0, 0], [1, 0, 0], [2, 1e-12, 0]]], dtype=np.float64)
    for dot in MODES:
        assert -1.0 <= qn.adaptive_arithmetic(sliver, 0.1, dot)[0][0] <= 1.0
    # A strided, non-contiguous corners array reads as its values.
    wide = np.zeros((3, 3, 6))
    wide[:, :, ::2] = corners
    for g, w in zip(qn.adaptive_arithmetic(wide[:, :, ::2], 0.5, "fused"), qn.adaptive_arithmetic(corners, 0.5, "fused")):
        np.testing.assert_array_equal(g.view(np.uint8), w.view(np.uint8))


def test_arithmetic_empty_and_errors():
    shapes = [r.shape for r in qn.adaptive_arithmetic(np.zeros((0, 3, 3)), 0.1, "lanes")]
    assert shapes == [(0,), (0, 3), (0,), (0, 3)]
    with pytest.raises(ValueError, match=r"^\(k, 3, 3\) wanted$"):
        qn.adaptive_arithmetic(np.zeros((2, 3, 4)), 0.1, "plain")
    with pytest.raises(ValueError, match=r"^\(k, 3, 3\) wanted$"):
        qn.adaptive_arithmetic(np.zeros((2, 4, 3)), 0.1, "plain")
    with pytest.raises(ValueError, match="^dot: plain, fused or lanes$"):
        qn.adaptive_arithmetic(np.zeros((2, 4, 3)), 0.1, "LANES")
    with pytest.raises(TypeError) as info:
        qn.adaptive_arithmetic(np.zeros((2, 9)), 0.1, "plain")
    assert info.value.__notes__ == ["while processing 'corners'"]


@pytest.mark.parametrize("threads", [0, 3])
@pytest.mark.parametrize("first, second, message", [
    (40_000, 45_000, "a triangle has a corner twice"),
    (45_000, 40_000, "faces: index out of range"),
])
def test_first_bad_row_decides_in_long_arrays(threads, first, second, message):
    args = base_args()
    faces = np.tile(np.array([[0, 1, 2]]), (60_000, 1))
    faces[first] = [3, 3, 1]
    faces[second] = [0, 4, 1]
    normals = np.zeros((60_000, 3))
    with pytest.raises(ValueError) as info:
        qn.adaptive_pick(**{**args, "faces": faces, "normals": normals, "degenerate": np.zeros(60_000, bool)},
                         threads=threads)
    assert str(info.value) == message
    running = np.zeros(70_000, np.int64)
    running[50_001] = 2
    running[60_000] = -1
    with pytest.raises(ValueError, match="^running: index out of range$"):
        qn.adaptive_pick(**{**args, "running": running}, threads=threads)


def test_docstrings():
    assert qn.adaptive_pick.__doc__ == (
        "adaptive._pick for collapse_short_edges: per candidate, whether it collapses. See the\n"
        "module's notes; numbers: (high, NO_AREA, threshold), counts: (COLLAPSE_PICKS,\n"
        "LAZY_PICKS), dot: how numpy's einsum adds. facing_away(centres, normals) -> bool per\n"
        "triangle, or None without a guard. ValueError for input it does not take.")
    assert qn.adaptive_arithmetic.__doc__ == (
        "The arithmetic of the tests on triangles (k, 3, 3), for comparing with numpy:\n"
        "(adaptive._largest_cosines clipped to [-1, 1], adaptive._moved_normals (unit normals,\n"
        "flat), moved.mean(axis=1)).")
