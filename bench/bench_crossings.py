"""crossing_pairs against CGAL 5.5's self_intersections on generated meshes.

CGAL is run by a small driver (bench/cgal_self_intersections.cpp), compiled
on first use into bench/.cache/ and kept running per mesh, so each timed call
is one self_intersections run (plus a pipe round trip), with the mesh already
built. CGAL also reports pairs that share a vertex or an edge when they
overlap elsewhere; on these clean spheres there are none, so the pair sets
are compared as they are.
"""
import pathlib

import numpy as np

import quorel_native as qn
import benchlib
from benchlib import Job, sphere_with_faces

TARGET = 0.1  # our time over CGAL's parallel time, all cores
TARGET_ONE = 0.5  # our time over CGAL's sequential time, one thread


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    return benchlib.cgal_driver("cgal_self_intersections", flags=("-DCGAL_LINKED_WITH_TBB",), libs=("-ltbb",))


class CgalServer(benchlib.CgalServer):
    """One driver process holding one mesh."""

    def __init__(self, points, faces):
        super().__init__(driver(), points, faces)

    def run(self, mode):
        count, seconds = self.ask(mode)
        return int(count), float(seconds)

    def pairs(self):
        path = pathlib.Path(self.dir) / "pairs.bin"
        self.ask(f"pairs {path}")
        rows = np.fromfile(path, np.int64).reshape(-1, 2)
        return rows[np.lexsort((rows[:, 1], rows[:, 0]))]


def meshes(size):
    faces_one = 40_000 if size == "small" else 640_000
    p1, f1 = sphere_with_faces(faces_one)
    p2, f2 = sphere_with_faces(faces_one, 1.0, (0.5, 0.3, 0.2))
    two = (np.vstack([p1, p2]), np.vstack([f1, f2 + len(p1)]))
    return {f"sphere {len(f1) / 1000:.0f}k": (p1, f1), f"two spheres {len(two[1]) / 1e6:.2f}M": two}


def jobs(size):
    driver()
    out = []
    for name, (points, faces) in meshes(size).items():
        server = {}

        def setup(points=points, faces=faces, server=server):
            if "s" not in server:
                server["s"] = CgalServer(points, faces)
                server["s"].run("parallel")
                ours = qn.crossing_pairs(points, faces)
                server["same"] = np.array_equal(ours, server["s"].pairs())
                server["count"] = len(ours)

        for threads, mode, label in ((1, "sequential", "1 thread"), (0, "parallel", "all cores")):
            def note(_, server=server, mode=mode):
                text = f"{server['count']} pairs, same set as CGAL's: {server['same']}"
                if mode == "parallel":
                    text += f"; target: at most {TARGET}x CGAL's time (speed-up >= {1 / TARGET:.0f}x)"
                else:
                    text += f"; target: at most {TARGET_ONE}x CGAL's time (speed-up >= {1 / TARGET_ONE:.0f}x)"
                return text

            out.append(Job(
                f"crossing_pairs {name} {label}",
                lambda points=points, faces=faces, threads=threads: qn.crossing_pairs(points, faces, threads=threads),
                f"CGAL SI {'Parallel_tag' if mode == 'parallel' else 'Sequential_tag'}",
                lambda server=server, mode=mode: server["s"].run(mode),
                note=note, setup=setup))
    return out
