"""Remeshes many meshes at once: one mesh per worker process, each worker's
calls on cores // workers threads, so that together they fill the machine
without oversubscribing it.

    remesh_many.py [mesh files ...] [--workers 4] [--context spawn] [--iterations 3]

Without files it remeshes a few generated UV spheres. The results are the
same with any number of workers and either start method.
"""
import argparse
import concurrent.futures
import hashlib
import multiprocessing
import os

from remesh_iteration import uv_sphere
from remesh_mesh import read_mesh, remesh


def remesh_one(job):
    """Runs in a worker: reads or makes one mesh and remeshes it."""
    source, iterations, threads = job
    points, faces = read_mesh(source) if isinstance(source, str) else uv_sphere(*source)
    new_points, new_faces, _ = remesh(points, faces, iterations=iterations, threads=threads)
    return source, len(faces), new_points, new_faces


def remesh_all(sources, workers, context, iterations):
    cores = len(os.sched_getaffinity(0))  # the CPUs this process may use, not os.cpu_count()
    threads = max(1, cores // workers)
    jobs = [(source, iterations, threads) for source in sources]
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context(context)) as pool:
        return list(pool.map(remesh_one, jobs))  # in the order of `sources`


if __name__ == "__main__":  # spawned workers import this file: only the parent runs this
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--context", choices=("fork", "spawn", "forkserver"), default="spawn")
    parser.add_argument("--iterations", type=int, default=3)
    args = parser.parse_args()

    sources = args.files or [(20 + 5 * k, 40 + 10 * k) for k in range(6)]
    for source, before, points, faces in remesh_all(sources, args.workers, args.context, args.iterations):
        name = source if isinstance(source, str) else "UV sphere %dx%d" % source
        digest = hashlib.sha1(points.tobytes() + faces.tobytes()).hexdigest()[:16]  # the same on every run
        print(f"{name}: {before} -> {len(faces)} faces, {len(points)} points, digest {digest}")
