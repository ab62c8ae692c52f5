"""collapse_edges: the rounds against a plain-Python model (collapseref.py),
small fixtures for the guards, the callbacks and their results, the errors
in their order, threads and memory layouts."""
import threading

import numpy as np
import pytest

import quorel_native as qn
from collapseref import collapse_ref
from conftest import ADDRESS_LIMIT
from helpers import ADDRESS_SPACE, NO_FIXED, NO_PAIRS, edges_of, run_python
from meshes import grid, torus, uv_sphere

# (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN)
COSINES = (0.7, 0.2, 0.3, 0.9)


def mean_edge(points, faces):
    e = edges_of(faces)
    return np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean()


class Recorder:
    """check, a seeded permutation and a pure tolerated that log every call."""

    def __init__(self, seed=7, tolerate=lambda c: c[:, 0] > 0):
        self.log = []
        self.rng = np.random.default_rng(seed)
        self.tolerate = tolerate

    def check(self):
        self.log.append(("check",))

    def permutation(self, c):
        self.log.append(("permutation", c))
        return self.rng.permutation(c).astype(np.int64)

    def tolerated(self, centres):
        self.log.append(("tolerated", centres.shape, centres.tobytes()))
        return self.tolerate(centres)


def run(points, faces, lengths, *, pairs=NO_PAIRS, fixed=NO_FIXED, cosines=COSINES, stop_share=0.0, rounds=8,
        passes=3, dot="plain", rec=None, tolerated=True, threads=0):
    rec = rec or Recorder()
    out = qn.collapse_edges(points, faces, pairs, fixed, lengths, cosines, stop_share, rounds, passes, dot,
                            rec.check, rec.permutation, rec.tolerated if tolerated else None, threads)
    return out, rec


def noisy(name, seed):
    rng = np.random.default_rng(seed)
    if name == "sphere":
        p, f = uv_sphere(12, 18)
    elif name == "large sphere":
        p, f = uv_sphere(130, 220)
    elif name == "torus":
        p, f = torus(16, 10)
    elif name == "patch":
        p, f = grid(24)
    elif name == "cap":
        p, f = uv_sphere(40, 24)
    else:
        p, f = grid(9)
    L = mean_edge(p, f)
    few_short = name in ("patch", "cap")
    p = p + rng.normal(scale=(0.03 if few_short else 0.15) * L, size=p.shape)
    if name in ("grid", "patch"):
        p[:, 2] *= 0.5
    if name == "patch":
        # Short edges in one corner only: the rounds after the first work
        # on a few rings there, a small share of the mesh, in numbers of
        # their own.
        corner = np.all(p[:, :2] < 6, axis=1)
        p[corner, :2] *= 0.5
    fixed = rng.random(len(p) // 2) < 0.05
    pairs = edges_of(f)[rng.random(len(edges_of(f))) < 0.05]
    if name == "cap":
        # Short edges round the poles only, on a closed mesh: the first
        # round takes its candidates from a few rings there, most of them
        # with both ends SMOOTH.
        lengths = (0.35 * L, (1.5 * L) ** 2, 0.02 * L * L)
    else:
        lengths = ((0.7 if few_short else 0.9) * L, (1.8 * L) ** 2, 0.02 * L * L)
    return p, f, pairs, fixed, lengths


def euler_and_closed(faces):
    half = {}
    for f in faces:
        for k in range(3):
            half[(f[k], f[(k + 1) % 3])] = half.get((f[k], f[(k + 1) % 3]), 0) + 1
    oriented_closed = all(c == 1 and half.get((b, a)) == 1 for (a, b), c in half.items())
    used = len(np.unique(faces))
    return used - len(half) // 2 + len(faces), oriented_closed


@pytest.mark.parametrize("name,dot,seed,tolerate", [
    ("sphere", "plain", 1, True), ("sphere", "fused", 2, False), ("torus", "lanes", 3, True),
    ("torus", "plain", 4, False), ("grid", "fused", 5, True), ("grid", "lanes", 6, True),
    ("patch", "plain", 7, True), ("cap", "lanes", 8, True), ("cap", "plain", 9, False),
])
def test_rounds_match_the_model(name, dot, seed, tolerate):
    p, f, pairs, fixed, lengths = noisy(name, seed)
    args = (p, f, pairs, fixed, lengths, COSINES, 0.0, 8, 3, dot)
    mine, theirs = Recorder(seed), Recorder(seed)
    got = qn.collapse_edges(*args, mine.check, mine.permutation, mine.tolerated if tolerate else None)
    want = collapse_ref(*args, theirs.check, theirs.permutation, theirs.tolerated if tolerate else None)
    for g, w in zip(got[:3], want[:3]):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert g.tobytes() == w.tobytes()
    assert got[3] == want[3] >= 2
    assert mine.log == theirs.log
    assert any(entry[0] == "permutation" for entry in mine.log)

    points, faces, target, _ = got
    assert len(faces) < len(f) and len(points) == len(p)
    assert np.array_equal(target[target], target)
    assert np.array_equal(target[faces], faces)
    moved = np.flatnonzero(np.any(points != p, axis=1))
    assert not np.any(fixed[moved[moved < len(fixed)]])
    if name not in ("grid", "patch"):
        assert euler_and_closed(faces) == euler_and_closed(f) == (2 if name in ("sphere", "cap") else 0, True)


def test_tolerated_is_asked_on_curved_meshes():
    p, f, pairs, fixed, lengths = noisy("sphere", 1)
    _, rec = run(p, f, lengths, pairs=pairs, fixed=fixed)
    assert sum(entry[0] == "tolerated" for entry in rec.log) >= 2


# --- fixtures -----------------------------------------------------------------

def one_short_edge():
    """grid(4) with point 6 = (1, 1) pushed to x = 1.45: edge 6-11 is 0.55 long."""
    p, f = grid(4)
    p[6, 0] = 1.45
    return p, f


def test_interior_collapse_lands_on_the_exact_midpoint():
    p, f = one_short_edge()
    (points, faces, target, rounds), rec = run(p, f, (0.6, 4.0, 1e-6))
    assert rounds == 1 and rec.log == [("check",)] * 4
    moving = 6 if target[6] == 11 else 11
    staying = 17 - moving
    assert target[moving] == staying and np.array_equal(np.delete(target, moving), np.delete(np.arange(25), moving))
    assert np.array_equal(points[staying], (p[6] + p[11]) * 0.5)
    assert np.array_equal(np.delete(points, staying, 0), np.delete(p, staying, 0))
    mapped = np.where(f == moving, staying, f)
    keep = (mapped[:, 0] != mapped[:, 1]) & (mapped[:, 1] != mapped[:, 2]) & (mapped[:, 0] != mapped[:, 2])
    assert len(f) - keep.sum() == 2
    assert np.array_equal(faces, mapped[keep])


def strip(n=6):
    """A strip of n unit squares along x: every point on the border."""
    p = np.array([[i, j, 0.0] for i in range(n + 1) for j in (0, 1)])
    f = []
    for i in range(n):
        a, b, c, d = 2 * i, 2 * i + 2, 2 * i + 1, 2 * i + 3
        f += [(a, b, c), (c, b, d)]
    return p, np.array(f, np.int64)


@pytest.mark.parametrize("y, collapses", [(0.0, True), (-0.5, False)])
def test_border_collapse_slides_along_a_straight_border_only(y, collapses):
    p, f = strip()
    p[6] = (2.6, y, 0.0)  # point (3, 0)
    (points, faces, target, rounds), rec = run(p, f, (0.7, 4.0, 1e-6))
    if not collapses:
        assert rounds == 0 and rec.log == [("check",)]
        assert np.array_equal(faces, f) and np.array_equal(target, np.arange(len(p)))
        return
    assert rounds == 1 and len(faces) == len(f) - 1
    moving = int(np.flatnonzero(target != np.arange(len(p)))[0])
    assert {moving, int(target[moving])} == {4, 6}
    assert np.array_equal(points, p)  # a LINE point lands on its neighbour, which stays


def roof():
    """grid(4) folded along x = 2 at a right angle, with a short edge on the ridge."""
    p, f = grid(4)
    p[:, 2] = 2.0 - np.abs(p[:, 0] - 2.0)
    p[12, 1] = 1.55  # (2, 2) slides towards (2, 1) along the ridge
    return p, f


@pytest.mark.parametrize("tolerate, kept", [(None, False), (lambda c: np.ones(len(c), bool), True)])
def test_a_sharp_ridge_needs_tolerance(tolerate, kept):
    p, f = roof()
    rec = Recorder(tolerate=tolerate)
    (points, faces, target, rounds), rec = run(p, f, (0.6, 9.0, 1e-6), rec=rec, tolerated=tolerate is not None)
    if kept:
        assert rounds == 1 and len(faces) == len(f) - 2
        assert {int(target[11]), int(target[12])} == {11} or {int(target[11]), int(target[12])} == {12}
        assert [e[0] for e in rec.log][:5] == ["check", "check", "tolerated", "check", "tolerated"]
    else:
        assert rounds == 0 and np.array_equal(faces, f) and np.array_equal(points, p)
        assert rec.log == [("check",)] * 4  # two turns: the ridge withdraws it in the first


def test_tetrahedron_is_refused_by_topology():
    p = np.array([[0, 0, 0], [0.3, 0, 0], [0, 1, 0], [0, 0, 1.0]])
    f = np.array([(0, 1, 2), (0, 2, 3), (0, 3, 1), (1, 3, 2)], np.int64)
    (points, faces, target, rounds), rec = run(p, f, (0.5, 9.0, 1e-9), tolerated=False)
    assert rounds == 0 and np.array_equal(faces, f) and np.array_equal(points, p)
    assert rec.log == [("check",)] * 3  # refused before the turns: one turn, nothing to test


@pytest.mark.parametrize("dot", ["plain", "fused", "lanes"])
def test_reach_limit_is_inclusive(dot):
    p, f = one_short_edge()
    mid = (p[6] + p[11]) * 0.5
    ring = np.unique(f[np.any((f == 6) | (f == 11), axis=1)])
    d = mid - p[[v for v in ring if v not in (6, 11)]]
    if dot == "plain":
        s = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    elif dot == "lanes":
        s = d[:, 1] * d[:, 1] + (d[:, 0] * d[:, 0] + d[:, 2] * d[:, 2])
    else:  # the z term is 0 here, so the fused sum rounds like the plain one
        s = d[:, 1] * d[:, 1] + d[:, 0] * d[:, 0]
    reach = float(s.max())
    assert run(p, f, (0.6, reach, 1e-6), dot=dot)[0][3] == 1
    assert run(p, f, (0.6, float(np.nextafter(reach, 0.0)), 1e-6), dot=dot)[0][3] == 0


# --- callbacks ----------------------------------------------------------------

@pytest.mark.parametrize("lengths, rounds, passes, stop_share, checks, done", [
    ((0.6, 4.0, 1e-6), 0, 3, 0.0, 0, 0),            # rounds 0: nothing is called
    ((0.1, 4.0, 1e-6), 5, 3, 0.0, 1, 0),            # no short edge
    ((0.6, 4.0, 1e-6), 5, 0, 0.0, 3, 0),            # passes 0: steps 1, 8 and one turn
    ((0.6, 4.0, 1e-6), 5, 3, 0.0, 4, 1),            # one collapse, then a round without candidates
    ((0.6, 4.0, 1e-6), 5, 3, 1e9, 3, 1),            # the stop rule ends it after the first round
    ((0.6, 4.0, 1e-6), 5, 3, float("nan"), 4, 1),   # a NaN share never stops
    ((float("nan"), 4.0, 1e-6), 5, 3, 0.0, 1, 0),   # a NaN min_length: no candidates
])
def test_callback_counts(lengths, rounds, passes, stop_share, checks, done):
    p, f = one_short_edge()
    (points, faces, target, got), rec = run(p, f, lengths, rounds=rounds, passes=passes, stop_share=stop_share)
    assert got == done and rec.log == [("check",)] * checks
    if done == 0:
        assert np.array_equal(points, p) and np.array_equal(faces, f)
        assert np.array_equal(target, np.arange(len(p))) and target.dtype == np.int64


def sphere_case():
    p, f = uv_sphere(10, 14)
    return p, f, (0.9 * mean_edge(p, f), 9.0, 1e-9)


@pytest.mark.parametrize("result, error, message", [
    (lambda c: list(range(c)), TypeError, None),
    (lambda c: np.arange(c, dtype=np.float64), TypeError, None),
    (lambda c: np.arange(c).reshape(c, 1), TypeError, None),
    (lambda c: np.zeros(c, np.int64), ValueError, "not a permutation"),
    (lambda c: np.arange(c) + 1, ValueError, "not a permutation"),
    (lambda c: np.arange(c) - 1, ValueError, "not a permutation"),
    (lambda c: np.arange(c - 1), ValueError, "not a permutation"),
    (lambda c: np.arange(c + 1), ValueError, "not a permutation"),
])
def test_bad_permutations(result, error, message):
    p, f, lengths = sphere_case()
    with pytest.raises(error) as info:
        qn.collapse_edges(p, f, NO_PAIRS, NO_FIXED, lengths, COSINES, 0.0, 5, 3, "plain", lambda: None,
                          result, None)
    if message:
        assert str(info.value) == message


def big_sphere_case():
    # Enough candidates in the second round that the order is checked in
    # several pieces on a pool of more than one thread.
    p, f = uv_sphere(120, 240)
    return p, f, (0.9 * mean_edge(p, f), 9.0, 1e-9)


def spoil(order, where, value):
    order = order.copy()
    order[where] = value
    return order


@pytest.mark.parametrize("threads", [0, 2])
def test_permutations_checked_in_pieces(threads):
    p, f, lengths = big_sphere_case()
    rng = np.random.default_rng(3)
    orders = {}

    def run_with(shape):
        def permutation(c):
            order = orders.setdefault(c, rng.permutation(c))
            return shape(order, c)
        return qn.collapse_edges(p, f, NO_PAIRS, NO_FIXED, lengths, COSINES, 0.0, 3, 3, "plain", lambda: None,
                                 permutation, None, threads)

    plain = run_with(lambda o, c: o)
    assert plain[3] == 3 and max(orders) > 16384
    # Strided views of one order give the same collapses.
    for shape in (lambda o, c: np.repeat(o, 3)[::3], lambda o, c: o[::-1].copy()[::-1]):
        got = run_with(shape)
        assert all(np.array_equal(a, b) for a, b in zip(got, plain))
    # A bad element in any piece, far from its twin, is found.
    for shape in (lambda o, c: spoil(o, -1, o[0]), lambda o, c: spoil(o, c // 2, c), lambda o, c: spoil(o, -1, -1),
                  lambda o, c: spoil(o, 0, o[-1])):
        with pytest.raises(ValueError, match="^not a permutation$"):
            run_with(shape)


@pytest.mark.parametrize("result, error, message", [
    (lambda c: [True] * len(c), TypeError, None),
    (lambda c: np.ones(len(c), np.int64), TypeError, None),
    (lambda c: np.ones((len(c), 1), bool), TypeError, None),
    (lambda c: np.ones(len(c) - 1, bool), ValueError, "tolerated: one flag per centre wanted"),
    (lambda c: np.ones(len(c) + 1, bool), ValueError, "tolerated: one flag per centre wanted"),
])
def test_bad_tolerated_results(result, error, message):
    p, f = roof()
    with pytest.raises(error) as info:
        qn.collapse_edges(p, f, NO_PAIRS, NO_FIXED, (0.6, 9.0, 1e-6), COSINES, 0.0, 5, 3, "plain", lambda: None,
                          lambda c: np.arange(c), result)
    if message:
        assert str(info.value) == message


class Boom(Exception):
    pass


@pytest.mark.parametrize("which", ["check", "permutation", "tolerated"])
@pytest.mark.parametrize("threads", [0, 2])
def test_callback_exception_is_raised_as_is(which, threads):
    # The sphere needs several rounds, so its second one asks for a permutation.
    p, f, lengths = sphere_case() if which == "permutation" else (*roof(), (0.6, 9.0, 1e-6))
    err = Boom("stop")
    calls = []

    def check():
        calls.append("check")
        if which == "check" and len(calls) == 2:
            raise err

    def permutation(c):
        if which == "permutation":
            raise err
        return np.arange(c)

    def tolerated(c):
        if which == "tolerated":
            raise err
        return np.ones(len(c), bool)

    pairs, fixed = np.array([[0, 1]]), np.zeros(3, bool)
    before = [x.copy() for x in (p, f, pairs, fixed)]
    with pytest.raises(Boom) as info:
        qn.collapse_edges(p, f, pairs, fixed, lengths, COSINES, 0.0, 5, 3, "plain", check, permutation,
                          tolerated, threads=threads)
    assert info.value is err
    for x, y in zip((p, f, pairs, fixed), before):
        assert np.array_equal(x, y)


# --- errors -------------------------------------------------------------------

def base_args():
    p, f = one_short_edge()
    return dict(points=p, faces=f, pairs=NO_PAIRS, fixed=NO_FIXED, lengths=(0.6, 4.0, 1e-6), cosines=COSINES,
                stop_share=0.0, rounds=3, passes=3, dot="plain", check=lambda: None,
                permutation=lambda c: np.arange(c))


def bad_points_value(v):
    p = one_short_edge()[0]
    p[24, 2] = v  # a point no face needs is still checked
    return p


ERRORS = [
    (dict(dot="PLAIN", points=np.zeros((3, 2))), ValueError, "dot: plain, fused or lanes"),
    (dict(points=np.zeros((25, 2))), ValueError, "points (n, 3), faces (m, 3), pairs (k, 2) wanted"),
    (dict(faces=np.zeros((2, 4), np.int64)), ValueError, "points (n, 3), faces (m, 3), pairs (k, 2) wanted"),
    (dict(pairs=np.zeros((2, 3), np.int64)), ValueError, "points (n, 3), faces (m, 3), pairs (k, 2) wanted"),
    (dict(points=np.broadcast_to(np.zeros(3), (2 ** 31, 3))), ValueError, "too large"),
    (dict(faces=np.broadcast_to(np.arange(3), (2 ** 30, 3))), ValueError, "too large"),
    (dict(fixed=np.zeros(26, bool), points=bad_points_value(np.nan)), ValueError, "more fixed marks than points"),
    (dict(points=bad_points_value(np.inf)), ValueError, "a point is not finite"),
    (dict(points=bad_points_value(-np.inf), faces=np.array([[0, 1, 99]])), ValueError, "a point is not finite"),
    (dict(points=bad_points_value(np.nan)), ValueError, "a point is not finite"),
    (dict(faces=np.array([[0, 0, 25]])), ValueError, "index out of range"),
    (dict(faces=np.array([[0, 1, -1]])), ValueError, "index out of range"),
    (dict(faces=np.array([[0, 0, 1]])), ValueError, "a triangle has a corner twice"),
    (dict(faces=np.array([[0, 1, 1], [0, 1, 99]])), ValueError, "a triangle has a corner twice"),
    (dict(pairs=np.array([[-1, 2]])), ValueError, "index out of range"),
    (dict(pairs=np.array([[2, 25]])), ValueError, "index out of range"),
    (dict(cosines=list(COSINES)), TypeError, None),
    (dict(cosines=COSINES[:3]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (dict(lengths=(1.0, 2.0)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (dict(rounds=-1), OverflowError, None),
    (dict(threads=-1), OverflowError, None),
    (dict(fixed=np.zeros(3, np.int64)), TypeError, None),
]


@pytest.mark.parametrize("change, error, message", ERRORS)
def test_errors_in_order(change, error, message):
    args = base_args()
    args.update(change)
    with pytest.raises(error) as info:
        qn.collapse_edges(**args)
    if message:
        assert str(info.value) == message


def test_accepted_edge_inputs():
    args = base_args()
    args.update(pairs=np.array([[2, 2]]), fixed=np.zeros(3, bool))
    assert qn.collapse_edges(**args)[3] == 1
    empty = qn.collapse_edges(np.zeros((0, 3)), np.zeros((0, 3), np.int64), NO_PAIRS, NO_FIXED, (1.0, 1.0, 0.0),
                              COSINES, 0.0, 3, 3, "plain", lambda: None, lambda c: np.arange(c))
    assert [x.shape for x in empty[:3]] == [(0, 3), (0, 3), (0,)] and empty[3] == 0


# --- threads and layouts --------------------------------------------------------

def test_threads_give_one_result_and_run_on_collapse_workers():
    p, f, pairs, fixed, lengths = noisy("torus", 9)
    results = []
    for threads in (0, 1, 3, 8):
        where = []

        def check():
            with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
                where.append((threading.get_native_id(), comm.read().strip()))

        rec = Recorder(3)
        rec.check = check
        out, _ = run(p, f, lengths, pairs=pairs, fixed=fixed, rec=rec, threads=threads)
        results.append(out)
        ids = {w[0] for w in where}
        if threads == 0:
            assert ids == {threading.get_native_id()}
        else:
            assert threading.get_native_id() not in ids and len(ids) == 1
            assert all(w[1] == "quorel-collapse" for w in where)
    for out in results[1:]:
        for a, b in zip(out[:3], results[0][:3]):
            assert a.tobytes() == b.tobytes()
        assert out[3] == results[0][3]


def test_rounds_large_enough_for_several_threads_give_one_result():
    """Every round of this call holds well over ten thousand faces, so its
    loops run on several threads where more are given: the bytes and the
    callbacks are those of one thread."""
    p, f, pairs, fixed, lengths = noisy("large sphere", 5)
    runs = [run(p, f, lengths, pairs=pairs, fixed=fixed, rec=Recorder(7), threads=threads) for threads in (1, 3, 0)]
    (first, rec), rest = runs[0], runs[1:]
    assert first[3] == 8 and len(first[1]) < 0.9 * len(f)
    for out, other in rest:
        for a, b in zip(out[:3], first[:3]):
            assert a.tobytes() == b.tobytes()
        assert out[3] == first[3] and other.log == rec.log


def test_strided_inputs_equal_contiguous_copies():
    p, f, pairs, fixed, lengths = noisy("sphere", 4)
    wide = np.zeros((len(p), 6))
    wide[:, ::2] = p
    fixed2 = np.zeros(2 * len(fixed), bool)
    fixed2[::2] = fixed
    strided = (wide[:, ::2], np.asfortranarray(f), np.asfortranarray(pairs[::-1]), fixed2[::2])
    a, _ = run(*strided[:2], lengths, pairs=strided[2], fixed=strided[3])
    b, _ = run(p, f, lengths, pairs=np.ascontiguousarray(pairs[::-1]), fixed=fixed)
    for x, y in zip(a[:3], b[:3]):
        assert x.tobytes() == y.tobytes()
    assert a[3] == b[3] >= 1


MEMORY_SCRIPT = ADDRESS_SPACE + r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, quorel_native as qn
from meshes import uv_sphere
def make(p, f):
    return (p, f, np.zeros((0, 2), np.int64), np.zeros(0, bool), (0.05, 9.0, 1e-12), (0.7, 0.2, 0.3, 0.9), 0.0, 3, 3,
            "plain", lambda: None, lambda c: np.arange(c))
threads = int(sys.argv[2])
qn.collapse_edges(*make(*uv_sphere(10, 20)), threads=threads)  # the pools exist before the limit
# Large enough that the driver's arrays outgrow what a pool thread's malloc
# arena already holds: there the limit binds on the work, not the result.
args = make(*uv_sphere(400, 600))
limit_address_space(2 << 20)
try:
    qn.collapse_edges(*args, threads=threads)
    print("ran")
except MemoryError:
    print("MemoryError")
lift_limit()
print(qn.collapse_edges(*args, threads=threads)[3] == 3)
"""


@pytest.mark.no_sanitizer(ADDRESS_LIMIT)
@pytest.mark.parametrize("threads", [0, 2])
def test_memory_failure_in_the_driver_is_memory_error(threads):
    import os
    out = run_python("-c", MEMORY_SCRIPT, os.path.dirname(__file__), str(threads), timeout=120)
    assert out.stdout.split() == ["MemoryError", "True"]


def test_signature_and_docstring():
    import inspect
    assert str(inspect.signature(qn.collapse_edges)) == (
        "(points, faces, pairs, fixed, lengths, cosines, stop_share, rounds, passes, dot, check, permutation, "
        "tolerated=None, threads=0)")
    assert qn.collapse_edges.__doc__.splitlines() == [
        "isoremesh._collapse: (points, faces, target, rounds); see the module's notes.",
        "lengths: (min_length, max_length ** 2, FLAT_TRIANGLE * max_length ** 2); cosines:",
        '(FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN); dot: how numpy\'s einsum adds ("plain",',
        '"fused" or "lanes"); threads: 0 for all cores, else at most that many (the result',
        "is the same). The GIL is released but for the callbacks. ValueError for a mesh it does not take",
        "(a triangle with a corner twice, an index out of range, a point not finite).",
    ]
