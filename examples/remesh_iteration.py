"""Isotropic remeshing towards one edge length L, chaining the module's steps
the way a mesh package does. `iteration` works on any triangle mesh and keeps
its border and its feature edges; run as a script, this remeshes a UV sphere.

bench/remeshing.py times the same steps on a UV sphere of 640k faces and takes
its pair handling, face pairs and compaction from here. It differs in two
places, both for that sphere, whose points are numbered ring by ring: it
collapses in six calls of five rounds instead of one call of 20, and it runs
the valence flips on the points shuffled within blocks (both for the quality
figures; its docstring gives the measurements). Its mesh has no border, so it
fixes no points.
"""
import os
import queue
import sys
import threading

import numpy as np

import quorel_native as qn

# The package's constants. The cosines and ratios have no unit; L is in the
# mesh's units, and `lengths` of collapse_edges mixes lengths and squares.
FOLD_GUARD = 0.0      # cosine: face pairs folded past 90 degrees are counted; no step may add any
FACING = 0.2          # cosine: a move may turn a face by up to about 78 degrees
FOLD_COSINE = -0.5    # cosine: a fold past 120 degrees is refused outright (no `tolerated`)
LINE_TURN = 0.9       # cosine: a feature point slides along its line where it bends by less than 25 degrees
FLAT_TRIANGLE = 1e-3  # ratio: too flat when twice the area is at most this times the longest edge squared
FLIP_TRIANGLE = 0.1   # ratio: the same for the valence flips (1e-3 lets them make needles)
FLIP_FLAT = 0.2       # cosine difference: a flip may sharpen the angle of its two faces by this much
FLIP_STOP = 0.0       # share of the faces: end the flips when a round flips fewer (0: when none)
RELAX_WEIGHT = 0.5    # share of each relaxation step taken (1.0 overshoots and makes long edges)
DOT = "lanes"         # how NumPy 1.24's einsum adds on amd64 (collapse_arithmetic tells yours)
NO_FIXED = np.zeros(0, bool)
RENUMBER_PIECES = 3   # threads sharing a renumbering of the faces (more gained nothing measurable)
IDLE_THREADS = 8      # glue threads kept waiting for work (Beside)


def half_edge_pairs(faces, n, argsort=qn.argsort_int64):
    """Every two half-edges on one edge, as ids part * m + face, part 0, 1, 2
    being the corners (0, 1), (1, 2), (2, 0): ordered by edge (lower end,
    higher end), equal edges by id; each two that follow each other on an
    edge give a pair (first ids (k,), second ids (k,)). `argsort` is the
    stable argsort of the int64 keys."""
    m = len(faces)
    a, b, c = faces[:, 0], faces[:, 1], faces[:, 2]
    keys = np.empty(3 * m, np.int64)
    higher = np.empty(m, np.int64)
    for part, (v, w) in enumerate(((a, b), (b, c), (c, a))):
        lower = np.minimum(v, w, out=keys[part * m:(part + 1) * m])
        lower *= n
        lower += np.maximum(v, w, out=higher)
    order = argsort(keys)
    ordered = np.take(keys, order)
    del keys  # the big temporaries go as soon as they are used
    at = np.flatnonzero(ordered[1:] == ordered[:-1])
    del ordered
    return np.take(order, at), np.take(order[1:], at)


def edge_faces(faces, n):
    """Every two faces on one edge: (edge ends (k, 2), first faces (k,), second faces (k,))."""
    m = len(faces)
    first, second = half_edge_pairs(faces, n)
    face, part = first % m, first // m
    ends = np.stack([faces[face, part], faces[face, (part + 1) % 3]], axis=1)
    return ends, face, second % m


def half_edge_keys(faces, n):
    """Each half-edge's key lower end * n + higher end, the half-edges
    numbered 3 * face + part, and the higher ends (both (3m,) int64)."""
    faces = faces.astype(np.int64, copy=False)  # the keys pass 2**31 long before the ids
    ends, nexts = faces.reshape(-1), np.take(faces, [1, 2, 0], axis=1).reshape(-1)
    keys = np.minimum(ends, nexts)
    keys *= n
    keys += np.maximum(ends, nexts, out=nexts)
    return keys, nexts


def face_pairs(faces, n, argsort=qn.argsort_int64, keys=None, order=None):
    """The faces on each edge, two by two, lower first: the pairs undo_turned checks for folds.

    The pairs are those half_edge_pairs gives. Where no edge has more than two
    faces, they come from the half-edges numbered 3 * face + part instead,
    which puts the same two half-edges side by side (and the lower face
    first); on a closed mesh every two neighbours in the order are a pair.
    `keys`: the pair half_edge_keys(faces, n) gives, and `order`: the
    argsort of its keys, where made already (this takes them over)."""
    keys, higher = half_edge_keys(faces, n) if keys is None else keys
    order = argsort(keys) if order is None else order
    # Into the spent higher ends, not fresh pages ("clip": out= unbuffered; the order is in range).
    ordered = np.take(keys, order, out=higher, mode="clip")
    del keys
    if len(ordered) % 2 == 0 and np.array_equal(ordered[0::2], ordered[1::2]) and \
            not np.any(ordered[1:-1:2] == ordered[2::2]):
        del ordered, higher
        return np.floor_divide(order, 3, out=order).reshape(-1, 2)  # the argsort's own array
    del higher
    at = np.flatnonzero(ordered[1:] == ordered[:-1])
    del ordered
    if np.any(at[1:] == at[:-1] + 1):  # an edge of three faces or more
        first, second = half_edge_pairs(faces, n, argsort)
        first %= len(faces)
        second %= len(faces)
        return np.stack([np.minimum(first, second), np.maximum(first, second)], axis=1)
    joined = np.empty((len(at), 2), np.int64)
    np.floor_divide(np.take(order, at), 3, out=joined[:, 0])
    np.floor_divide(np.take(order[1:], at), 3, out=joined[:, 1])
    return joined


def feature_pairs(points, faces, degrees):
    """The edges whose two faces meet at more than `degrees`, as (k, 2) point pairs."""
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    normal = np.cross(b - a, c - a)
    normal /= np.maximum(np.linalg.norm(normal, axis=1, keepdims=True), 1e-300)
    ends, first, second = edge_faces(faces, len(points))
    cosine = np.einsum("ij,ij->i", normal[first], normal[second])
    return np.sort(ends[cosine < np.cos(np.radians(degrees))], axis=1)


def border_points(faces, n):
    """(n,) bool: the points on an edge of one face."""
    ends = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    keys, count = np.unique(ends[:, 0] * n + ends[:, 1], return_counts=True)
    on_border = np.zeros(n, bool)
    on_border[keys[count == 1] // n] = on_border[keys[count == 1] % n] = True
    return on_border


def target_length(points, faces):
    """The edge of an equilateral triangle of the mean face area: about as many faces again."""
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]
    area = np.linalg.norm(np.cross(b - a, c - a), axis=1).sum() / 2
    return float(np.sqrt(area / len(faces) / (np.sqrt(3) / 4)))


def followed(pairs, target):
    """The feature pairs after a collapse: each follows its points to `target`;
    a collapsed one goes, two that became one edge stay once."""
    if len(pairs) == 0:
        return pairs
    n = len(target)
    pairs = np.take(target, pairs)
    pairs = np.sort(pairs[pairs[:, 0] != pairs[:, 1]], axis=1)
    keys = np.unique(pairs[:, 0] * n + pairs[:, 1])  # rows sorted and once, as np.unique(axis=0) gives them
    return np.stack([keys // n, keys % n], axis=1)


def renumber(new_id, faces, threads=1):
    """`faces` (the iteration's own int64 array) renumbered in place to
    new_id[faces], with no fresh pages for a new array: np.take reads each
    id before it writes its place, and mode="clip" (every id is in range)
    keeps it from buffering `out`. With threads other than 1 the rows go in
    up to RENUMBER_PIECES pieces at once, a thread each (the caller's among
    them): one thread's take reaches a fraction of the memory's speed."""
    pieces = np.array_split(faces, RENUMBER_PIECES if threads == 0 else max(1, min(threads, RENUMBER_PIECES)))
    others = [Beside(threads, np.take, new_id, piece, out=piece, mode="clip") for piece in pieces[1:]]
    np.take(new_id, pieces[0], out=pieces[0], mode="clip")
    for other in others:
        other.result()
    return faces


def numbering(faces, n):
    """What compact needs of the final faces: the points some face uses
    (ascending), each point's id among them, and the (n,) mask of those points."""
    used = np.zeros(n, bool)
    used[faces.ravel()] = True
    new_id = np.cumsum(used)
    new_id -= 1
    return np.flatnonzero(used), new_id, used


def compact(points, faces, pairs, *per_point, numbered=None, threads=0):
    """Drops the points no face uses (the collapse keeps every row) and
    renumbers faces (in place: the iteration's own int64 array) and pairs;
    `per_point` arrays lose the same rows. The rows move on a Beside thread
    while the faces are renumbered. `numbered`: numbering(faces, len(points))
    where it is made already."""
    kept, new_id, used = numbering(faces, len(points)) if numbered is None else numbered
    rows = Beside(threads, lambda: [np.take(values, kept, axis=0) for values in (points, *per_point)])
    pairs = np.take(new_id, pairs[used[pairs].all(axis=1)] if len(pairs) else pairs[:0])
    faces = renumber(new_id, faces, threads)
    points, *per_point = rows.result()
    return (points, faces, pairs, *per_point)


class Beside:
    """fn(*args, **kwargs) on a thread of its own while the caller goes on: NumPy and
    the module's calls release the GIL, so the two run at once. With
    threads=1 (the module's calls on one thread), or where no thread can
    start, it runs here and now. result() gives its value or raises its error
    (a caller that raises before asking lets the work run to its end, and its
    error goes with it). A thread that is done waits for the next Beside, up
    to IDLE_THREADS of them: starting a thread costs about a third of a
    millisecond, handing work to one that waits a tenth of that."""

    idle: list[queue.SimpleQueue] = []  # the inboxes of the threads that wait for work
    lock = threading.Lock()

    def __init__(self, threads, fn, *args, **kwargs):
        self.work, self.value, self.error = (fn, args, kwargs), None, None
        # While the interpreter finalizes, a waiting thread may never run again.
        self.done = threading.Event() if threads != 1 and not sys.is_finalizing() else None
        if self.done is not None and not self.handed_over():
            self.done = None
        if self.done is None:
            self.run()

    def handed_over(self):
        with Beside.lock:
            inbox = Beside.idle.pop() if Beside.idle else None
        if inbox is None:
            inbox = queue.SimpleQueue()
            try:
                threading.Thread(target=serve, args=(inbox,), name="remesh glue", daemon=True).start()
            except RuntimeError:  # no thread to be had
                return False
        inbox.put(self)
        return True

    def run(self):
        fn, args, kwargs = self.work
        self.work = None  # the arguments go with the call, not with this object
        try:
            self.value = fn(*args, **kwargs)
        except BaseException as error:  # raised in the caller's thread by result()
            self.error = error

    def result(self):
        if self.done is not None:
            self.done.wait()
        if self.error is not None:
            raise self.error
        return self.value


def serve(inbox):
    """A glue thread: runs the Besides put in its inbox, and waits for the
    next among the idle threads, or ends where IDLE_THREADS wait already."""
    while True:
        work = inbox.get()
        work.run()
        done = work.done
        del work  # its value is the caller's: not held here until the next one
        with Beside.lock:
            stay = len(Beside.idle) < IDLE_THREADS
            if stay:
                Beside.idle.append(inbox)
        done.set()
        if not stay:
            return


def forget_threads():
    """In a forked child: the parent's glue threads are not there, and its
    lock may have been held by one of them."""
    Beside.idle, Beside.lock = [], threading.Lock()


os.register_at_fork(after_in_child=forget_threads)


def iteration(points, faces, pairs, fixed, surface, length, rng, parts=None, threads=0):
    """One iteration: split, collapse, flip, relax, project back, compact.

    pairs: (k, 2) feature edges; fixed: (n,) bool, points that never move (the
    border); surface: a Tree of the input. Returns (points, faces, pairs,
    fixed, parts), `parts` None when given None."""
    high, low = 4 / 3 * length, 4 / 5 * length  # plain lengths
    # The steps take float64 points and int64 indices: a mesh read with
    # int32 faces, as many readers give them, is widened here, once.
    points, faces = np.asarray(points, np.float64), np.asarray(faces, np.int64)
    pairs = np.asarray(pairs, np.int64).reshape(-1, 2)
    n = len(points)
    points, faces, pairs, _ = qn.split_edges(
        points, faces, pairs, NO_FIXED, high, 2**30 - 1, 10, 3,
        (FOLD_GUARD, FACING, FOLD_COSINE), (FLAT_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, lambda: None, None, threads)
    # A split border edge's midpoint lies on the input border: it is fixed too.
    fixed = np.concatenate([fixed, border_points(faces, len(points))[n:]])
    if parts is not None:
        parts = qn.spread_parts(faces, parts, len(points))  # labels for the new midpoints
    points, faces, target, _ = qn.collapse_edges(
        points, faces, pairs, fixed, (low, high**2, FLAT_TRIANGLE * high**2),  # a length, then two squares
        (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN), 0.0, 20, 2, DOT, lambda: None,
        lambda c: rng.permutation(c).astype(np.int64, copy=False), None, threads)
    pairs = followed(pairs, target)
    faces = qn.flip_edges(points, faces, pairs, None, 50, (FOLD_GUARD, FACING, FOLD_COSINE),
                          (FLIP_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, lambda: None, None, threads)
    # The face pairs of undo_turned and the compaction's numbering need only
    # the final faces: their NumPy work is done while the relaxation and the
    # projection run, and the argsort between the two, on the module's threads.
    keys = Beside(threads, half_edge_keys, faces, len(points))
    numbered = Beside(threads, numbering, faces, len(points))
    relaxed = qn.relax_points(points, faces, pairs, fixed, (FOLD_GUARD, FACING), FLAT_TRIANGLE,
                              RELAX_WEIGHT, DOT, threads)
    keys = keys.result()
    joined = Beside(threads, face_pairs, faces, len(points), keys=keys, order=qn.argsort_int64(keys[0]))
    del keys
    projected = surface.query(relaxed, threads)[0]  # back onto the input surface
    projected[fixed] = relaxed[fixed]  # fixed points stay exactly where they are
    points = qn.undo_turned(relaxed, projected, faces, joined.result(), (FOLD_GUARD, FACING), FLAT_TRIANGLE,
                            DOT, threads)
    del joined
    if parts is None:
        points, faces, pairs, fixed = compact(points, faces, pairs, fixed, numbered=numbered.result(), threads=threads)
        return points, faces, pairs, fixed, None
    return compact(points, faces, pairs, fixed, parts, numbered=numbered.result(), threads=threads)


def uv_sphere(n_lat, n_lon):
    theta = np.linspace(0.0, np.pi, n_lat + 1)[1:-1]
    phi = np.linspace(0.0, 2.0 * np.pi, n_lon, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    ring = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], -1).reshape(-1, 3)
    points = np.vstack([[0.0, 0.0, 1.0], ring, [0.0, 0.0, -1.0]])
    idx = lambda i, j: 1 + i * n_lon + j % n_lon  # noqa: E731
    faces = [(0, idx(0, j), idx(0, j + 1)) for j in range(n_lon)]
    for i in range(n_lat - 2):
        for j in range(n_lon):
            a, b, c, d = idx(i, j), idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)
            faces += [(a, c, b), (b, c, d)]
    faces += [(len(points) - 1, idx(n_lat - 2, j + 1), idx(n_lat - 2, j)) for j in range(n_lon)]
    return points, np.array(faces, dtype=np.int64)


if __name__ == "__main__":
    points, faces = uv_sphere(60, 120)
    surface = qn.Tree(points, faces)
    length = target_length(points, faces)
    pairs = feature_pairs(points, faces, 30.0)  # none on a sphere
    fixed = border_points(faces, len(points))  # none on a closed mesh
    parts = (points[:, 2] > 0).astype(np.int64)  # two labelled halves
    rng = np.random.default_rng(0)
    for _ in range(3):
        points, faces, pairs, fixed, parts = iteration(points, faces, pairs, fixed, surface, length, rng, parts)

    ends = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    edges, count = np.unique(ends, axis=0, return_counts=True)
    lengths = np.linalg.norm(points[edges[:, 0]] - points[edges[:, 1]], axis=1)
    valence = np.bincount(edges.ravel(), minlength=len(points))
    assert np.all(count == 2) and len(points) - len(edges) + len(faces) == 2  # still a closed sphere
    assert parts is not None and np.all(parts >= 0)  # every point labelled
    print(f"{len(faces)} faces; edges within [4/5, 4/3] of the target: "
          f"{np.mean((lengths >= 0.8 * length) & (lengths <= 4 / 3 * length)):.0%}; "
          f"points of valence 6: {np.mean(valence == 6):.0%}")
