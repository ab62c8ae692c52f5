"""Shared pieces of the benchmarks: the job record and generated meshes."""
from __future__ import annotations

import atexit
import dataclasses
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time
from typing import Callable, Optional

import numpy as np


class Seconds(float):
    """What a job's callable returns when it times itself (a peer's own timer,
    without its pipe and file writing; our clock without the figures it
    collects on the side): the runner takes this in place of its wall time."""


@dataclasses.dataclass
class Job:
    name: str
    ours: Callable[[], object]
    reference_name: Optional[str] = None
    reference: Optional[Callable[[], object]] = None
    note: object = None          # a string, or a callable taking our median time
    setup: Optional[Callable[[], None]] = None
    teardown: Optional[Callable[[], None]] = None
    repeat: Optional[int] = None
    # Runs once after the last of its module's jobs that ran (a table over
    # them all); jobs may share it.
    finish: Optional[Callable[[], None]] = None


# A pause before each timed call of a run in turns, so that the pool threads
# of the call before (ours or a peer's) have gone to sleep.
SETTLE_SECONDS = 0.02


def timed_once(fn, prepare=None):
    """Seconds of one call, fn() or fn(prepare()) with the input made before
    the clock starts."""
    arg = prepare() if prepare else None
    time.sleep(SETTLE_SECONDS)
    t0 = time.perf_counter()
    fn(arg) if prepare else fn()
    return time.perf_counter() - t0


def alternated(ours, theirs, rounds, prepare=None):
    """Medians of our call and theirs timed in turns (A B A B ...)."""
    mine, other = [], []
    for _ in range(rounds):
        mine.append(timed_once(ours, prepare))
        other.append(timed_once(theirs, prepare))
    return statistics.median(mine), statistics.median(other)


def uv_sphere(n_lat: int, n_lon: int, radius: float = 1.0, center=(0.0, 0.0, 0.0)):
    """A closed UV sphere: 2 * n_lon * (n_lat - 1) faces."""
    theta = np.linspace(0.0, np.pi, n_lat + 1)[1:-1]
    phi = np.linspace(0.0, 2.0 * np.pi, n_lon, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    ring = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], axis=-1).reshape(-1, 3)
    points = np.vstack([[0.0, 0.0, 1.0], ring, [0.0, 0.0, -1.0]]) * radius + np.asarray(center)
    south = len(points) - 1
    faces = []
    idx = lambda i, j: 1 + i * n_lon + (j % n_lon)  # noqa: E731
    for j in range(n_lon):
        faces.append((0, idx(0, j), idx(0, j + 1)))
    for i in range(n_lat - 2):
        for j in range(n_lon):
            a, b, c, d = idx(i, j), idx(i, j + 1), idx(i + 1, j), idx(i + 1, j + 1)
            faces.append((a, c, b))
            faces.append((b, c, d))
    for j in range(n_lon):
        faces.append((south, idx(n_lat - 2, j + 1), idx(n_lat - 2, j)))
    return points, np.asarray(faces, dtype=np.int64)


def sphere_with_faces(target_faces: int, radius: float = 1.0, center=(0.0, 0.0, 0.0)):
    """A UV sphere with about `target_faces` faces."""
    n_lon = max(8, int(round(np.sqrt(target_faces))))
    n_lat = max(3, int(round(target_faces / (2 * n_lon))) + 1)
    return uv_sphere(n_lat, n_lon, radius, center)


# ---------------------------------------------------------------------------
# CGAL peers: bench-only C++ drivers beside these modules, compiled on first
# use into bench/.cache/, each serving one mesh over a pipe.

HERE = pathlib.Path(__file__).resolve().parent


def cgal_driver(name: str, flags=(), libs=()) -> pathlib.Path:
    """The compiled driver bench/<name>.cpp; ImportError when it cannot be built."""
    source, binary = HERE / f"{name}.cpp", HERE / ".cache" / name
    newest = max(source.stat().st_mtime, (HERE / "cgal_mesh.hpp").stat().st_mtime)
    if binary.exists() and binary.stat().st_mtime >= newest:
        return binary
    if shutil.which("g++") is None or not pathlib.Path("/usr/include/CGAL").is_dir():
        raise ImportError("CGAL driver needs g++ and libcgal-dev (make deps-bench)")
    binary.parent.mkdir(parents=True, exist_ok=True)
    command = ["g++", "-std=c++17", "-O3", "-DNDEBUG", *flags, "-o", str(binary), str(source), *libs, "-lgmp", "-lmpfr"]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        raise ImportError("CGAL driver did not compile:\n" + built.stderr[-2000:])
    return binary


class Server:
    """A process kept running for a bench, answering one line per command
    line; it says "ready" when it has started."""

    def __init__(self, command, failed: str):
        self.proc = subprocess.Popen([str(part) for part in command], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError(failed)
        atexit.register(self.close)

    def ask(self, line: str) -> list:
        """Sends one command and returns the words of its answer line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()


class CgalServer(Server):
    """One driver process holding one mesh, written for it as uint64 n, m,
    the points and the faces (then whatever `extra` holds)."""

    def __init__(self, binary, points, faces, extra: bytes = b""):
        self.dir = tempfile.mkdtemp(prefix="qn-cgal-")
        mesh = pathlib.Path(self.dir) / "mesh.bin"
        with open(mesh, "wb") as out:
            np.array([len(points), len(faces)], np.uint64).tofile(out)
            np.ascontiguousarray(points, np.float64).tofile(out)
            np.ascontiguousarray(faces, np.int64).tofile(out)
            out.write(extra)
        super().__init__([binary, mesh], "CGAL driver failed to read the mesh")

    def close(self):
        super().close()
        shutil.rmtree(self.dir, ignore_errors=True)
