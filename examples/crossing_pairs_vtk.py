"""The crossing triangle pairs of a mesh read or built with VTK.

Run with a mesh file (.stl, .ply, .obj, .vtp) or without one for two
overlapping spheres.
"""
import sys

import numpy as np
import vtk
from vtk.util.numpy_support import vtk_to_numpy

import quorel_native as qn


def read_mesh(path):
    readers = {"stl": vtk.vtkSTLReader, "ply": vtk.vtkPLYReader, "obj": vtk.vtkOBJReader,
               "vtp": vtk.vtkXMLPolyDataReader}
    reader = readers[path.rsplit(".", 1)[-1].lower()]()
    reader.SetFileName(path)
    return reader


def two_spheres():
    both = vtk.vtkAppendPolyData()
    for x in (0.0, 0.6):
        sphere = vtk.vtkSphereSource()
        sphere.SetCenter(x, 0.0, 0.0)
        sphere.SetThetaResolution(32)
        sphere.SetPhiResolution(16)
        both.AddInputConnection(sphere.GetOutputPort())
    return both


source = read_mesh(sys.argv[1]) if len(sys.argv) > 1 else two_spheres()
triangles = vtk.vtkTriangleFilter()  # polygons and strips to triangles
triangles.SetInputConnection(source.GetOutputPort())
triangles.Update()
mesh = triangles.GetOutput()

# VTK keeps float32 points and vtkIdType ids: the module takes float64 and int64.
points = vtk_to_numpy(mesh.GetPoints().GetData()).astype(np.float64)
faces = vtk_to_numpy(mesh.GetPolys().GetConnectivityArray()).reshape(-1, 3).astype(np.int64)

# `fused`: the arithmetic of the NumPy code the results must match. Pick it
# once, as the package does, by comparing dot3 with NumPy's einsum.
a, b = np.random.default_rng(0).normal(size=(2, 1000, 3))
fused = not np.array_equal(qn.dot3(a, b), np.einsum("ij,ij->i", a, b))

pairs = qn.crossing_pairs(points, faces, fused=fused)  # (k, 2) int64, lower id first, sorted
print(f"{len(faces)} triangles, {len(pairs)} crossing pairs")
print("faces that cross another:", len(np.unique(pairs)))
print("first pairs:", pairs[:3].tolist())
