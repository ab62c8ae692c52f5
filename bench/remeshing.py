"""One isotropic remeshing iteration from the module's steps, the way a mesh
package chains them, and the quality figures users compare remeshers by.

For a target edge length L one iteration is:

1. `split_edges`: split edges longer than 4/3 L at their midpoints, each
   round followed by Delaunay flips round the new triangles; `spread_parts`
   labels the new points.
2. `collapse_edges`: collapse edges shorter than 4/5 L (the first round by
   length, later rounds in a seeded random order).
3. `flip_edges`: flip towards valence 6 (4 on borders).
4. `relax_points`: tangential relaxation, which undoes moves that turn or
   fold triangles.
5. Project every point back onto the input surface with a `Tree` (as CGAL
   does); `undo_turned` puts back the projections that turn or fold a
   triangle.
6. Drop the points no face uses any more (the collapse keeps every row).

The constants, chosen by measuring on the meshes of bench_remesh.py:

- FLAT_TRIANGLE = 1e-3: a triangle is too flat when twice its area is at
  most FLAT_TRIANGLE times its longest squared edge. On a UV sphere the
  triangles round the poles are far thinner than the rest: 0.01 or more
  refuses every collapse there and leaves the 800-valent poles; 1e-3 lets
  them go.
- FACING = 0.2: a move may turn a face by up to about 78 degrees.
- FOLD_GUARD = 0.0 and FOLD_COSINE = -0.5: face pairs folding past 90 degrees
  are counted (a step may not add any), and past 120 degrees refused
  outright (no `tolerated` callback).
- LINE_TURN = 0.9: a point on a feature line slides along it only where the
  line bends by less than about 25 degrees.
- FLIP_FLAT = 0.2: a flip may sharpen the angle between its two faces by at
  most that much in cosine; FLIP_STOP = 0.0 runs flip rounds until none
  flips (flips take tens to hundreds of rounds on large meshes, since a
  candidate that loses a face to a higher priority waits a round).
- RELAX_WEIGHT = 0.5: half of each relaxation step.
- `dot` = "lanes", NumPy 1.24's einsum order on amd64.
"""
from __future__ import annotations

import dataclasses
import time

import numpy as np

import quorel_native as qn

FOLD_GUARD = 0.0
FACING = 0.2
FOLD_COSINE = -0.5
LINE_TURN = 0.9
FLAT_TRIANGLE = 1e-3
FLIP_FLAT = 0.2
FLIP_STOP = 0.0
RELAX_WEIGHT = 0.5
DOT = "lanes"
SPLIT_ROUNDS = 10
SPLIT_FLIPS = 3
COLLAPSE_ROUNDS = 20
COLLAPSE_PASSES = 2
FLIP_ROUNDS = 200


def no_check():
    return None


@dataclasses.dataclass
class Mesh:
    points: np.ndarray
    faces: np.ndarray
    pairs: np.ndarray  # (k, 2) int64 feature edges
    parts: np.ndarray  # (n,) int64 labels


def adjacent_face_pairs(faces, n):
    """Every two faces that share an edge, (lower, higher) int64 rows."""
    ends = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys = np.minimum(ends[:, 0], ends[:, 1]) * n + np.maximum(ends[:, 0], ends[:, 1])
    order = qn.argsort_int64(keys)
    same = keys[order[1:]] == keys[order[:-1]]
    owner = order % len(faces)
    a, b = owner[:-1][same], owner[1:][same]
    return np.stack([np.minimum(a, b), np.maximum(a, b)], axis=1).astype(np.int64)


def compact(points, faces, pairs, parts):
    """Drops the points no face uses; renumbers faces and pairs."""
    used = np.zeros(len(points), bool)
    used[faces.ravel()] = True
    new_id = np.cumsum(used) - 1
    keep = used[pairs].all(axis=1) if len(pairs) else np.zeros(0, bool)
    return Mesh(points[used], new_id[faces].astype(np.int64), new_id[pairs[keep]].astype(np.int64), parts[used])


def iteration(mesh: Mesh, tree: qn.Tree, length: float, threads: int, seed: int = 0, timings=None) -> Mesh:
    """One remeshing iteration; `timings` (a dict) collects seconds per step."""
    rng = np.random.default_rng(seed)
    fixed = np.zeros(0, bool)
    lap = [time.perf_counter()]

    def mark(step):
        lap.append(time.perf_counter())
        if timings is not None:
            timings[step] = timings.get(step, 0.0) + lap[-1] - lap[-2]

    high, low = 4.0 / 3.0 * length, 4.0 / 5.0 * length
    points, faces, pairs, _ = qn.split_edges(
        mesh.points, mesh.faces, mesh.pairs, fixed, high, 2**30 - 1, SPLIT_ROUNDS, SPLIT_FLIPS,
        (FOLD_GUARD, FACING, FOLD_COSINE), (FLAT_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, no_check, None, threads)
    parts = qn.spread_parts(faces, mesh.parts, len(points))
    mark("split")
    points, faces, target, _ = qn.collapse_edges(
        points, faces, pairs, fixed, (low, high * high, FLAT_TRIANGLE * high * high),
        (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN), 0.0, COLLAPSE_ROUNDS, COLLAPSE_PASSES, DOT, no_check,
        lambda c: rng.permutation(c).astype(np.int64), None, threads)
    if len(pairs):
        pairs = target[pairs]
        pairs = np.unique(np.sort(pairs[pairs[:, 0] != pairs[:, 1]], axis=1), axis=0)
    mark("collapse")
    faces = qn.flip_edges(points, faces, pairs, None, FLIP_ROUNDS, (FOLD_GUARD, FACING, FOLD_COSINE),
                          (FLAT_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, no_check, None, threads)
    mark("flip")
    relaxed = qn.relax_points(points, faces, pairs, fixed, (FOLD_GUARD, FACING), FLAT_TRIANGLE, RELAX_WEIGHT,
                              DOT, threads)
    mark("relax")
    projected = tree.query(relaxed, threads)[0]
    mark("project")
    points = qn.undo_turned(relaxed, projected, faces, adjacent_face_pairs(faces, len(points)),
                            (FOLD_GUARD, FACING), FLAT_TRIANGLE, DOT, threads)
    mark("undo projection")
    out = compact(points, faces, pairs, parts)
    mark("compact")
    return out


# ---------------------------------------------------------------------------
# Quality figures

def edges_of(faces):
    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    return e


def quality(points, faces, length, input_tree, input_euler):
    """The figures of one mesh: edge-length share in [4/5 L, 4/3 L], minimum
    angle (degrees), share of valence-6 points, one-sided Hausdorff distance
    to the input over L, and whether it is a closed oriented manifold with the
    input's Euler characteristic."""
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

    min_angle = float(np.nanmin(np.minimum(np.minimum(angle(a, b, c), angle(b, c, a)), angle(c, a, b))))
    valence = np.bincount(np.concatenate([lo, hi]), minlength=n)
    used = valence > 0
    valence6 = float(np.mean(valence[used] == 6))
    dist2 = input_tree.query(points[used])[2]
    hausdorff = float(np.sqrt(dist2.max())) / length
    directed = np.unique(half[:, 0] * n + half[:, 1])
    oriented = len(directed) == len(half)  # no half-edge twice: consistent orientation
    closed = bool(np.all(counts == 2))
    euler = int(used.sum()) - len(unique_keys) + len(faces)
    return {
        "faces": len(faces),
        "in band": float(in_band),
        "min angle": min_angle,
        "valence 6": valence6,
        "hausdorff/L": hausdorff,
        "manifold": bool(closed and oriented and euler == input_euler),
    }


def euler_characteristic(points, faces):
    und = np.sort(edges_of(faces), axis=1)
    edges = len(np.unique(und[:, 0] * len(points) + und[:, 1]))
    return len(np.unique(faces)) - edges + len(faces)


def mean_edge(points, faces):
    e = edges_of(faces)
    return float(np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean())
