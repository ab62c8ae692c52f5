"""quorel_native.Tree: the class object, its errors, and its closest points
against a transcription of the walk and against VTK's cell locators."""
import gc
import importlib.util
import inspect
import math
import struct
import sys
import threading
import weakref

import numpy as np
import pytest

import quorel_native as qn
from helpers import bits, fma, sq, sub
from meshes import grid, shared_soup, uv_sphere

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray  # noqa: E402

INF = math.inf


# ---------------------------------------------------------------------------
# A transcription of the tree and the walk in Python floats, with an exact
# fused multiply-add. Used on meshes whose keys are distinct, where the tree
# is fixed up to the order inside its halves, which changes no answer.

class Arith:
    def __init__(self, fused):
        self.fused = fused

    def dot(self, u, v):
        if self.fused:
            return fma(u[2], v[2], fma(u[0], v[0], u[1] * v[1]))
        return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]

    def wedge(self, au, av, bu, bv):
        if self.fused:
            return fma(au, bv, -(bu * av))
        return au * bv - bu * av


def total_order(x):
    i = struct.unpack("<q", struct.pack("<d", x))[0]
    return i ^ ((i >> 63) & 0x7FFFFFFFFFFFFFFF)


def record(P0, P1, P2, ar):
    u, v = sub(P0, P2), sub(P1, P2)
    if ar.fused:
        x = fma(u[1], v[2], -(u[2] * v[1]))
        y = fma(u[2], v[0], -(u[0] * v[2]))
        z = fma(u[0], v[1], -(u[1] * v[0]))
        norm2 = fma(z, z, fma(x, x, y * y))
    else:
        x = u[1] * v[2] - u[2] * v[1]
        y = u[2] * v[0] - u[0] * v[2]
        z = u[0] * v[1] - u[1] * v[0]
        norm2 = (x * x + y * y) + z * z
    X = 0.0 if math.isnan(x) else abs(x)
    Y, Z = abs(y), abs(z)
    M = Y if Y > X else X
    a, b = (0, 1) if Z > M else ((0, 2) if Y > X else (1, 2))
    d = ar.wedge(P1[a] - P0[a], P1[b] - P0[b], P2[a] - P0[a], P2[b] - P0[b])
    if d == 0:
        return None
    return {"c": (P1, P2, P0), "n": (x, y, z), "N": norm2, "u": a, "v": b}


def build(points, faces, ar):
    recs = []
    for i, f in enumerate(faces):
        r = record(*(tuple(points[k]) for k in f), ar)
        if r is not None:
            r["face"] = i
            recs.append(r)
    nodes, order = [], []

    def box(rs):
        lo, hi = [INF] * 3, [-INF] * 3
        for r in rs:
            for c in r["c"]:
                for a in range(3):
                    lo[a], hi[a] = min(lo[a], c[a]), max(hi[a], c[a])
        return lo, hi

    def split(rs, first):
        lo, hi = box(rs)
        at = len(nodes)
        nodes.append(None)
        if len(rs) < 5:
            nodes[at] = (lo, hi, first, len(rs))
            order.extend(rs)
            return
        key = lambda r, a: (r["c"][0][a] + r["c"][1][a]) + r["c"][2][a]  # noqa: E731
        e = [max(key(r, a) for r in rs) - min(key(r, a) for r in rs) for a in range(3)]
        axis = 0 if total_order(e[0]) > total_order(e[1]) else 1
        axis = axis if total_order(e[axis]) > total_order(e[2]) else 2
        rs = sorted(rs, key=lambda r: total_order(key(r, axis)))
        m = len(rs) // 2
        split(rs[:m], first)
        nodes[at] = (lo, hi, len(nodes) - at, 0)
        split(rs[m:], first + m)

    split(recs, 0)
    lo, hi = nodes[0][0], nodes[0][1]
    dx, dy, dz = hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]
    return nodes, order, ((dx * dx + dy * dy) + dz * dz) * 1e-24


def on_segment(q, A, B, ar):
    e, w = sub(B, A), sub(q, A)
    t0 = ar.dot(w, e)
    if t0 == 0:
        X = A
    else:
        L = ar.dot(e, e)
        if abs(1e-5 * t0) > L:
            X = B if t0 > 0 else A
        else:
            t = t0 / L
            if t < 0:
                X = A
            elif t > 1:
                X = B
            elif ar.fused:
                X = tuple(fma(t, e[i], A[i]) for i in range(3))
            else:
                X = tuple(e[i] * t + A[i] for i in range(3))
    r = sub(X, q)
    return X, ar.dot(r, r)


def on_corner(q, P, A1, B1, A2, B2, ar):
    qp = sub(q, P)
    dP = ar.dot(qp, qp)
    X1, d1 = on_segment(q, A1, B1, ar)
    X2, d2 = on_segment(q, A2, B2, ar)
    best = (X1, d1)
    if dP < best[1]:
        best = (P, dP)
    if d2 < best[1]:
        best = (X2, d2)
    return best


def on_triangle(q, r, ar):
    c0, c1, c2 = r["c"]
    n, N = r["n"], r["N"]
    if N == 0:
        p = q
    else:
        s = ar.dot(sub(q, c0), n)
        p = tuple(q[i] - (s * n[i]) / N for i in range(3))
    u, v = r["u"], r["v"]
    au, av, bu, bv = c0[u] - c2[u], c0[v] - c2[v], c1[u] - c2[u], c1[v] - c2[v]
    ru, rv = p[u] - c2[u], p[v] - c2[v]
    det = ar.wedge(au, av, bu, bv)
    alpha = ar.wedge(ru, rv, bu, bv) / det
    beta = ar.wedge(au, av, ru, rv) / det
    gamma = 1.0 - (alpha + beta)
    if all(0.0 <= w <= 1.0 for w in (alpha, beta, gamma)):
        d = sub(p, q)
        return p, ar.dot(d, d)
    an, bn, gn = alpha < 0, beta < 0, gamma < 0
    if an and bn:
        return on_corner(q, c2, c0, c2, c2, c1, ar)
    if an and gn:
        return on_corner(q, c1, c1, c2, c0, c1, ar)
    if an:
        return on_segment(q, c1, c2, ar)
    if bn and gn:
        return on_corner(q, c0, c0, c2, c0, c1, ar)
    if bn:
        return on_segment(q, c0, c2, ar)
    if gn:
        return on_segment(q, c0, c1, ar)
    return (0.0, 0.0, 0.0), INF


def gap(lo, hi, q):
    return lo - q if lo > q else (q - hi if q > hi else 0.0)


def walk(q, tree, ar):
    nodes, recs, tol = tree
    B, X_, F, S, D, T, Pf = INF, (0.0, 0.0, 0.0), 4294967295, INF, INF, False, False

    def node_d2(j):
        lo, hi = nodes[j][0], nodes[j][1]
        d = [gap(lo[a], hi[a], q[a]) for a in range(3)]
        return sq(d)

    def tri_box(r):
        d = [gap(min(c[a] for c in r["c"]), max(c[a] for c in r["c"]), q[a]) for a in range(3)]
        return ar.dot(d, d)

    stack = [(0, node_d2(0))]
    beta = tol + INF
    while stack:
        j, dj = stack.pop()
        if not dj <= beta:
            continue
        lo, hi, first, count = nodes[j]
        if count > 0:
            for r in recs[first:first + count]:
                X, d = on_triangle(q, r, ar)
                f = r["face"]
                if d < B:
                    S, B, X_, F, D, T, Pf = min(S, B), d, X, f, tri_box(r), False, False
                elif d == B:
                    T = True
                    if any(not (a == b) for a, b in zip(X, X_)):
                        Pf = True
                    D = min(D, tri_box(r))
                    if f < F:
                        X_, F = X, f
                elif not math.isnan(d):
                    S = min(S, d)
        else:
            left, right = j + 1, j + first
            dl, dr = node_d2(left), node_d2(right)
            near, far = ((right, dr), (left, dl)) if dr < dl else ((left, dl), (right, dr))
            if far[1] <= beta:
                stack.append(far)
            if near[1] <= beta:
                stack.append(near)
        beta = B * 1.000000001 + tol
    flags = (4 if T else 0) | (2 if Pf else 0)
    if not D < min(S, beta) * 0.999999999999:
        flags |= 1
    return X_, F, B, flags


def reference(points, faces, queries, fused):
    ar = Arith(fused)
    tree = build(points, faces, ar)
    out = [walk(tuple(q), tree, ar) for q in queries]
    return (np.array([o[0] for o in out], dtype=np.float64).reshape(-1, 3), np.array([o[1] for o in out]),
            np.array([o[2] for o in out]), np.array([o[3] for o in out], dtype=np.uint8))


# ---------------------------------------------------------------------------
# Meshes

def sphere_queries(rng, n, spread=0.5):
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    return d * rng.uniform(1 - spread, 1 + spread, (n, 1))


# ---------------------------------------------------------------------------
# The class object

def test_class_object():
    # right after the flags, before the crossing functions
    assert qn.__all__[:5] == ["__version__", "UNSURE_DISTANCE", "UNSURE_POINT", "UNSURE_CELL", "Tree"]
    assert qn.__all__.index("Tree") < qn.__all__.index("crossing_tests")
    assert qn.Tree.__module__ == "quorel_native"
    assert qn.Tree.__name__ == "Tree" and qn.Tree.__qualname__ == "Tree"
    assert str(inspect.signature(qn.Tree)) == "(points, faces, threads=0, fused=False)"
    assert str(inspect.signature(qn.Tree.query)) == "(self, /, queries, threads=0)"
    assert qn.Tree.__text_signature__ == "(points, faces, threads=0, fused=False)"
    assert qn.Tree.triangles.__doc__ == "How many triangles it was given (those without an area are not searched)."
    assert qn.Tree.fused.__doc__ == "Whether it measures as a VTK built with fused multiply-adds."
    assert not qn.Tree.__doc__
    assert qn.UNSURE_DISTANCE | qn.UNSURE_POINT | qn.UNSURE_CELL == 7


def test_exec_adds_the_same_class_each_time():
    spec = importlib.util.find_spec("quorel_native")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.Tree is qn.Tree


def test_instances_are_closed():
    with pytest.raises(TypeError):
        type("Sub", (qn.Tree,), {})
    tree = qn.Tree(np.eye(3), np.array([[0, 1, 2]]))
    with pytest.raises(AttributeError):
        tree.fused = True
    with pytest.raises(AttributeError):
        tree.triangles = 5
    with pytest.raises(AttributeError):
        tree.other = 1
    assert not hasattr(tree, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(tree)


def test_instances_release_their_type():
    points, faces = np.eye(3), np.array([[0, 1, 2]])
    cls = qn.Tree
    gc.collect()
    before = sys.getrefcount(cls)
    trees = [cls(points, faces) for _ in range(50)]
    during = sys.getrefcount(cls)
    del trees
    gc.collect()
    after = sys.getrefcount(cls)
    assert (during - before, after - before) == (50, 0)


def test_properties():
    points, faces = np.eye(3), np.array([[0, 1, 2], [0, 0, 1], [1, 1, 1]])
    tree = qn.Tree(points, faces)
    assert tree.triangles == 3 and type(tree.triangles) is int
    assert tree.fused is False
    assert qn.Tree(points, faces, fused=True).fused is True
    assert qn.Tree(points=points, faces=faces, threads=2, fused=np.bool_(True)).fused is True


# ---------------------------------------------------------------------------
# Errors, in their order

P3 = np.eye(3)
F1 = np.array([[0, 1, 2]])
NAN_AT_0 = np.array([[np.nan, 0, 0], [1, 0, 0], [0, 1, 0]])


def _as_strided_faces(m):
    return np.lib.stride_tricks.as_strided(np.zeros(3, dtype=np.int64), shape=(m, 3), strides=(0, 8))


@pytest.mark.parametrize("args, kwargs, error, message, note", [
    ((), {}, TypeError, "missing 2 required positional arguments: 'points' and 'faces'", None),
    ((P3,), {}, TypeError, "missing 1 required positional argument: 'faces'", None),
    ((P3, F1, 0, False, 1), {}, TypeError, "takes from 2 to 4 positional arguments but 5 were given", None),
    ((P3, F1), {"bogus": 1}, TypeError, "got an unexpected keyword argument 'bogus'", None),
    ((P3.tolist(), F1), {}, TypeError, "'list' object is not an instance of 'ndarray'", "points"),
    ((P3.astype(np.float32), F1), {}, TypeError, "type mismatch", "points"),
    ((P3.ravel(), F1), {}, TypeError, "dimensionality mismatch", "points"),
    ((P3, F1.astype(np.int32)), {}, TypeError, "type mismatch", "faces"),
    ((P3, F1, -1), {}, OverflowError, "", "threads"),
    ((P3, F1, 2.5), {}, TypeError, "", "threads"),
    ((P3, F1, 0, 1), {}, TypeError, "'int' object is not an instance of 'bool'", "fused"),
    # argument extraction comes before every check of the values
    ((P3[:, :2], F1, -1), {}, OverflowError, "", "threads"),
    ((P3[:, :2], F1), {}, ValueError, "points and faces must be (n, 3)", None),
    ((P3, np.zeros((1, 4), np.int64)), {}, ValueError, "points and faces must be (n, 3)", None),
    ((P3[:, :2], np.zeros((0, 3), np.int64)), {}, ValueError, "points and faces must be (n, 3)", None),
    ((P3, np.zeros((0, 3), np.int64)), {}, ValueError, "no triangles", None),
    ((np.zeros((0, 3)), np.zeros((0, 3), np.int64)), {}, ValueError, "no triangles", None),
    ((np.zeros((0, 3)), _as_strided_faces(2**30)), {}, ValueError, "too many triangles", None),
    ((P3, np.array([[0, 1, -1]])), {}, ValueError, "face index out of range", None),
    ((P3, np.array([[0, 1, 3]])), {}, ValueError, "face index out of range", None),
    ((NAN_AT_0, F1), {}, ValueError, "a triangle has a corner that is not finite", None),
    ((NAN_AT_0, np.array([[0, -1, 2]])), {}, ValueError, "a triangle has a corner that is not finite", None),
    ((NAN_AT_0, np.array([[1, 2, 1], [1, 2, 5], [0, 1, 2]])), {}, ValueError, "face index out of range", None),
    ((np.array([[1, 0, 0], [0, 1, 0], [0, 0, np.inf]]), np.array([[0, 1, 1], [2, 0, 1]])), {}, ValueError,
     "a triangle has a corner that is not finite", None),
    ((P3, np.array([[0, 0, 1], [2, 2, 2]])), {}, ValueError, "no triangle has an area", None),
    ((np.array([[0, 0, 0], [1, 1, 1], [2, 2, 2.0]]), F1), {}, ValueError, "no triangle has an area", None),
])
def test_constructor_errors(args, kwargs, error, message, note):
    with pytest.raises(error) as info:
        qn.Tree(*args, **kwargs)
    assert message in str(info.value)
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_constructor_accepts_what_it_does_not_read():
    # A NaN in a point that no face names, and faces without an area
    # beside one that has one.
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [np.nan, 0, 0]])
    tree = qn.Tree(points, np.array([[0, 0, 1], [0, 1, 2], [1, 1, 1]]))
    assert tree.triangles == 3
    X, F, D, flags = tree.query(np.array([[0.2, 0.2, 1.0]]))
    assert F.tolist() == [1] and D.tolist() == [1.0]


@pytest.mark.parametrize("queries, error, message, note", [
    ([[0.0, 0.0, 0.0]], TypeError, "'list' object is not an instance of 'ndarray'", "queries"),
    (np.zeros((2, 3), np.float32), TypeError, "type mismatch", "queries"),
    (np.zeros(3), TypeError, "dimensionality mismatch", "queries"),
    (np.zeros((2, 2)), ValueError, "queries must be (n, 3)", None),
    (np.array([[0.0, 0.0, 0.0], [0.0, np.inf, 0.0]]), ValueError, "a query point is not finite", None),
    (np.array([[np.nan, 0.0, 0.0]]), ValueError, "a query point is not finite", None),
])
def test_query_errors(queries, error, message, note):
    tree = qn.Tree(P3, F1)
    with pytest.raises(error) as info:
        tree.query(queries)
    assert message in str(info.value)
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_query_argument_errors():
    tree = qn.Tree(P3, F1)
    with pytest.raises(OverflowError) as info:
        tree.query(np.zeros((1, 3)), threads=-1)
    assert info.value.__notes__ == ["while processing 'threads'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'queries'"):
        tree.query()
    with pytest.raises(TypeError):
        tree.query(np.zeros((1, 3)), 0, 1)
    # the shape is checked after every argument is extracted
    with pytest.raises(OverflowError):
        tree.query(np.zeros((1, 2)), threads=-1)


def test_empty_query():
    X, F, D, flags = qn.Tree(P3, F1).query(np.zeros((0, 3)))
    assert (X.shape, F.shape, D.shape, flags.shape) == ((0, 3), (0,), (0,), (0,))
    assert (X.dtype, F.dtype, D.dtype, flags.dtype) == (np.float64, np.int64, np.float64, np.uint8)


# ---------------------------------------------------------------------------
# The walk's cases

T0 = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]])
Z = -5 * (1 + 5e-15)
TIE_BOXES = np.array([[-1, -1, 5], [2, -1, 5], [-1, 2, 5], [-1, 7, -3], [7, 1, -3], [3, 4, 6],
                      [-1, -1, Z], [2, -1, Z], [-1, 2, Z]])


@pytest.mark.parametrize("points, faces, q, point, face, dist2, flags", [
    # inside the chart: the projection
    (T0, [[0, 1, 2]], (0.25, 0.25, 1.0), (0.25, 0.25, 0.0), 0, 1.0, 0),
    # the corner rule of the face's corner 0
    (T0, [[0, 1, 2]], (-1.0, -1.0, 0.0), (0.0, 0.0, 0.0), 0, 2.0, 0),
    # on the triangle: its box holds q
    (T0, [[0, 1, 2]], (0.25, 0.25, 0.0), (0.25, 0.25, 0.0), 0, 0.0, 0),
    # two faces sharing the closest corner: a tie at one point, lower face
    (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [-1, 0, 0], [0, -1, 0.0]]), [[0, 3, 4], [0, 1, 2]],
     (0.0, 0.0, 1.0), (0.0, 0.0, 0.0), 0, 1.0, qn.UNSURE_CELL),
    # the same distance at two points
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1], [1, 0, -1], [0, 1, -1.0]]), [[0, 1, 2], [3, 4, 5]],
     (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 0, 1.0, qn.UNSURE_POINT | qn.UNSURE_CELL),
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1], [1, 0, -1], [0, 1, -1.0]]), [[3, 4, 5], [0, 1, 2]],
     (0.25, 0.25, 0.0), (0.25, 0.25, -1.0), 0, 1.0, qn.UNSURE_POINT | qn.UNSURE_CELL),
    # a second face barely farther: the distance is not sure
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1 - 5e-14], [1, 0, -1 - 5e-14], [0, 1, -1 - 5e-14]]),
     [[0, 1, 2], [3, 4, 5]], (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 0, 1.0, qn.UNSURE_DISTANCE),
    # ... also when that face is met first and then beaten
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1 - 5e-14], [1, 0, -1 - 5e-14], [0, 1, -1 - 5e-14]]),
     [[3, 4, 5], [0, 1, 2]], (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 1, 1.0, qn.UNSURE_DISTANCE),
    # ... but not beyond the margin (squared distances 1 and about 1 + 3e-12)
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1 - 1.5e-12], [1, 0, -1 - 1.5e-12], [0, 1, -1 - 1.5e-12]]),
     [[3, 4, 5], [0, 1, 2]], (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 1, 1.0, 0),
    (np.array([[0, 0, 1], [1, 0, 1], [0, 1, 1], [0, 0, -1.005], [1, 0, -1.005], [0, 1, -1.005]]),
     [[0, 1, 2], [3, 4, 5]], (0.25, 0.25, 0.0), (0.25, 0.25, 1.0), 0, 1.0, 0),
    # a tie takes the nearer of the tied faces' boxes: face 1's box is at 1,
    # face 0's at 25, and face 2 lies barely beyond both
    (TIE_BOXES, [[0, 1, 2], [3, 4, 5], [6, 7, 8]], (0.0, 0.0, 0.0), (0.0, 0.0, 5.0), 0, 25.0,
     qn.UNSURE_POINT | qn.UNSURE_CELL),
])
def test_walk_cases(points, faces, q, point, face, dist2, flags):
    X, F, D, fl = qn.Tree(np.asarray(points, float), np.asarray(faces, np.int64)).query(np.array([q]))
    assert X[0].tolist() == list(point) and F.tolist() == [face] and D.tolist() == [dist2]
    assert fl.tolist() == [flags]


@pytest.mark.parametrize("size, empty_rows", [
    ((6, 8), np.arange(5)),
    # many pieces of faces, the faces without an area spread over them
    ((130, 200), np.array([0, 1, 2, 7000, 16383, 16384, 16385, 30000, 40001, 50000])),
])
def test_face_ids_are_rows_of_faces(size, empty_rows):
    # faces without an area take no record but keep their rows' numbers
    points, kept = uv_sphere(*size)
    rows = np.setdiff1d(np.arange(len(kept) + len(empty_rows)), empty_rows)
    faces = np.zeros((len(kept) + len(empty_rows), 3), np.int64)
    faces[rows] = kept
    rng = np.random.default_rng(3)
    # every face is the answer to a query just off its centre
    queries = np.vstack([sphere_queries(rng, 300), points[kept].mean(axis=1) * 1.001])
    X, F, D, fl = qn.Tree(points, faces).query(queries)
    X2, F2, D2, fl2 = qn.Tree(points, kept).query(queries)
    assert np.array_equal(F, rows[F2]) and np.array_equal(bits(D), bits(D2))
    assert np.array_equal(bits(X), bits(X2)) and np.array_equal(fl, fl2)
    assert np.array_equal(np.unique(F2), np.arange(len(kept)))


def test_first_failing_face_is_reported():
    # the faces are checked in pieces, the first failure in face order wins,
    # and it comes before a pool that cannot be made
    points, faces = uv_sphere(130, 200)
    points = np.vstack([points, [[np.nan, 0, 0]]])
    late, early = faces.copy(), faces.copy()
    late[45000, 1] = -1
    early[45000, 1] = -1
    early[20000, 2] = len(points) - 1
    for threads in (0, 1, 2 ** 63):
        with pytest.raises(ValueError, match="face index out of range"):
            qn.Tree(points, late, threads=threads)
        with pytest.raises(ValueError, match="a triangle has a corner that is not finite"):
            qn.Tree(points, early, threads=threads)
    with pytest.raises(RuntimeError):
        qn.Tree(points, faces, threads=2 ** 63)


# ---------------------------------------------------------------------------
# Against the transcription

@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("mesh", ["soup", "sphere"])
def test_matches_transcription(mesh, fused):
    rng = np.random.default_rng(11 if mesh == "soup" else 12)
    if mesh == "soup":
        points, faces = shared_soup(rng, 70)
        # queries at shared corners and along shared edges make ties
        corners = points[faces[:, 0]]
        queries = np.vstack([rng.uniform(-1.3, 1.3, (120, 3)), corners[:20] + rng.normal(size=(20, 3)) * 0.05,
                             corners[20:30]])
    else:
        points, faces = uv_sphere(6, 10)
        points = points + rng.normal(size=points.shape) * 1e-3  # distinct keys
        queries = np.vstack([sphere_queries(rng, 120), points[:10] * 1.1, rng.uniform(-0.2, 0.2, (10, 3))])
    got = qn.Tree(points, faces, fused=fused).query(queries)
    want = reference(points, faces, queries, fused)
    assert np.array_equal(bits(got[0]), bits(want[0]))
    assert np.array_equal(got[1], want[1])
    assert np.array_equal(bits(got[2]), bits(want[2]))
    assert np.array_equal(got[3], want[3])
    assert got[3].any() and (got[3] == 0).any()


def test_fused_differs_from_plain_somewhere():
    # The two arithmetics are distinct orders: on slivers they part in the
    # last bits (each side is pinned to its own transcription above).
    rng = np.random.default_rng(5)
    points, faces = shared_soup(rng, 200)
    queries = rng.uniform(-1.2, 1.2, (2000, 3))
    plain = qn.Tree(points, faces).query(queries)
    fused = qn.Tree(points, faces, fused=True).query(queries)
    assert not np.array_equal(bits(plain[0]), bits(fused[0]))


def ill_shaped(rng, n):
    """n triangles of edge about 0.3 in the unit cube, each a sliver (third
    corner off the first edge's interior by 1e-12 to 1 of its length), a
    needle (one edge 1e-12 to 1 of the others) or nearly collinear (third
    corner past the first edge's end), with queries near their corners,
    edges and planes and across the cube; with them a soup that shares its
    corners."""
    A = rng.uniform(-1, 1, (n, 3))
    d1, d2 = rng.normal(size=(n, 3)) * 0.3, rng.normal(size=(n, 3)) * 0.3
    thin = 10.0 ** rng.uniform(-12, 0, (n, 1))
    kind = rng.integers(0, 3, (n, 1))
    along = np.where(kind == 0, rng.uniform(0, 1, (n, 1)), np.where(kind == 1, 0.0, rng.uniform(1, 3, (n, 1))))
    B = A + d1 * np.where(kind == 1, thin, 1.0)
    C = A + d1 * along + d2 * np.where(kind == 1, 1.0, thin)
    # and a soup sharing its corners, for ties at corners and edges
    shared, shared_faces = shared_soup(rng, n)
    points = np.vstack([A, B, C, shared])
    faces = np.vstack([np.arange(3 * n).reshape(3, n).T, shared_faces + 3 * n])
    t = rng.uniform(0, 1, (n, 1))
    queries = np.vstack([rng.uniform(-1.3, 1.3, (n, 3)), A + rng.normal(size=(n, 3)) * 1e-3,
                         B * t + C * (1 - t) + rng.normal(size=(n, 3)) * 1e-6, (A + B + C) / 3,
                         shared + rng.normal(size=shared.shape) * 0.05])
    return points, faces, queries


@pytest.mark.parametrize("scale, offset", [(1.0, 0.0), (1e-100, 0.0), (1e100, 0.0), (1.0, 1e3), (1e-3, 1e2),
                                           (1e-40, 0.0), (1e40, 0.0)])
@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.filterwarnings("ignore:overflow:RuntimeWarning", "ignore:invalid value:RuntimeWarning")
def test_ill_shaped_triangles_match_transcription(scale, offset, fused):
    # The walk passes over records whose box or plane is certainly beyond
    # the bound; the transcription examines every record. Slivers, needles
    # and nearly collinear corners, tiny and huge coordinates, and a mesh
    # far from the origin must change no answer and no flag.
    rng = np.random.default_rng(21)
    points, faces, queries = ill_shaped(rng, 60)
    points, queries = points * scale + offset, queries * scale + offset
    got = qn.Tree(points, faces, fused=fused).query(queries)
    want = reference(points, faces, queries, fused)
    for g, w in zip(got, want):
        assert np.array_equal(bits(g) if g.dtype == np.float64 else g, bits(w) if w.dtype == np.float64 else w)


def tilted_grid(rng, offset, scale, n=6):
    """A jittered grid of well-shaped triangles in a tilted plane through
    `offset`, its unit normal, and queries on its shared edges, at its
    corners and centres, and lifted off the plane by 1 to 4096 units in
    the last place of the offset: far from the origin the records' rounding
    is largest beside the distances they are compared with."""
    normal = rng.normal(size=3)
    normal /= np.linalg.norm(normal)
    a = np.cross(normal, rng.normal(size=3))
    a /= np.linalg.norm(a)
    b = np.cross(normal, a)
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    uv = np.stack([i.ravel(), j.ravel()], 1) + rng.uniform(-0.2, 0.2, (n * n, 2))
    points = offset + scale * (uv[:, :1] * a + uv[:, 1:] * b) / n
    p = (np.arange(n - 1)[:, None] * n + np.arange(n - 1)).ravel()
    faces = np.vstack([np.stack([p, p + n, p + 1], 1), np.stack([p + 1, p + n, p + n + 1], 1)])
    t = rng.uniform(0, 1, (len(faces), 1))
    on_edge = points[faces[:, 0]] * t + points[faces[:, 1]] * (1 - t)
    ulp = np.spacing(np.abs(offset).max())
    lifted = [np.vstack([on_edge + normal * k * ulp * rng.choice([-1, 1], (len(faces), 1)), points + normal * k * ulp])
              for k in (1, 2, 4, 16, 256, 4096)]
    return points, faces, np.vstack([on_edge, points, points[faces].mean(1)] + lifted)


@pytest.mark.parametrize("offset, scale", [(1e6, 1.0), (1e2, 1e-3), (1e12, 1.0)])
@pytest.mark.parametrize("fused", [False, True])
def test_records_passed_over_far_from_the_origin(offset, scale, fused):
    # Queries on shared edges and a few units in the last place off the
    # plane, far from the origin: a record passed over without its rounding
    # margin changes faces, points and flags here.
    rng = np.random.default_rng(5)
    for _ in range(2):
        points, faces, queries = tilted_grid(rng, np.array([offset, -0.7 * offset, 0.3 * offset]), scale)
        got = qn.Tree(points, faces, fused=fused).query(queries)
        want = reference(points, faces, queries, fused)
        for g, w in zip(got, want):
            assert np.array_equal(bits(g) if g.dtype == np.float64 else g, bits(w) if w.dtype == np.float64 else w)


def test_records_near_the_best_set_the_flags():
    # q is at squared distance 1 above face 0, whose leaf the walk takes
    # first; face 1, in the other leaf, lies above q at squared distance
    # 1 + e. Within 1e-12 of the best it is the S that sets UNSURE_DISTANCE;
    # further away, past the bound B * 1.000000001 + tolerance and past the
    # margin the walk allows itself when it passes over records, it must
    # change nothing. (Faces 2 to 7, parallel and further away, make the
    # two leaves.)
    q = np.array([[0.0, 0.0, 1.0]])
    flags = {}
    for e in [0.0, 1e-13, 5e-13, 9e-13, 1.1e-12, 2e-12, 1e-9, 1.0000001e-9, 2e-9, 3.8e-6, 3.9e-6, 1e-3]:
        h = 1.0 + math.sqrt(1.0 + e)
        levels = [0.0, h, -3.0, -4.0, -5.0, h + 3.0, h + 4.0, h + 5.0]
        points = np.array([[x, y, z] for z in levels for x, y in ((-1.0, -1.0), (3.0, -1.0), (-1.0, 3.0))])
        faces = np.arange(24).reshape(8, 3)
        for fused in (False, True):
            got = qn.Tree(points, faces, fused=fused).query(q)
            want = reference(points, faces, q, fused)
            assert got[1][0] == want[1][0] == 0 and bits(got[2]) == bits(want[2]), e
            assert got[3][0] == want[3][0], e
            flags[e, fused] = int(got[3][0])
    assert flags[5e-13, False] == qn.UNSURE_DISTANCE and flags[2e-12, False] == 0


# ---------------------------------------------------------------------------
# Against VTK

def polydata(points, faces):
    pts = vtk.vtkPoints()
    pts.SetData(numpy_to_vtk(np.ascontiguousarray(points, dtype=np.float64), deep=True))
    cells = vtk.vtkCellArray()
    cells.SetCells(len(faces), numpy_to_vtkIdTypeArray(np.hstack([np.full((len(faces), 1), 3), faces]).ravel()
                                                       .astype(np.int64), deep=True))
    data = vtk.vtkPolyData()
    data.SetPoints(pts)
    data.SetPolys(cells)
    return data


def vtk_closest(points, faces, queries, locator_class):
    locator = locator_class()
    locator.SetDataSet(polydata(points, faces))
    locator.BuildLocator()
    cp, cid, sid, d2 = [0.0, 0.0, 0.0], vtk.reference(0), vtk.reference(0), vtk.reference(0.0)
    X, F, D = np.empty((len(queries), 3)), np.empty(len(queries), np.int64), np.empty(len(queries))
    for i, q in enumerate(queries):
        locator.FindClosestPoint(q.tolist(), cp, cid, sid, d2)
        X[i], F[i], D[i] = cp, int(cid), float(d2)
    return X, F, D


def vtk_meshes():
    rng = np.random.default_rng(7)
    sphere = uv_sphere(20, 32)
    g = grid(10)
    grid_queries = np.vstack([np.hstack([rng.integers(-4, 25, (800, 2)) / 2.0, rng.integers(-4, 5, (800, 1)) / 2.0]),
                              rng.uniform(-2, 12, (800, 3))])
    s = shared_soup(rng, 400)
    # A corner with an edge of 1e-7 beside a long one: queries far along the
    # short edge take its far end (the short-segment rule).
    short = (np.array([[0, 0, 0], [-1, 0.001, 0], [1e-7, 0, 0]]), np.array([[0, 1, 2]]))
    short_queries = np.vstack([[[10 - 1e-7, -0.01, 0.0], [10 - 1e-7, -0.01, 0.5]],
                               rng.normal(size=(200, 3)) * 10])
    return [
        ("short edge", short, short_queries),
        ("sphere", sphere, sphere_queries(rng, 2500)),
        ("grid", g, grid_queries),
        ("soup", s, np.vstack([rng.uniform(-1.2, 1.2, (2000, 3)), s[0][:300] + rng.normal(size=(300, 3)) * 1e-3])),
    ]


@pytest.mark.parametrize("name, mesh, queries", vtk_meshes(), ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("locator", ["vtkStaticCellLocator", "vtkCellLocator"])
def test_matches_vtk(name, mesh, queries, locator):
    points, faces = mesh
    X, F, D, flags = qn.Tree(points, faces).query(queries)
    VX, VF, VD = vtk_closest(points, faces, queries, getattr(vtk, locator))
    assert np.array_equal(bits(D), bits(VD))
    sure = flags == 0
    assert sure.mean() > 0.5
    assert np.array_equal(bits(X[sure]), bits(VX[sure]))
    assert np.array_equal(F[sure], VF[sure])


# ---------------------------------------------------------------------------
# Threads

@pytest.fixture(scope="module")
def sphere_tree():
    points, faces = uv_sphere(60, 100)
    rng = np.random.default_rng(2)
    queries = np.vstack([sphere_queries(rng, 30000, 0.01), rng.uniform(-1, 1, (5000, 3))])
    return points, faces, queries


def same(a, b):
    return all(np.array_equal(bits(x) if x.dtype == np.float64 else x, bits(y) if y.dtype == np.float64 else y)
               for x, y in zip(a, b))


def test_answers_do_not_depend_on_threads(sphere_tree):
    points, faces, queries = sphere_tree
    base = qn.Tree(points, faces, threads=1).query(queries, threads=1)
    for threads in (0, 3, 8):
        tree = qn.Tree(points, faces, threads=threads)
        assert same(tree.query(queries, threads=threads), base)
    # a query in any layout answers as its contiguous copy
    tree = qn.Tree(points, faces)
    assert same(tree.query(np.asfortranarray(queries)), base)
    assert same(tree.query(np.repeat(queries, 2, axis=0)[::2]), base)
    # each query answers alone as it does among many (few queries run in
    # the order given, many in an order of their own)
    assert same(tree.query(queries[:1000]), [a[:1000] for a in base])
    assert same(tree.query(queries[::-1]), [a[::-1] for a in base])


def test_many_python_threads_query_one_tree(sphere_tree):
    points, faces, queries = sphere_tree
    tree = qn.Tree(points, faces)
    base = tree.query(queries)
    results, errors = {}, []

    def run(k):
        try:
            results[k] = tree.query(queries, threads=(0, 1, 3, 8)[k % 4])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    assert all(same(results[k], base) for k in range(8))
