"""Tree: build time and closest-point throughput on a UV sphere, beside
Open3D's RaycastingScene (Embree, float32) and VTK's vtkStaticCellLocator.

Open3D's scene build runs on every core it is given, so the one-thread build
has two rows: beside Open3D as it runs in this process (all cores), and
beside Open3D in a child process pinned to one CPU, where both builds are
timed in turns by the child's own clock (`OneCpuBuilds`)."""
import os
import sys
import time

import numpy as np

import quorel_native as qn
import benchlib
from benchlib import Job, Seconds, sphere_with_faces


class OneCpuBuilds(benchlib.Server):
    """A child process pinned to one CPU before Open3D starts its threads,
    holding the sphere; `build("ours")` / `build("open3d")` builds once there
    and returns that build's seconds."""

    def __init__(self, target_faces):
        super().__init__([sys.executable, __file__, target_faces], "the one-CPU build child did not start")

    def build(self, which):
        return Seconds(float(self.ask(which)[0]))


def open3d_builder(o3d, points, faces):
    """Open3D's scene build over the mesh in float32 (converted once, here,
    outside the timing)."""
    points32 = o3d.core.Tensor(points.astype(np.float32))
    faces32 = o3d.core.Tensor(faces.astype(np.uint32))
    one32 = o3d.core.Tensor(np.zeros((1, 3), np.float32))

    def build():
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(points32, faces32)
        scene.compute_closest_points(one32)  # the scene is committed on its first query
        return scene
    return build


def serve_one_cpu_builds(target_faces):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import open3d as o3d

    points, faces = sphere_with_faces(target_faces)
    builds = {"ours": lambda: qn.Tree(points, faces, threads=1), "open3d": open3d_builder(o3d, points, faces)}
    print("ready", flush=True)
    for line in sys.stdin:
        t0 = time.perf_counter()
        built = builds[line.strip()]()
        print(time.perf_counter() - t0, flush=True)
        del built


def near_surface(rng, n, spread=0.01):
    """Uniform directions at radius 1 ± spread (uniform in the radius)."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    return d * rng.uniform(1 - spread, 1 + spread, (n, 1))


def jobs(size):
    import open3d as o3d
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    small = size == "small"
    target_faces = 40_000 if small else 640_000
    n_near = 100_000 if small else 1_000_000
    n_box = 20_000 if small else 100_000
    n_vtk = 2_000 if small else 20_000

    points, faces = sphere_with_faces(target_faces)
    m = len(faces)
    rng = np.random.default_rng(0)
    near = near_surface(rng, n_near)
    box = rng.uniform(points.min(axis=0), points.max(axis=0), (n_box, 3))
    near_vtk = near[:n_vtk].copy()

    tree = qn.Tree(points, faces)

    # Open3D works in float32; the conversions are made once, outside the timing.
    near32 = o3d.core.Tensor(near.astype(np.float32))
    box32 = o3d.core.Tensor(box.astype(np.float32))
    o3d_build = open3d_builder(o3d, points, faces)

    scene = o3d_build()

    vtk_points = vtk.vtkPoints()
    vtk_points.SetData(numpy_to_vtk(points, deep=True))
    cells = vtk.vtkCellArray()
    cells.SetCells(m, numpy_to_vtkIdTypeArray(np.hstack([np.full((m, 1), 3), faces]).ravel().astype(np.int64),
                                              deep=True))
    mesh = vtk.vtkPolyData()
    mesh.SetPoints(vtk_points)
    mesh.SetPolys(cells)

    def vtk_build():
        locator = vtk.vtkStaticCellLocator()
        locator.SetDataSet(mesh)
        locator.BuildLocator()
        return locator

    locator = vtk_build()

    def vtk_query():
        cp, cid, sid, d2 = [0.0, 0.0, 0.0], vtk.reference(0), vtk.reference(0), vtk.reference(0.0)
        for q in near_vtk.tolist():
            locator.FindClosestPoint(q, cp, cid, sid, d2)

    def rate(n):
        return lambda t: f"{n / t / 1e6:.2f} M queries/s"

    sphere = f"sphere {m:,} faces"
    one_cpu = OneCpuBuilds(target_faces)
    near_text = f"{n_near:,} near-surface (r = 1 ± 0.01)"
    box_text = f"{n_box:,} uniform in the bounding box"
    return [
        Job(f"Tree build, {sphere}", lambda: qn.Tree(points, faces),
            "Open3D scene build", o3d_build, note="Open3D: add_triangles + commit"),
        Job(f"Tree build, {sphere}", lambda: qn.Tree(points, faces),
            "vtkStaticCellLocator build", vtk_build),
        Job(f"Tree build, {sphere}, threads=1", lambda: qn.Tree(points, faces, threads=1),
            "Open3D scene build", o3d_build, note="Open3D on all cores"),
        Job(f"Tree build, {sphere}, one CPU", lambda: one_cpu.build("ours"),
            "Open3D scene build, one CPU", lambda: one_cpu.build("open3d"),
            note="both in a child pinned to one CPU; target: no slower than Open3D's build (speed-up >= 1)"),
        Job(f"Tree.query {near_text}", lambda: tree.query(near),
            "Open3D closest_points", lambda: scene.compute_closest_points(near32),
            note=lambda t: rate(n_near)(t) + "; target: >= 3x Open3D"),
        Job(f"Tree.query {n_near:,} near-surface, all cores", lambda: tree.query(near),
            "Tree.query threads=1", lambda: tree.query(near, threads=1), repeat=3,
            note="speed-up = all cores over one thread; target: >= 12x on 15 cores"),
        Job(f"Tree.query {box_text}", lambda: tree.query(box),
            "Open3D closest_points", lambda: scene.compute_closest_points(box32), note=rate(n_box)),
        Job(f"Tree.query {n_vtk:,} near-surface, threads=1", lambda: tree.query(near_vtk, threads=1),
            "vtkStaticCellLocator loop", vtk_query, note="VTK: one FindClosestPoint call per query from Python"),
    ]


if __name__ == "__main__":
    serve_one_cpu_builds(int(sys.argv[1]))
