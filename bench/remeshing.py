"""One isotropic remeshing iteration from the module's steps, the way a mesh
package chains them, and the quality figures users compare remeshers by.

For a target edge length L one iteration is:

1. `split_edges`: split edges longer than 4/3 L at their midpoints, each
   round followed by Delaunay flips round the new triangles; `spread_parts`
   labels the new points.
2. `collapse_edges`: collapse edges shorter than 4/5 L, in COLLAPSE_CALLS
   calls of COLLAPSE_ROUNDS rounds (the first round of a call shortest
   first, later rounds in a seeded random order).
3. `flip_edges`: flip towards valence 6 (4 on borders), the points numbered
   in a seeded random order for the call.
4. `relax_points`: tangential relaxation, which undoes moves that turn or
   fold triangles.
5. Project every point back onto the input surface with a `Tree` (as CGAL
   does); `undo_turned` puts back the projections that turn or fold a
   triangle.
6. Drop the points no face uses any more (the collapse keeps every row).

These are the steps of examples/remesh_iteration.py, the iteration users
copy, and the pair handling after the collapse, the face pairs of
`undo_turned` and the compaction are imported from it. The bench differs
from it where the 640k-face UV sphere, numbered ring by ring, needs it for
its quality figures (below): the collapse in COLLAPSE_CALLS short calls
instead of one call of 20 rounds, and the valence flips on a shuffled
numbering (FLIP_SHUFFLE). It also times every call, and fixes no points
(the sphere has no border, where the example fixes the border's points).
As in the example, the NumPy work that needs only the final faces (the keys
of the face pairs, the compaction's numbering) runs on threads of its own
while the relaxation and the projection run, and the faces are renumbered
in pieces on three threads. For the shuffled numbering the points move by
runs of blocks, each on a thread of its own while the next run's order is
drawn, and back by all runs at once.

The constants, chosen by measuring one iteration on the 640k-face UV sphere
of bench_remesh.py (15 logical CPUs; CGAL 5.5 for comparison: 5.0 s, faces
932,866, in band 0.54, min angle 11.3 degrees, valence 6 0.96):

- FLAT_TRIANGLE = 1e-3 (collapse, relaxation, undo): a triangle is too flat
  when twice its area is at most FLAT_TRIANGLE times its longest squared
  edge (for the collapse: times (4/3 L) squared). On a UV sphere the
  triangles round the poles are far thinner than the rest: 0.01 or more
  refuses every collapse there and leaves the 800-valent poles; 1e-3 lets
  them go (1e-4 gives the same mesh).
- FLIP_TRIANGLE = 0.1 (the flatness limit of the valence flips, `flats[0]`
  of flip_edges): the new edge's triangles must be at least a tenth as high
  as the new edge is long. With 1e-3 the valence flips make needles near
  the poles (min angle 0.15 degrees after the flips, 0.32 after the
  iteration, 21 triangles below 10 degrees); 0.05-0.2 keep the collapse's
  worst triangle (valence 6 share 0.832 down to 0.830); 0.3 costs valence
  (0.797). The Delaunay flips after a split keep FLAT_TRIANGLE. With the
  values here one iteration on the sphere ends at min angle 12.7 degrees.
- FACING = 0.2: a move may turn a face by up to about 78 degrees. The
  collapses on the sphere are limited by the reach test (no edge longer than
  4/3 L), not by FACING: -0.9 gives the same mesh.
- FOLD_GUARD = 0.0 and FOLD_COSINE = -0.5: face pairs folding past 90 degrees
  are counted (a step may not add any), and past 120 degrees refused
  outright (no `tolerated` callback).
- LINE_TURN = 0.9: a point on a feature line slides along it only where the
  line bends by less than about 25 degrees.
- COLLAPSE_CALLS = 6, COLLAPSE_ROUNDS = 5, COLLAPSE_PASSES = 2: only the
  first round of a call goes shortest first; later rounds take the seeded
  random order, which leaves clusters of points on the pole rings whose
  edges cannot go without an edge past 4/3 L (min angle 1.3 degrees after
  the collapse). One call of 20 rounds: 1.0 s, min angle 2.4 after the
  iteration; 10 calls of 3 rounds: 1.4 s, 10.1; 6 calls of 5 rounds: 1.36 s,
  11.1 degrees. 25 calls of one round stall: equal lengths tie, ties go by
  edge order, and only a few candidates of a ring win a round (968k faces
  left). Renumbering the points at random before each call breaks the ties
  but costs 3x the time (the tables lose their locality).
- FLIP_SHUFFLE with SHUFFLE_BLOCK = 8192: the valence flips run on the
  points shuffled within blocks of 8192 (seeded). Their priorities are the
  valence gain plus a tie-break growing with the edge index, and a
  candidate that loses a face to a higher priority waits for the next
  round; on a mesh numbered ring by ring the gains tie along each ring and
  only one flip per ring goes in a round: 200 rounds (5.1 s) give valence 6
  0.65, the end comes after 802 rounds (18.7 s, 0.916). Shuffled, the
  rounds end after 13-14 at valence 6 0.832: the flips start everywhere at
  once and meet in seams of valence-5/7 pairs that no flip with a gain
  removes. This is what stands between us and CGAL's 0.96, which flips in
  one sequential sweep. Shuffling all points instead of blocks gives the
  same figures but costs locality (one thread 7.2 s against 4.9 s); blocks
  of 1024 leave waves (50 rounds, 0.72); runs of 8 to 512 consecutive points
  kept together do worse (0.824 to 0.747), and further calls in a fresh
  order gain nothing (0.834 after ten). On the jittered sphere and the box
  the shuffle changes nothing. COLLAPSE_SHUFFLE (the same for the collapse
  calls) breaks length ties too, but costs 30% more collapse time for the
  same figures, so it is off.
- FLIP_ROUNDS = 50, FLIP_STOP = 0.0: the rounds end by themselves (13 on
  the sphere); FLIP_STOP 1e-3 ends them after 11 rounds at 0.26 on the
  unshuffled sphere, and in random order gains nothing worth its loss.
- FLIP_FLAT = 0.2: a flip may sharpen the angle between its two faces by at
  most that much in cosine.
- RELAX_WEIGHT = 0.5: half of each relaxation step. 1.0 doubles the long
  edges it makes (7,106 over 4/3 L against 3,197) and leaves a worse
  minimum angle (1.4 against 2.4 degrees with one collapse call); 0.8 is
  in between.
- SPLIT_ROUNDS = 10 and SPLIT_FLIPS = 3: the sphere needs one split round
  (no edge is over 4/3 L after it); three Delaunay rounds settle the new
  triangles.
- `dot` = "lanes", NumPy 1.24's einsum order on amd64.
"""
from __future__ import annotations

import dataclasses
import pathlib
import sys
import time

import numpy as np

import quorel_native as qn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
from remesh_iteration import (Beside, compact, face_pairs, followed, half_edge_keys, numbering,  # noqa: E402
                              renumber)

FOLD_GUARD = 0.0
FACING = 0.2
FOLD_COSINE = -0.5
LINE_TURN = 0.9
FLAT_TRIANGLE = 1e-3
FLIP_TRIANGLE = 0.1
FLIP_FLAT = 0.2
FLIP_STOP = 0.0
FLIP_ROUNDS = 50
FLIP_SHUFFLE = True
RELAX_WEIGHT = 0.5
DOT = "lanes"
SPLIT_ROUNDS = 10
SPLIT_FLIPS = 3
COLLAPSE_CALLS = 6
COLLAPSE_ROUNDS = 5
COLLAPSE_PASSES = 2
COLLAPSE_SHUFFLE = False
SHUFFLE_BLOCK = 8192
MOVE_RUNS = 4  # runs of blocks the shuffled points move by, a thread each
MOVE_ROWS = 65536  # rows of whole blocks a mover takes at a time (at most)
NO_FIXED = np.zeros(0, bool)


@dataclasses.dataclass
class Mesh:
    points: np.ndarray
    faces: np.ndarray
    pairs: np.ndarray  # (k, 2) int64 feature edges
    parts: np.ndarray  # (n,) int64 labels


class Clock:
    """Seconds per module function, in the Python callbacks, and in all."""

    def __init__(self):
        self.calls = {}
        self.callbacks = 0.0
        self.total = 0.0

    def call(self, name, fn, *args):
        t0 = time.perf_counter()
        try:
            return fn(*args)
        finally:
            self.calls[name] = self.calls.get(name, 0.0) + time.perf_counter() - t0

    def callback(self, fn):
        def timed(*args):
            t0 = time.perf_counter()
            try:
                return fn(*args)
            finally:
                self.callbacks += time.perf_counter() - t0
        return timed

    def between(self):
        """Seconds outside the module's functions (the glue in NumPy); the
        glue done beside them on a Beside thread only where the iteration
        waits for it."""
        return self.total - sum(self.calls.values())


def no_check():
    return None


def as_rows(values):
    """A C-contiguous (n, k) array as n items of k values (a view): np.put
    moves such rows several times faster than fancy indexing or np.take."""
    return values.view(np.dtype((np.void, values.itemsize * values.shape[1]))).ravel()


def moved(rows, order, first, last, block, held, local, back=False):
    """Rows first..last (whole blocks of `block`) in place to rows[order]
    (back=True: to where rows[order] took them from), as many rows of whole
    blocks at a time as `held` (for the rows) and `local` (their ids in the
    pass) take: a pass per block made each thread wait for the GIL so often
    that four of them together went no faster than one. The buffers are the
    caller's, made on its own thread: made and freed on glue threads, they
    stayed in those threads' heaps (8 MiB more at the peak on the UV sphere)."""
    step = block * max(1, len(held) // block)
    for start in range(first, last, step):
        stop = min(start + step, last)
        np.copyto(held[:stop - start], rows[start:stop])
        ids = np.subtract(order[start:stop], start, out=local[:stop - start])
        if back:
            np.put(rows[start:stop], ids, held[:stop - start], mode="clip")
        else:  # "clip": `out` unbuffered (the ids are in range)
            np.take(held, ids, out=rows[start:stop], mode="clip")


def movers_buffers(rows, spans, block):
    """The `held` and `local` buffers of `moved`, a row of each per span."""
    step = block * max(1, MOVE_ROWS // block)
    step = min(step, max((last - first for first, last in spans), default=0))
    return np.empty((len(spans), step), rows.dtype), np.empty((len(spans), step), np.int64)


def runs(n, block):
    """(first, last) of the MOVE_RUNS runs of whole blocks of `block` that
    the points move by."""
    step = block * -(-n // (MOVE_RUNS * block)) or block
    return [(first, min(n, first + step)) for first in range(0, n, step)]


def renumbered(rng, points, faces, pairs, block=8192, argsort=qn.argsort_int64, threads=0):
    """The mesh with its points shuffled within blocks of `block` points (in
    a seeded random order), and that order: each block's order is
    rng.permutation(len(block)) in the block's range of ids (one array per
    block: the same draws as rng.shuffle of the block's slice of one array,
    in two thirds of the time). The points (the iteration's own array) and
    `faces` are renumbered in place, so no second copy of the points is
    made: each run of blocks moves on a thread of its own while the next
    run's order is drawn, the faces once the whole order is known."""
    n = len(points)
    points = np.ascontiguousarray(points)
    rows = as_rows(points)
    order = np.empty(n, np.int64)
    spans = runs(n, block)
    held, local = movers_buffers(rows, spans, block)
    movers = []
    for k, (first, last) in enumerate(spans):
        for start in range(first, last, block):
            stop = min(start + block, n)
            np.add(rng.permutation(stop - start), start, out=order[start:stop])
        movers.append(Beside(threads, moved, rows, order, first, last, block, held[k], local[k]))
    rank = argsort(order)  # the inverse of a permutation is its argsort
    renumber(rank, faces, threads)
    for mover in movers:
        mover.result()
    return points, faces, np.take(rank, pairs) if len(pairs) else pairs, order


def restored(order, points, faces, pairs, block=8192, threads=0):
    """The mesh of `renumbered` (with the same `block`) in its first numbering
    again, in place: the points by runs, each on a thread of its own, while
    the faces are renumbered."""
    rows = as_rows(points)
    spans = runs(len(points), block)
    held, local = movers_buffers(rows, spans, block)
    movers = [Beside(threads, moved, rows, order, first, last, block, held[k], local[k], True)
              for k, (first, last) in enumerate(spans)]
    renumber(order, faces, threads)
    for mover in movers:
        mover.result()
    return points, faces, np.take(order, pairs) if len(pairs) else pairs


def clock_argsort(clock):
    return lambda keys: clock.call("argsort_int64", qn.argsort_int64, keys)


def short_collapses(clock, points, faces, pairs, length, rng, threads):
    high, low = 4.0 / 3.0 * length, 4.0 / 5.0 * length
    check = clock.callback(no_check)
    permutation = clock.callback(lambda c: rng.permutation(c).astype(np.int64, copy=False))
    for _ in range(COLLAPSE_CALLS):
        order = None
        if COLLAPSE_SHUFFLE:
            points, faces, pairs, order = renumbered(rng, points, faces, pairs, SHUFFLE_BLOCK, clock_argsort(clock),
                                                     threads)
        points, faces, target, done = clock.call(
            "collapse_edges", qn.collapse_edges, points, faces, pairs, NO_FIXED,
            (low, high * high, FLAT_TRIANGLE * high * high), (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN), 0.0,
            COLLAPSE_ROUNDS, COLLAPSE_PASSES, DOT, check, permutation, None, threads)
        pairs = followed(pairs, target)
        del target  # not held through the next call
        if order is not None:
            points, faces, pairs = restored(order, points, faces, pairs, SHUFFLE_BLOCK, threads)
        if done < COLLAPSE_ROUNDS:
            break
    return points, faces, pairs


def valence_flips(clock, points, faces, pairs, threads):
    check = clock.callback(no_check)
    return clock.call("flip_edges", qn.flip_edges, points, faces, pairs, None, FLIP_ROUNDS,
                      (FOLD_GUARD, FACING, FOLD_COSINE), (FLIP_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, check, None,
                      threads)


def iteration(mesh: Mesh, tree: qn.Tree, length: float, threads: int, seed: int = 0, clock=None,
              watch=None) -> Mesh:
    """One remeshing iteration. `clock` (a Clock) collects seconds per module
    function, in callbacks and in all; `watch(step, points, faces)`, when
    given, sees the mesh after each step (its time not counted)."""
    clock = clock if clock is not None else Clock()
    rng = np.random.default_rng(seed)
    check = clock.callback(no_check)
    spent = [0.0]
    t0 = time.perf_counter()

    def seen(step, points, faces):
        if watch is not None:
            w0 = time.perf_counter()
            watch(step, points, faces)
            spent[0] += time.perf_counter() - w0

    high = 4.0 / 3.0 * length
    points, faces, pairs, _ = clock.call(
        "split_edges", qn.split_edges, mesh.points, mesh.faces, mesh.pairs, NO_FIXED, high, 2**30 - 1,
        SPLIT_ROUNDS, SPLIT_FLIPS, (FOLD_GUARD, FACING, FOLD_COSINE), (FLAT_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT,
        check, None, threads)
    parts = clock.call("spread_parts", qn.spread_parts, faces, mesh.parts, len(points))
    seen("split", points, faces)
    points, faces, pairs = short_collapses(clock, points, faces, pairs, length, rng, threads)
    seen("collapse", points, faces)
    if FLIP_SHUFFLE:  # the collapse's arrays are shuffled in place for the flips
        points, faces, shuffled_pairs, order = renumbered(rng, points, faces, pairs, SHUFFLE_BLOCK,
                                                          clock_argsort(clock), threads)
        faces = valence_flips(clock, points, faces, shuffled_pairs, threads)
        # The flips move no point: their points go back to the first order in place.
        points, faces, _ = restored(order, points, faces, pairs[:0], SHUFFLE_BLOCK, threads)
        del shuffled_pairs, order
    else:
        faces = valence_flips(clock, points, faces, pairs, threads)
    seen("flip", points, faces)
    n = len(points)
    # As in the example, the NumPy work of the face pairs and the compaction's
    # numbering is done while the relaxation and the projection run, and the
    # argsort between the two.
    keys = Beside(threads, half_edge_keys, faces, n)
    numbered = Beside(threads, numbering, faces, n)
    relaxed = clock.call("relax_points", qn.relax_points, points, faces, pairs, NO_FIXED, (FOLD_GUARD, FACING),
                         FLAT_TRIANGLE, RELAX_WEIGHT, DOT, threads)
    del points  # the relaxed points replace them
    seen("relax", relaxed, faces)
    keys = keys.result()
    argsort = clock_argsort(clock)
    joined = Beside(threads, face_pairs, faces, n, keys=keys, order=argsort(keys[0]))
    del keys
    projected = clock.call("Tree.query", tree.query, relaxed, threads)[0]
    points = clock.call("undo_turned", qn.undo_turned, relaxed, projected, faces, joined.result(),
                        (FOLD_GUARD, FACING), FLAT_TRIANGLE, DOT, threads)
    del projected, joined  # not held through the compaction
    seen("project", points, faces)
    out = Mesh(*compact(points, faces, pairs, parts, numbered=numbered.result(), threads=threads))
    # Given back just after undo_turned, the relaxed points' pages took 3 ms
    # of the iteration; after the compaction they take no measurable time.
    del relaxed
    clock.total += time.perf_counter() - t0 - spent[0]
    return out


# ---------------------------------------------------------------------------
# Quality figures

def edges_of(faces):
    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    return e


def quality(points, faces, length, input_tree, input_euler, input_points):
    """The figures of one mesh: edge-length share in [4/5 L, 4/3 L], minimum
    angle (degrees) and the shares of triangles with an angle below 20 and
    below 30 degrees, share of valence-6 points, the one-sided Hausdorff distances
    over L from the mesh's points to the input (the module's `Tree` of the
    input) and from the input's points to the mesh (a `Tree` of the mesh),
    and whether it is a closed oriented manifold with the input's Euler
    characteristic."""
    half = edges_of(faces)
    n = len(points)
    und = np.sort(half, axis=1)
    keys = und[:, 0] * n + und[:, 1]
    unique_keys, counts = np.unique(keys, return_counts=True)
    lo, hi = unique_keys // n, unique_keys % n
    lengths = np.linalg.norm(points[lo] - points[hi], axis=1)
    in_band = np.mean((lengths >= 0.8 * length) & (lengths <= 4.0 / 3.0 * length))
    a, b, c = points[faces[:, 0]], points[faces[:, 1]], points[faces[:, 2]]

    def angle(p, q, r):
        u, v = q - p, r - p
        cos = np.einsum("ij,ij->i", u, v) / (np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1))
        return np.degrees(np.arccos(np.clip(cos, -1.0, 1.0)))

    smallest = np.minimum(np.minimum(angle(a, b, c), angle(b, c, a)), angle(c, a, b))
    valence = np.bincount(np.concatenate([lo, hi]), minlength=n)
    used = valence > 0
    valence6 = float(np.mean(valence[used] == 6))
    to_input = float(np.sqrt(input_tree.query(points[used])[2].max())) / length
    from_input = float(np.sqrt(qn.Tree(points, faces).query(input_points)[2].max())) / length
    directed = np.unique(half[:, 0] * n + half[:, 1])
    oriented = len(directed) == len(half)  # no half-edge twice: consistent orientation
    closed = bool(np.all(counts == 2))
    euler = int(used.sum()) - len(unique_keys) + len(faces)
    return {
        "faces": len(faces),
        "in band": float(in_band),
        "min angle": float(np.nanmin(smallest)),
        "below 20": float(np.mean(smallest < 20.0)),
        "below 30": float(np.mean(smallest < 30.0)),
        "valence 6": valence6,
        "to input/L": to_input,
        "from input/L": from_input,
        "manifold": bool(closed and oriented and euler == input_euler),
        "lengths": lengths / length,
    }


def euler_characteristic(points, faces):
    und = np.sort(edges_of(faces), axis=1)
    edges = len(np.unique(und[:, 0] * len(points) + und[:, 1]))
    return len(np.unique(faces)) - edges + len(faces)


def mean_edge(points, faces):
    e = edges_of(faces)
    return float(np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean())
