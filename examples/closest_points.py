"""Closest points and distances of a grid of points to a sphere with
quorel_native.Tree, beside VTK's vtkStaticCellLocator."""
import numpy as np
import vtk
from vtk.util.numpy_support import vtk_to_numpy

import quorel_native as qn

sphere = vtk.vtkSphereSource()
sphere.SetThetaResolution(48)
sphere.SetPhiResolution(24)
sphere.Update()
mesh = sphere.GetOutput()
points = vtk_to_numpy(mesh.GetPoints().GetData()).astype(np.float64)
faces = vtk_to_numpy(mesh.GetPolys().GetConnectivityArray()).reshape(-1, 3).astype(np.int64)

axis = np.linspace(-0.6, 0.6, 13)
queries = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)

tree = qn.Tree(points, faces)
closest, face, dist2, flags = tree.query(queries)  # (k, 3) float64, (k,) int64, (k,) float64, (k,) uint8
distance = np.sqrt(dist2)
print(f"{len(queries)} queries, distances {distance.min():.4f} to {distance.max():.4f}")
for name in ("UNSURE_DISTANCE", "UNSURE_POINT", "UNSURE_CELL"):
    print(f"{name}: {np.count_nonzero(flags & getattr(qn, name))} queries")

# VTK's answer, one query at a time.
locator = vtk.vtkStaticCellLocator()
locator.SetDataSet(mesh)
locator.BuildLocator()
vtk_point, vtk_face = np.empty((len(queries), 3)), np.empty(len(queries), np.int64)
vtk_dist2 = np.empty(len(queries))
cp, cell, sub, d2 = [0.0, 0.0, 0.0], vtk.reference(0), vtk.reference(0), vtk.reference(0.0)
for i, q in enumerate(queries.tolist()):
    locator.FindClosestPoint(q, cp, cell, sub, d2)
    vtk_point[i], vtk_face[i], vtk_dist2[i] = cp, int(cell), float(d2)

sure = flags == 0
assert np.array_equal(dist2, vtk_dist2)  # the same squared distances, every query
assert np.array_equal(face[sure], vtk_face[sure]) and np.array_equal(closest[sure], vtk_point[sure])
print("same face as VTK:", np.count_nonzero(face == vtk_face), "of", len(queries),
      "(all", np.count_nonzero(sure), "unflagged ones)")
