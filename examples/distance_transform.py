"""The Euclidean distance transform of a voxelized ball, beside
scipy.ndimage.distance_transform_edt."""
import numpy as np
from scipy import ndimage

import quorel_native as qn

# A ball voxelized on a 40 x 50 x 60 grid of cells 0.5 x 0.4 x 0.3 apart.
sampling = np.array([0.5, 0.4, 0.3])
shape = (40, 50, 60)
centre = (np.array(shape) - 1) * sampling / 2
cells = np.indices(shape).transpose(1, 2, 3, 0) * sampling
free = np.linalg.norm(cells - centre, axis=-1) < 6.0  # True inside: measured to the nearest False cell

# Call 1: for every cell, the indices of its nearest False cell, written into
# `out` of shape (free.ndim,) + free.shape, int32 (int16 for sides up to 32767).
indices = np.empty((free.ndim,) + free.shape, np.int32)
qn.edt_feature_transform(free, indices, sampling=sampling)

# Call 2: the distances to those cells, into float64 (or float32) `out`.
distances = np.empty(free.shape, np.float64)
qn.edt_distances(indices, distances, sampling=sampling)

ref_distances, ref_indices = ndimage.distance_transform_edt(free, sampling=sampling, return_indices=True)
assert np.array_equal(indices, ref_indices)
assert np.array_equal(distances, ref_distances)  # bit for bit
print(f"{free.sum()} free cells, deepest {distances.max():.3f} from the surface; same as SciPy")

# Smaller arrays, the same cells: int16 indices and float32 distances.
small = np.empty(indices.shape, np.int16)
qn.edt_feature_transform(free, small, sampling=sampling)
near32 = np.empty(free.shape, np.float32)
qn.edt_distances(small, near32, sampling=sampling)
assert np.array_equal(small, indices) and np.array_equal(near32, distances.astype(np.float32))
