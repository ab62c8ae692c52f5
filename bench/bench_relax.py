"""relax_points against CGAL 5.5's tangential_relaxation (one iteration) on a
jittered sphere; undo_turned on the same sphere with a few thousand bad
moves; and the coincidence test of the undo step on points crafted so that their
fixed sort keys or hashes all collide, beside random points of the same
count, to show that the time stays linear.

CGAL runs in a small driver (bench/cgal_tangential_relaxation.cpp), compiled
on first use into bench/.cache/ and kept running with the mesh built, so each
timed call is one relaxation (plus putting the points back and a pipe round
trip). CGAL relaxes every point once, sequentially; it keeps no undo step.
"""

import numpy as np

import quorel_native as qn
import benchlib
from benchlib import Job, Seconds, sphere_with_faces

TARGET = 0.1  # our all-core time over CGAL's
COSINES, FLAT, WEIGHT = (-0.5, 0.0), 0.001, 0.5
NO_PAIRS = np.zeros((0, 2), np.int64)
NO_FIXED = np.zeros(0, bool)


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    return benchlib.cgal_driver("cgal_tangential_relaxation")


class CgalServer(benchlib.CgalServer):
    """One driver process holding one mesh."""

    def __init__(self, points, faces):
        super().__init__(driver(), points, faces)

    def run(self):
        return float(self.ask("run")[0])


# ---------------------------------------------------------------------------
# Points whose point_hash values all collide: for random x and y, the z word
# that takes the hash to one target, found by running the last step and the
# finish backwards (each is a bijection of 64-bit words).

M64 = (1 << 64) - 1
K = 0x9E3779B97F4A7C15


def _inverse(odd):
    return pow(odd, -1, 1 << 64)


def _rotl(h, r):
    return (h << np.uint64(r)) | (h >> np.uint64(64 - r))


def _step(h, w):
    return (_rotl(h, 5) ^ w) * np.uint64(K)


def _unfinish(h):
    h ^= h >> 33
    h = (h * _inverse(0xC4CEB9FE1A85EC53)) & M64
    h ^= h >> 33
    h = (h * _inverse(0xFF51AFD7ED558CCD)) & M64
    h ^= h >> 33
    return h


def colliding_points(n, rng, with_length, target=0x0123456789ABCDEF):
    """n points with one point_hash (with_length) or one point_key."""
    out = np.empty((0, 3))
    pre = np.uint64((_unfinish(target) * _inverse(K)) & M64)
    while len(out) < n:
        xy = rng.uniform(-1.0, 1.0, (n, 2))
        w = xy.view(np.uint64)
        with np.errstate(over="ignore"):
            h = _step(np.zeros(n, np.uint64), np.uint64(3)) if with_length else np.zeros(n, np.uint64)
            h = _step(_step(h, w[:, 0]), w[:, 1])
        z = (pre ^ _rotl(h, 5)).view(np.float64)
        keep = np.isfinite(z) & (z != 0)
        out = np.vstack([out, np.column_stack([xy[keep], z[keep]])])
    return out[:n]


def point_hashes(points, with_length):
    w = (np.asarray(points) + 0.0).view(np.uint64)
    with np.errstate(over="ignore"):
        h = np.zeros(len(points), np.uint64)
        for word in ([np.uint64(3)] if with_length else []) + [w[:, 0], w[:, 1], w[:, 2]]:
            h = _step(h, word)
        for shift, mul in [(33, 0xFF51AFD7ED558CCD), (33, 0xC4CEB9FE1A85EC53), (33, None)]:
            h ^= h >> np.uint64(shift)
            if mul:
                h *= np.uint64(mul)
    return h


def coincidence_input(after):
    """undo_turned arguments whose rounds test the n given points for
    coincidence: each is moved, lies in no triangle, and one of them is
    repeated; one small triangle, turned over, makes the rounds run."""
    after = np.vstack([after, after[:1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]]])
    before = after + 1.0
    before[-3:] = [[0, 0, 0], [1, 0, 0], [0, -1, 0]]
    faces = np.array([[len(after) - 3, len(after) - 2, len(after) - 1]], np.int64)
    return before, after, faces, np.zeros((0, 2), np.int64)


def jobs(size):
    driver()
    rng = np.random.default_rng(1)
    points, faces = sphere_with_faces(40_000 if size == "small" else 640_000)
    points = points + rng.normal(scale=0.0015 if size == "small" else 0.0004, size=points.shape)
    label = f"sphere {len(faces) / 1000:.0f}k"
    server = {}

    def setup():
        if "s" not in server:
            server["s"] = CgalServer(points, faces)

    out = []
    for threads, name in ((1, "1 thread"), (0, "all cores")):
        note = f"target: at most {TARGET}x CGAL's time (speed-up >= {1 / TARGET:.0f}x)" if threads == 0 else ""
        out.append(Job(
            f"relax_points {label} {name}",
            lambda threads=threads: qn.relax_points(points, faces, NO_PAIRS, NO_FIXED, COSINES, FLAT, WEIGHT,
                                                    "plain", threads),
            "CGAL tangential_relaxation", lambda: Seconds(server["s"].run()), note=note, setup=setup))

    bad = rng.choice(len(points), 3000, replace=False)
    after = points.copy()
    after[bad] += rng.normal(scale=0.05, size=(len(bad), 3))
    # The pairs of faces on each edge, as relax_points tests them.
    half = np.stack([faces, np.roll(faces, -1, axis=1)], -1).reshape(-1, 2)
    key = half.min(1) * len(points) + half.max(1)
    order = np.argsort(key, kind="stable")
    same = key[order][1:] == key[order][:-1]
    joined = np.stack([order[:-1][same] // 3, order[1:][same] // 3], 1)
    for threads, name in ((1, "1 thread"), (0, "all cores")):
        out.append(Job(
            f"undo_turned {label}, 3000 bad moves {name}",
            lambda threads=threads: qn.undo_turned(points, after, faces, joined, COSINES, FLAT, "plain", threads)))

    # Colliding sort keys put every point into the exact count; colliding
    # fixed hashes would make a map keyed by point_hash quadratic. The
    # reference column has random x and y with the same z values shuffled.
    for n in ((100_000, 200_000) if size == "small" else (250_000, 500_000, 1_000_000)):
        for with_length, what in ((False, "point_key"), (True, "point_hash")):
            colliding = colliding_points(n, rng, with_length)
            distinct = len(np.unique(point_hashes(colliding, with_length)))
            shuffled = np.column_stack([rng.uniform(-1.0, 1.0, (n, 2)), rng.permutation(colliding[:, 2])])
            crafted, plain = coincidence_input(colliding), coincidence_input(shuffled)
            out.append(Job(
                f"undo_turned coincidence, {n // 1000}k one {what}",
                lambda a=crafted: qn.undo_turned(*a, COSINES, FLAT, "plain"),
                f"{n // 1000}k random points", lambda a=plain: qn.undo_turned(*a, COSINES, FLAT, "plain"),
                note=f"{distinct} distinct {what} value(s); " + (
                    "every point in the exact count: time linear in n" if what == "point_key"
                    else "speed-up near 1: no slow-down")))
    return out
