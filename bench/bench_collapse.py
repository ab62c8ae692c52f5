"""collapse_edges against CGAL 5.5's Surface_mesh_simplification::edge_collapse.

Both collapse a UV sphere's short edges until none is shorter than 0.8 times
its mean edge length: ours round after round to its stop (stop_share 0, a
seeded `permutation`, no `tolerated`), CGAL's shortest edge first with an
edge-length cost, midpoint placement and an edge-length stop. CGAL runs in
a small driver (bench/cgal_edge_collapse.cpp), compiled on first use into
bench/.cache/ and kept running per mesh; each call collapses a fresh
copy, timed by the driver (not the copy, not the pipe). The notes give
faces removed per second for both, the share of our time in the first
round's tables (the later rounds build theirs only round what the round
before changed) and in the Python callbacks.
"""
import time

import numpy as np

import quorel_native as qn
import benchlib
from benchlib import Job, Seconds, sphere_with_faces

COSINES = (0.7, 0.2, 0.3, 0.9)  # (FOLD_GUARD, FACING, FOLD_COSINE, LINE_TURN)


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    return benchlib.cgal_driver("cgal_edge_collapse")


class CgalServer(benchlib.CgalServer):
    """One driver process holding one mesh."""

    def __init__(self, points, faces):
        super().__init__(driver(), points, faces)

    def run(self, length):
        removed, seconds = self.ask(f"run {length!r}")
        return int(removed), float(seconds)


class Ours:
    """One collapse_edges call to its stop, timing the callbacks as it goes."""

    def __init__(self, points, faces, length, threads):
        self.args = (points, faces, np.zeros((0, 2), np.int64), np.zeros(0, bool),
                     (length, (4.0 / 3.0 * length / 0.8) ** 2, 1e-4 * length * length), COSINES, 0.0, 1000, 3,
                     "plain")
        self.threads = threads
        self.removed = self.rounds = 0
        self.in_callbacks = 0.0

    def __call__(self):
        rng = np.random.default_rng(0)
        spent = [0.0]

        def check():
            pass

        def permutation(c):
            t0 = time.perf_counter()
            order = rng.permutation(c).astype(np.int64, copy=False)
            spent[0] += time.perf_counter() - t0
            return order

        out = qn.collapse_edges(*self.args, check, permutation, None, self.threads)
        self.removed = len(self.args[1]) - len(out[1])
        self.rounds = out[3]
        self.in_callbacks = spent[0]
        return out


def table_share(points, faces, threads):
    """What the first round's topology tables cost (later rounds build them
    only round the changes): one round on the whole mesh without a
    candidate (check, face lists, edge table, flags, classes), by a call
    where every edge is short but every point is fixed, so that no end may
    move (with no short edge the round would build no table at all), on
    as many threads as the timed call."""
    args = (points, faces, np.zeros((0, 2), np.int64), np.ones(len(points), bool), (1e300, 1.0, 0.0), COSINES, 0.0,
            1, 1, "plain", lambda: None, lambda c: np.arange(c), None, threads)
    t0 = time.perf_counter()
    qn.collapse_edges(*args)
    return time.perf_counter() - t0


def jobs(size):
    driver()
    faces_wanted = 40_000 if size == "small" else 640_000
    points, faces = sphere_with_faces(faces_wanted)
    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    length = 0.8 * float(np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean())
    server = {}
    last_cgal = {}

    def setup():
        if "s" not in server:
            server["s"] = CgalServer(points, faces)

    def cgal():
        last_cgal["removed"], last_cgal["seconds"] = server["s"].run(length)
        return Seconds(last_cgal["seconds"])  # the driver's own timer, not the copy and the pipe

    out = []
    for threads, label in ((1, "1 thread"), (0, "all cores")):
        ours = Ours(points, faces, length, threads)

        def note(seconds, ours=ours):
            tables = table_share(points, faces, ours.threads) if ours.threads == 1 else None
            text = (f"{ours.removed} faces removed in {ours.rounds} rounds, {ours.removed / seconds / 1e6:.2f} M/s; "
                    f"CGAL {last_cgal['removed']} removed, {last_cgal['removed'] / last_cgal['seconds'] / 1e6:.2f} M/s"
                    f"; callbacks {ours.in_callbacks / seconds:.1%}")
            if tables is not None:
                text += f", first round's tables about {min(tables / seconds, 1.0):.0%}"
            target = "at least 10x" if ours.threads == 0 else "at least 2x"
            return text + f"; target: speed-up {target}"

        out.append(Job(f"collapse_edges sphere {len(faces) / 1000:.0f}k {label}", ours,
                       "CGAL edge_collapse (1 thread)", cgal, note=note, setup=setup, repeat=3))
    return out
