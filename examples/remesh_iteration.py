"""Isotropic remeshing of a UV sphere towards one edge length, chaining the
module's steps the way a mesh package does (bench/remeshing.py is the same
iteration, with the reasons for each constant).
"""
import numpy as np

import quorel_native as qn

# The package's constants.
FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN = 0.0, 0.2, -0.5, 0.9
FLAT_TRIANGLE, FLIP_TRIANGLE, FLIP_FLAT, FLIP_STOP, RELAX_WEIGHT = 1e-3, 0.1, 0.2, 0.0, 0.5
DOT = "lanes"  # how NumPy 1.24's einsum adds on amd64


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


def face_pairs(faces, n):
    """The faces on each edge, two by two: the pairs undo_turned checks for folds."""
    ends = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    keys = np.minimum(ends[:, 0], ends[:, 1]) * n + np.maximum(ends[:, 0], ends[:, 1])
    order = qn.argsort_int64(keys)
    same = keys[order[1:]] == keys[order[:-1]]
    owner = order % len(faces)
    a, b = owner[:-1][same], owner[1:][same]
    return np.stack([np.minimum(a, b), np.maximum(a, b)], axis=1)


def iteration(points, faces, pairs, parts, surface, length, rng):
    """One iteration: split, collapse, flip, relax, project back."""
    high, low = 4 / 3 * length, 4 / 5 * length
    no_fixed = np.zeros(0, bool)
    points, faces, pairs, _ = qn.split_edges(
        points, faces, pairs, no_fixed, high, 2**30 - 1, 10, 3,
        (FOLD_GUARD, FACING, FOLD_COSINE), (FLAT_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, lambda: None)
    parts = qn.spread_parts(faces, parts, len(points))  # labels for the new midpoints
    points, faces, target, _ = qn.collapse_edges(
        points, faces, pairs, no_fixed, (low, high**2, FLAT_TRIANGLE * high**2),
        (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN), 0.0, 20, 2, DOT, lambda: None,
        lambda c: rng.permutation(c).astype(np.int64))
    pairs = target[pairs]  # feature pairs follow their points; a collapsed one goes
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    faces = qn.flip_edges(points, faces, pairs, None, 50, (FOLD_GUARD, FACING, FOLD_COSINE),
                          (FLIP_TRIANGLE, FLIP_FLAT), FLIP_STOP, DOT, lambda: None)
    relaxed = qn.relax_points(points, faces, pairs, no_fixed, (FOLD_GUARD, FACING), FLAT_TRIANGLE,
                              RELAX_WEIGHT, DOT)
    projected = surface.query(relaxed)[0]  # back onto the input surface
    points = qn.undo_turned(relaxed, projected, faces, face_pairs(faces, len(points)),
                            (FOLD_GUARD, FACING), FLAT_TRIANGLE, DOT)
    # The collapse keeps every point row; drop the ones no face uses.
    used = np.zeros(len(points), bool)
    used[faces.ravel()] = True
    new_id = np.cumsum(used) - 1
    return points[used], new_id[faces], new_id[pairs], parts[used]


points, faces = uv_sphere(60, 120)
surface = qn.Tree(points, faces)
area = 4 * np.pi
length = np.sqrt(area / (len(faces) * np.sqrt(3) / 4))  # equilateral triangles of the mean area
pairs = np.zeros((0, 2), np.int64)  # no feature edges on a sphere
parts = (points[:, 2] > 0).astype(np.int64)  # two labelled halves
rng = np.random.default_rng(0)
for _ in range(3):
    points, faces, pairs, parts = iteration(points, faces, pairs, parts, surface, length, rng)

ends = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
edges, count = np.unique(ends, axis=0, return_counts=True)
lengths = np.linalg.norm(points[edges[:, 0]] - points[edges[:, 1]], axis=1)
valence = np.bincount(edges.ravel(), minlength=len(points))
assert np.all(count == 2) and len(points) - len(edges) + len(faces) == 2  # still a closed sphere
assert np.all(parts >= 0)  # every point labelled
print(f"{len(faces)} faces; edges within [4/5, 4/3] of the target: "
      f"{np.mean((lengths >= 0.8 * length) & (lengths <= 4 / 3 * length)):.0%}; "
      f"points of valence 6: {np.mean(valence == 6):.0%}")
