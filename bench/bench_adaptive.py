"""adaptive_pick on a sphere, all cores against one thread (the reference
column is our own one-thread run, so the speed-up is the scaling), and
collapse_arithmetic beside the NumPy expressions it reproduces."""
import numpy as np

import quorel_native as qn
from benchlib import Job, sphere_with_faces


def _unit(x):
    s = np.linalg.norm(x, axis=1)
    return x / np.maximum(s, 1e-300)[:, None]


def _pick_input(faces_wanted, candidates, seed):
    points, faces = sphere_with_faces(faces_wanted)
    rng = np.random.default_rng(seed)
    lo = np.minimum(faces, np.roll(faces, -1, axis=1)).ravel()
    hi = np.maximum(faces, np.roll(faces, -1, axis=1)).ravel()
    edges = np.unique(np.stack([lo, hi], axis=1), axis=0)
    chosen = edges[rng.choice(len(edges), size=min(candidates, len(edges)), replace=False)]
    a, b = chosen[:, 0].copy(), chosen[:, 1].copy()
    middle = (points[a] + points[b]) / 2
    tri = points[faces]
    normals = _unit(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]))
    length = np.linalg.norm(points[edges[:, 0]] - points[edges[:, 1]], axis=1).mean()
    return dict(points=points, faces=faces, edges=edges, a=a, b=b, middle=middle,
                running=np.arange(len(a), dtype=np.int64), free=rng.random(len(points)) < 0.1,
                surface=points.copy(), normals=normals, degenerate=np.zeros(len(faces), bool),
                numbers=(3.0 * length, 0.05, 0.97), counts=(8, 3), repair=False, dot="lanes")


def _facing(centres, normals):
    return np.einsum("ij,ij->i", centres, normals) < 0


def jobs(size):
    faces, candidates, rows = (40_000, 6_000, 10**5) if size == "small" else (640_000, 100_000, 10**6)
    args = _pick_input(faces, candidates, 3)
    c = len(args["a"])
    rate = lambda seconds: f"{c / seconds / 1e6:6.2f} M candidates/s"  # noqa: E731
    label = f"{len(args['faces']) // 1000}k faces, {c // 1000}k candidates"
    out = [
        Job(f"adaptive_pick sphere {label}", lambda: qn.adaptive_pick(**args),
            "adaptive_pick threads=1", lambda: qn.adaptive_pick(**args, threads=1), note=rate),
        Job(f"adaptive_pick sphere {label}, guard", lambda: qn.adaptive_pick(**args, facing_away=_facing),
            "adaptive_pick threads=1", lambda: qn.adaptive_pick(**args, facing_away=_facing, threads=1),
            note=rate),
    ]
    rng = np.random.default_rng(4)
    x, y, z = (rng.standard_normal((rows, 3)) for _ in range(3))

    def numpy_side():
        return (np.einsum("ij,ij->i", x, y), (x * y).sum(axis=1), np.linalg.norm(x, axis=1), _unit(x),
                np.cross(x, y), np.stack([x, y, z], axis=1).mean(axis=1))

    out.append(Job(f"collapse_arithmetic n={rows:,}", lambda: qn.collapse_arithmetic(x, y, z, "lanes"),
                   "the NumPy expressions", numpy_side))
    return out
