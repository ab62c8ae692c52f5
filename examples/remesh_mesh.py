"""Remeshes a mesh file towards one edge length, keeping its border and its
sharp edges where they are, writes the result and, with --picture, a
before/after picture (matplotlib).

    remesh_mesh.py input output [--length L] [--iterations 5] [--angle 30] [--picture out.png]

VTK reads and writes .vtk, .vtp, .stl, .ply and .obj; other formats (.off,
.gltf, ...) go through Open3D, when it is installed.
"""
import argparse
import pathlib

import numpy as np
import vtk
from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray, vtk_to_numpy

import quorel_native as qn
from remesh_iteration import border_points, feature_pairs, iteration, target_length

VTK_READERS = {".vtk": vtk.vtkPolyDataReader, ".vtp": vtk.vtkXMLPolyDataReader, ".stl": vtk.vtkSTLReader,
               ".ply": vtk.vtkPLYReader, ".obj": vtk.vtkOBJReader}
VTK_WRITERS = {".vtk": vtk.vtkPolyDataWriter, ".vtp": vtk.vtkXMLPolyDataWriter, ".stl": vtk.vtkSTLWriter,
               ".ply": vtk.vtkPLYWriter, ".obj": vtk.vtkOBJWriter}


def read_mesh(path):
    """(points (n, 3) float64, faces (m, 3) int64) of a mesh file."""
    path = pathlib.Path(path)
    if path.suffix.lower() not in VTK_READERS:
        import open3d as o3d
        mesh = o3d.io.read_triangle_mesh(str(path))
        mesh.remove_duplicated_vertices()  # STL and OBJ repeat points per face
        mesh.remove_degenerate_triangles()
        mesh.remove_unreferenced_vertices()
        return np.asarray(mesh.vertices).copy(), np.asarray(mesh.triangles).astype(np.int64)
    reader = VTK_READERS[path.suffix.lower()]()
    reader.SetFileName(str(path))
    triangles = vtk.vtkTriangleFilter()  # polygons and strips to triangles
    triangles.SetInputConnection(reader.GetOutputPort())
    clean = vtk.vtkCleanPolyData()  # merges repeated points, drops unused ones and degenerate faces
    clean.SetInputConnection(triangles.GetOutputPort())
    clean.Update()
    mesh = clean.GetOutput()
    # VTK keeps float32 points and vtkIdType ids: the module takes float64 and int64.
    points = vtk_to_numpy(mesh.GetPoints().GetData()).astype(np.float64)
    faces = vtk_to_numpy(mesh.GetPolys().GetConnectivityArray()).reshape(-1, 3).astype(np.int64)
    return points, faces


def write_mesh(path, points, faces):
    path = pathlib.Path(path)
    if path.suffix.lower() not in VTK_WRITERS:
        import open3d as o3d
        mesh = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(points), o3d.utility.Vector3iVector(faces))
        if not o3d.io.write_triangle_mesh(str(path), mesh):
            raise OSError(f"Open3D could not write {path}")
        return
    polys = vtk.vtkCellArray()
    polys.SetData(numpy_to_vtkIdTypeArray(np.arange(0, 3 * len(faces) + 1, 3), deep=True),
                  numpy_to_vtkIdTypeArray(faces.ravel(), deep=True))
    mesh = vtk.vtkPolyData()
    mesh.SetPoints(vtk.vtkPoints())
    mesh.GetPoints().SetData(numpy_to_vtk(points, deep=True))
    mesh.SetPolys(polys)
    writer = VTK_WRITERS[path.suffix.lower()]()
    writer.SetFileName(str(path))
    if hasattr(writer, "SetFileTypeToBinary"):
        writer.SetFileTypeToBinary()  # every bit of the float64 points (ASCII keeps 11 digits)
    writer.SetInputData(mesh)
    if not writer.Write():
        raise OSError(f"VTK could not write {path}")


def remesh(points, faces, length=None, iterations=5, angle=30.0, threads=0, seed=0):
    """(points, faces, length) after `iterations` iterations towards `length`
    (default: target_length). The border points and the edges sharper than
    `angle` degrees stay; threads=0 runs on all cores."""
    length = target_length(points, faces) if length is None else length
    pairs = feature_pairs(points, faces, angle)
    fixed = border_points(faces, len(points))
    surface = qn.Tree(points, faces, threads)  # the input, to project back onto
    rng = np.random.default_rng(seed)  # the collapse's random order: seeded, so runs repeat
    for _ in range(iterations):
        points, faces, pairs, fixed, _ = iteration(points, faces, pairs, fixed, surface, length, rng,
                                                   threads=threads)
    return points, faces, length


def render(path, before, after):
    """Writes the two meshes side by side to a PNG file."""
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    figure = plt.figure(figsize=(10, 5))
    for k, (title, (points, faces)) in enumerate((("before", before), ("after", after))):
        axes = figure.add_subplot(1, 2, k + 1, projection="3d")
        axes.add_collection3d(Poly3DCollection(points[faces], facecolor="lightsteelblue",
                                               edgecolor="black", linewidth=0.2))
        low, high = points.min(axis=0), points.max(axis=0)
        axes.set_xlim(low[0], high[0])
        axes.set_ylim(low[1], high[1])
        axes.set_zlim(low[2], high[2])
        axes.set_box_aspect(np.maximum(high - low, 1e-9 * (high - low).max()))
        axes.set_title(f"{title}: {len(faces)} faces")
        axes.set_axis_off()
    figure.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(figure)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--length", type=float, help="target edge length, in the mesh's units")
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--angle", type=float, default=30.0, help="edges sharper than this (degrees) are kept")
    parser.add_argument("--picture", help="PNG file for a before/after picture")
    args = parser.parse_args()

    points, faces = read_mesh(args.input)
    new_points, new_faces, length = remesh(points, faces, args.length, args.iterations, args.angle)
    write_mesh(args.output, new_points, new_faces)
    print(f"{len(faces)} faces -> {len(new_faces)} faces, target edge length {length:.6g}")
    if args.picture:
        render(args.picture, (points, faces), (new_points, new_faces))
