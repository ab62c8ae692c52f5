"""crossing_pairs against CGAL 5.5's self_intersections on generated meshes.

CGAL is run by a small driver (bench/cgal_self_intersections.cpp), compiled
on first use into bench/.cache/ and kept running per mesh, so each timed call
is one self_intersections run (plus a pipe round trip), with the mesh already
built. CGAL also reports pairs that share a vertex or an edge when they
overlap elsewhere; on these clean spheres there are none, so the pair sets
are compared as they are.
"""
import atexit
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np

import quorel_native as qn
from benchlib import Job, sphere_with_faces

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "cgal_self_intersections.cpp"
BINARY = HERE / ".cache" / "cgal_self_intersections"
TARGET = 0.2  # our time over CGAL's parallel time, all cores


def driver():
    """The compiled CGAL driver; ImportError when it cannot be built."""
    if BINARY.exists() and BINARY.stat().st_mtime >= SOURCE.stat().st_mtime:
        return BINARY
    if shutil.which("g++") is None or not pathlib.Path("/usr/include/CGAL").is_dir():
        raise ImportError("CGAL driver needs g++ and libcgal-dev (make deps-bench)")
    BINARY.parent.mkdir(parents=True, exist_ok=True)
    command = ["g++", "-std=c++17", "-O3", "-DNDEBUG", "-DCGAL_LINKED_WITH_TBB", "-o", str(BINARY),
               str(SOURCE), "-ltbb", "-lgmp", "-lmpfr"]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        raise ImportError("CGAL driver did not compile:\n" + built.stderr[-2000:])
    return BINARY


class CgalServer:
    """One driver process holding one mesh."""

    def __init__(self, points, faces):
        self.dir = tempfile.mkdtemp(prefix="qn-cgal-")
        mesh = pathlib.Path(self.dir) / "mesh.bin"
        with open(mesh, "wb") as out:
            np.array([len(points), len(faces)], np.uint64).tofile(out)
            np.ascontiguousarray(points, np.float64).tofile(out)
            np.ascontiguousarray(faces, np.int64).tofile(out)
        self.proc = subprocess.Popen([str(driver()), str(mesh)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("CGAL driver failed to read the mesh")
        atexit.register(self.close)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def run(self, mode):
        count, seconds = self.ask(mode)
        return int(count), float(seconds)

    def pairs(self):
        path = pathlib.Path(self.dir) / "pairs.bin"
        self.ask(f"pairs {path}")
        rows = np.fromfile(path, np.int64).reshape(-1, 2)
        return rows[np.lexsort((rows[:, 1], rows[:, 0]))]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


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
                return text

            out.append(Job(
                f"crossing_pairs {name} {label}",
                lambda points=points, faces=faces, threads=threads: qn.crossing_pairs(points, faces, threads=threads),
                f"CGAL SI {'Parallel_tag' if mode == 'parallel' else 'Sequential_tag'}",
                lambda server=server, mode=mode: server["s"].run(mode),
                note=note, setup=setup))
    return out
