"""The same queries with a mesh from Open3D, beside Open3D's RaycastingScene
(which measures in float32)."""
import numpy as np
import open3d as o3d

import quorel_native as qn

mesh = o3d.geometry.TriangleMesh.create_sphere(radius=0.5, resolution=24)
points = np.asarray(mesh.vertices)  # float64 already
faces = np.asarray(mesh.triangles).astype(np.int64)  # Open3D keeps int32 ids

axis = np.linspace(-0.6, 0.6, 13)
queries = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
closest, face, dist2, flags = qn.Tree(points, faces).query(queries)

scene = o3d.t.geometry.RaycastingScene()
scene.add_triangles(o3d.core.Tensor(points.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
answer = scene.compute_closest_points(o3d.core.Tensor(queries.astype(np.float32)))
o3d_distance = np.linalg.norm(answer["points"].numpy() - queries, axis=1)

print("largest difference of the distances:", np.abs(np.sqrt(dist2) - o3d_distance).max())
print("same face as Open3D:", np.count_nonzero(answer["primitive_ids"].numpy() == face), "of", len(queries))
