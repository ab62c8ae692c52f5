"""The remeshing functions on one edge in 10^6 faces beside a sphere of as
many faces: the tables they build (edges, per-point neighbour and face
lists) must cost n log n in the half-edges whatever the valences, so the
fan may take no longer than a few times the sphere.

The fan: the faces (0, 1, k) for 10^6 points k on a circle round the edge
(0, 1), so the edge has 10^6 faces and its two ends 10^6 neighbours each.
The "reference" is the same call on the UV sphere; the speed-up column is
sphere time / fan time (1x: the fan costs what the sphere costs).
"""
import numpy as np

import quorel_native as qn
from benchlib import Job, sphere_with_faces

NO_PAIRS = np.zeros((0, 2), np.int64)
NO_FIXED = np.zeros(0, bool)


def fan(m):
    """Points 0 and 1 and m points on a circle round their edge; the faces (0, 1, k)."""
    t = np.linspace(0.0, 2.0 * np.pi, m, endpoint=False)
    points = np.vstack([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], np.c_[np.full(m, 0.5), 0.3 * np.cos(t), 0.3 * np.sin(t)]])
    faces = np.c_[np.zeros(m, np.int64), np.ones(m, np.int64), np.arange(2, m + 2)]
    return points, faces


def calls(threads):
    """(name, call(points, faces, length)) of each function whose tables the fan strains."""
    def collapse(p, f, length):
        rng = np.random.default_rng(0)
        return qn.collapse_edges(p, f, NO_PAIRS, NO_FIXED, (0.8 * length, (4.0 / 3.0 * length) ** 2, 1e-7),
                                 (0.0, 0.2, -0.5, 0.9), 0.0, 5, 2, "plain", lambda: None,
                                 lambda c: rng.permutation(c).astype(np.int64, copy=False), None, threads)

    def flip(p, f, length):
        return qn.flip_edges(p, f, NO_PAIRS, None, 5, (0.0, 0.2, -0.5), (0.1, 0.2), 0.0, "plain", lambda: None,
                             None, threads)

    def split(p, f, length):
        return qn.split_edges(p, f, NO_PAIRS, NO_FIXED, 4.0 / 3.0 * length, 2**30 - 1, 1, 3, (0.0, 0.2, -0.5),
                              (1e-3, 0.2), 0.0, "plain", lambda: None, None, threads)

    def relax(p, f, length):
        return qn.relax_points(p, f, NO_PAIRS, NO_FIXED, (0.0, 0.2), 1e-3, 0.5, "plain", threads)

    return (("collapse_edges", collapse), ("flip_edges", flip), ("split_edges", split), ("relax_points", relax))


def jobs(size):
    m = 40_000 if size == "small" else 1_000_000
    data = {}

    def setup():
        if not data:
            data["fan"] = fan(m)
            data["sphere"] = sphere_with_faces(m)
            p, f = data["sphere"]
            e = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
            data["length"] = float(np.linalg.norm(p[e[:, 0]] - p[e[:, 1]], axis=1).mean())

    out = []
    for name, call in calls(0):
        out.append(Job(f"{name} one edge in {m / 1e6:g}M faces, all cores",
                       lambda call=call: call(*data["fan"], data["length"]),
                       f"the same on a sphere of {m / 1e6:g}M",
                       lambda call=call: call(*data["sphere"], data["length"]),
                       note="target: about 1x or more (n log n whatever the valences)", setup=setup, repeat=3))
    return out
