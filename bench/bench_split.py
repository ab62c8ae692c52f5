"""split_edges against CGAL 5.5's split_long_edges at the same length.

The mesh is a sphere of about 640k faces (40k for the demo), `max_length`
0.75 times its mean edge length. Ours is one round of split_edges, without
and with Delaunay flips round the new faces, on one thread and on all cores.
CGAL is run by a small driver (bench/cgal_split_long_edges.cpp), compiled on
first use into bench/.cache/ and kept running, each timed call splitting a
fresh copy of the mesh it holds; its time is the driver's own measure of the
call. CGAL splits until no edge is longer than the length, ours only the
longest edge of each face, so the notes give the faces each side made.
"""

import numpy as np

import quorel_native as qn
import benchlib
from benchlib import Job, Seconds, sphere_with_faces

TARGET = {0: 10.0, 3: 8.0}  # speed-up over CGAL wanted on all cores, by flips
COSINES = (0.0, 0.0, -0.5)
FLATS = (1e-12, 1e-6)


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    return benchlib.cgal_driver("cgal_split_long_edges")


class CgalServer(benchlib.CgalServer):
    """One driver process holding one mesh."""

    def __init__(self, points, faces):
        super().__init__(driver(), points, faces)
        self.faces = 0

    def split(self, length):
        faces, seconds = self.ask(f"split {length!r}")
        self.faces = int(faces)
        return float(seconds)


def mean_edge(points, faces):
    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    return float(np.linalg.norm(points[e[:, 0]] - points[e[:, 1]], axis=1).mean())


def jobs(size):
    driver()
    points, faces = sphere_with_faces(40_000 if size == "small" else 640_000)
    length = 0.75 * mean_edge(points, faces)
    no_pairs = np.zeros((0, 2), np.int64)
    no_fixed = np.zeros(0, bool)
    server = {}
    cgal_times = []

    def setup():
        if "s" not in server:
            server["s"] = CgalServer(points, faces)

    def cgal():
        cgal_times.append(server["s"].split(length))
        return Seconds(cgal_times[-1])  # the driver's own timer, not the copy and the pipe

    def ours(flips, threads):
        return qn.split_edges(points, faces, no_pairs, no_fixed, length, 10**9, 1, flips, COSINES, FLATS, 0.05,
                              "plain", lambda: None, threads=threads)

    out = []
    for flips in (0, 3):
        for threads, label in ((1, "1 thread"), (0, "all cores")):
            made = len(ours(flips, threads)[1])

            def note(seconds, made=made, flips=flips, threads=threads):
                text = f"{len(faces)} -> {made} faces (CGAL: {server['s'].faces})"
                if threads == 0:
                    text += f"; target >= {TARGET[flips]:.0f}x"
                return text

            out.append(Job(f"split_edges sphere {len(faces) / 1000:.0f}k flips={flips} {label}",
                           lambda flips=flips, threads=threads: ours(flips, threads),
                           "CGAL split_long_edges", cgal, note=note, setup=setup))
    return out
