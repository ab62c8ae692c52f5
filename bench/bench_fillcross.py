"""Hole-fill crossing tests: a patch of a few hundred triangles in a hole of
a sphere mesh, against the mesh (mask, counts with and without a memory,
untangling).

The reference is a vectorised NumPy transcription of the mask and the
counts, written here: the same exact tests in the same arithmetic, a
prefilter of the mesh by the patch's box, then the box and shared-corner
filter on all (patch, kept) pairs at once and the exact tests on the
surviving pairs at once; the memory is a dict of sorted-id keys, consulted
and filled per call. Its results are checked against ours before timing.
"""
import numpy as np

import quorel_native as qn
from benchlib import Job, sphere_with_faces

# ---------------------------------------------------------------------------
# NumPy transcription


def _dot(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 2] * b[..., 2]) + a[..., 1] * b[..., 1]


def _cross(a, b):
    return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                     a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                     a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)


def _norm(a):
    return np.sqrt((a[..., 0] * a[..., 0] + a[..., 1] * a[..., 1]) + a[..., 2] * a[..., 2])


def np_segment_hits(p0, p1, tri):
    with np.errstate(all="ignore"):
        d = p1 - p0
        e1 = tri[:, 1] - tri[:, 0]
        e2 = tri[:, 2] - tri[:, 0]
        h = _cross(d, e2)
        det = _dot(e1, h)
        ok = np.abs(det) > ((_norm(e1) * _norm(d)) * _norm(e2)) * 1e-9
        inv = 1.0 / det
        s = p0 - tri[:, 0]
        u = _dot(s, h) * inv
        q = _cross(s, e1)
        v = _dot(d, q) * inv
        t = _dot(e2, q) * inv
        return ok & (u > 1e-9) & (v > 1e-9) & (t > 1e-9) & (t < 0.999999999) & ((u + v) < 0.999999999)


def np_pair_crosses(T, O):
    hit = np.zeros(len(T), dtype=bool)
    for e in range(3):
        f = (e + 1) % 3
        hit |= np_segment_hits(T[:, e], T[:, f], O)
        hit |= np_segment_hits(O[:, e], O[:, f], T)
    return hit


_FROM = [0, 1, 2, 3, 4, 5]
_TO = [1, 2, 0, 4, 5, 3]


def np_coplanar(A, B, scale):
    with np.errstate(all="ignore"):
        tol = np.where((scale >= 1e-300) | np.isnan(scale), 1e-9 * scale, 1e-309)
        size = scale * tol
        a0 = A[:, 0]
        nA = _cross(A[:, 1] - a0, A[:, 2] - a0)
        nB = _cross(B[:, 1] - B[:, 0], B[:, 2] - B[:, 0])
        lA = _norm(nA)
        ok = (lA > size) & (_norm(nB) > size)
        mA = nA / lA[:, None]
        rel = B - a0[:, None, :]
        ok &= (np.abs(_dot(mA[:, None, :], rel)) <= tol[:, None]).all(axis=1)
        ax, ay, az = np.abs(nA).T
        m = np.where(ay > ax, ay, ax)
        drop = np.where(az > m, 2, np.where(ay > ax, 1, 0))
        u_axis = np.where(drop == 0, 1, 0)
        v_axis = np.where(drop == 2, 1, 2)
        pts = np.concatenate([A - a0[:, None, :], rel], axis=1)
        pu = np.take_along_axis(pts, u_axis[:, None, None], 2)[..., 0]
        pv = np.take_along_axis(pts, v_axis[:, None, None], 2)[..., 0]
        du = pu[:, _TO] - pu[:, _FROM]
        dv = pv[:, _TO] - pv[:, _FROM]
        ln = np.sqrt(du * du + dv * dv)
        div = np.where(np.isnan(ln), ln, np.maximum(ln, 1e-300))
        nu, nv = -dv / div, du / div
        proj = pu[:, None, :] * nu[:, :, None] + pv[:, None, :] * nv[:, :, None]
        lo_a, hi_a = proj[..., :3].min(axis=2), proj[..., :3].max(axis=2)
        lo_b, hi_b = proj[..., 3:].min(axis=2), proj[..., 3:].max(axis=2)
        overlap = np.minimum(hi_a, hi_b) - np.maximum(lo_a, lo_b)
        return ok & (overlap > tol[:, None]).all(axis=1)


def _radius(T):
    g = ((T[:, 0] + T[:, 1]) + T[:, 2]) / 3.0
    return _norm(T - g[:, None, :]).max(axis=1)


def _candidates(tris, tmin, tmax, others, omin, omax, pad):
    meets = ((tmin[:, None, :] - pad <= omax[None]) & (omin[None] <= tmax[:, None, :] + pad)).all(axis=2)
    shared = (tris[:, None, :, None] == others[None, :, None, :]).any(axis=(2, 3))
    return np.nonzero(meets & ~shared)


def np_crossing_mask(points, patch, others):
    mask = np.zeros(len(patch), dtype=bool)
    if len(patch) == 0 or len(others) == 0:
        return mask
    P = points[patch]
    if not np.isfinite(P).all():
        raise ValueError("a corner is not finite")
    pmin, pmax = P.min(axis=1), P.max(axis=1)
    lo, hi = pmin.min(axis=0), pmax.max(axis=0)
    pad = max(1.0, float((hi - lo).max())) * 1e-9
    O = points[others]
    if not np.isfinite(O).all():
        raise ValueError("a corner is not finite")
    omin, omax = O.min(axis=1), O.max(axis=1)
    keep = ((omin <= hi + pad) & (lo - pad <= omax)).all(axis=1)
    O, kept, omin, omax = O[keep], others[keep], omin[keep], omax[keep]
    ii, jj = _candidates(patch, pmin, pmax, kept, omin, omax, pad)
    T, Ok = P[ii], O[jj]
    hit = np_pair_crosses(T, Ok)
    rest = ~hit
    hit[rest] = np_coplanar(T[rest], Ok[rest], np.maximum(_radius(T[rest]), _radius(Ok[rest])))
    mask[ii[hit]] = True
    return mask


def np_crossing_counts(points, tris, others, known=None):
    counts = np.zeros(len(tris), dtype=np.int64)
    T = points[tris]
    O = points[others]
    tmin, tmax = T.min(axis=1), T.max(axis=1)
    lo, hi = tmin.min(axis=0), tmax.max(axis=0)
    omin, omax = O.min(axis=1), O.max(axis=1)
    keep = ((omin <= hi) & (lo <= omax)).all(axis=1)
    O, kept, omin, omax = O[keep], others[keep], omin[keep], omax[keep]
    ii, jj = _candidates(tris, tmin, tmax, kept, omin, omax, 0.0)
    if known is None:
        hit = np_pair_crosses(T[ii], O[jj])
    else:
        keys = list(map(tuple, np.hstack([np.sort(tris[ii], axis=1), np.sort(kept[jj], axis=1)]).tolist()))
        hit = np.array([known.get(key, -1) for key in keys], dtype=np.int8)
        todo = np.flatnonzero(hit < 0)
        fresh = np_pair_crosses(T[ii[todo]], O[jj[todo]])
        hit[todo] = fresh
        known.update(zip((keys[t] for t in todo), fresh.tolist()))
        hit = hit.astype(bool)
    np.add.at(counts, ii[hit], 1)
    return counts


# ---------------------------------------------------------------------------
# Input: a sphere with a cap of faces cut out and refilled by a patch whose
# inner points are pushed about, so that some patch triangles cross the mesh.


def hole_scene(faces_wanted, patch_faces):
    points, faces = sphere_with_faces(faces_wanted)
    centre = np.array([0.6, 0.0, 0.8])
    d = np.linalg.norm(points[faces].mean(axis=1) - centre, axis=1)
    cap = np.argsort(d, kind="stable")[:patch_faces]
    in_cap = np.zeros(len(faces), dtype=bool)
    in_cap[cap] = True
    patch, mesh = faces[in_cap], faces[~in_cap]
    border = np.intersect1d(patch.ravel(), mesh.ravel())
    inner = np.setdiff1d(patch.ravel(), border)
    rng = np.random.default_rng(7)
    spacing = np.linalg.norm(points[patch[:, 0]] - points[patch[:, 1]], axis=1).mean()
    points = points.copy()
    points[inner] += rng.standard_normal((len(inner), 3)) * 1.5 * spacing
    # the mesh faces around the hole, and their edges, for the untangling
    near = np.linalg.norm(points[mesh].mean(axis=1) - centre, axis=1) < 2.0 * d[cap].max()
    nearby = mesh[near]
    n = len(points)
    a, b = nearby.ravel(), np.roll(nearby, -1, axis=1).ravel()
    edges = np.unique(np.maximum(a, b) + n * np.minimum(a, b))
    return points, patch, mesh, nearby, edges


def jobs(size):
    faces_wanted, patch_faces = (20_000, 120) if size == "small" else (640_000, 400)
    points, patch, mesh, nearby, edges = hole_scene(faces_wanted, patch_faces)
    k, m = len(patch), len(mesh)

    mask = qn.fill_crossing_mask(points, patch, mesh)
    assert np.array_equal(mask, np_crossing_mask(points, patch, mesh))
    counts = qn.fill_crossing_counts(points, patch, mesh)
    assert np.array_equal(counts, np_crossing_counts(points, patch, mesh))
    memory, known = qn.PairMemory(), {}
    assert np.array_equal(qn.fill_crossing_counts(points, patch, mesh, memory), counts)
    assert np.array_equal(np_crossing_counts(points, patch, mesh, known), counts)
    assert len(memory) == len(known)
    crossing = int(mask.sum())

    tag = f"k={k} m={m:,}"
    note = f"{crossing} of {k} patch triangles cross"
    return [
        Job(f"fill_crossing_mask 1 thread {tag}", lambda: qn.fill_crossing_mask(points, patch, mesh, threads=1),
            "NumPy transcription", lambda: np_crossing_mask(points, patch, mesh), note=note),
        Job(f"fill_crossing_mask all cores {tag}", lambda: qn.fill_crossing_mask(points, patch, mesh),
            "NumPy transcription", lambda: np_crossing_mask(points, patch, mesh), note=note),
        Job(f"fill_crossing_counts {tag}", lambda: qn.fill_crossing_counts(points, patch, mesh),
            "NumPy transcription", lambda: np_crossing_counts(points, patch, mesh)),
        Job(f"fill_crossing_counts memory {tag}", lambda: qn.fill_crossing_counts(points, patch, mesh, memory),
            "NumPy + dict", lambda: np_crossing_counts(points, patch, mesh, known),
            note="memory filled beforehand"),
        Job(f"fill_untangle 1 thread k={k} nearby={len(nearby):,}",
            lambda: qn.fill_untangle(points, patch, nearby, edges, threads=1)),
        Job(f"fill_untangle all cores k={k} nearby={len(nearby):,}",
            lambda: qn.fill_untangle(points, patch, nearby, edges)),
    ]
