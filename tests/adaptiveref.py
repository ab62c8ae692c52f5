"""A scalar transcription of the adaptive pick, in Python floats.

Every operation is one IEEE double operation in the order the documented
arithmetic fixes, so results compare bit for bit with the module. Slow: for
small meshes only.
"""
from __future__ import annotations

import math

import numpy as np

from helpers import NORM_FLOOR, einsum_dot, length, mean3, normal, sq, squared_length, sub, unit3

NAN = float("nan")


def moved_normal(c0, c1, c2, no_area):
    n = normal(c0, c1, c2)
    edges = [sq(sub(c0, c2)), sq(sub(c1, c0)), sq(sub(c2, c1))]
    longest = NAN if any(math.isnan(e) for e in edges) else max(edges)
    return unit3(n), length(n) <= no_area * longest


def largest_cosine(c0, c1, c2, mode):
    u, v, w = sub(c1, c0), sub(c2, c1), sub(c0, c2)
    neg = lambda x: (-x[0], -x[1], -x[2])  # noqa: E731
    lu, lv, lw = squared_length(u, mode), squared_length(v, mode), squared_length(w, mode)

    def divisor(p):
        if math.isnan(p) or p < 0:
            return NAN
        return max(math.sqrt(p), NORM_FLOOR)

    cosines = [einsum_dot(u, neg(w), mode) / divisor(lu * lw),
               einsum_dot(neg(u), v, mode) / divisor(lu * lv),
               einsum_dot(neg(v), w, mode) / divisor(lw * lv)]
    if any(math.isnan(c) for c in cosines):
        return NAN
    best = cosines[0]
    for c in cosines[1:]:
        if c > best:
            best = c
    return min(max(best, -1.0), 1.0)


class Mesh:
    """The checked inputs of one call as Python lists, with the tables."""

    def __init__(self, points, faces, edges, a, b, middle, free, surface, normals, degenerate):
        tolist = lambda x: [tuple(float(v) for v in row) for row in x]  # noqa: E731
        self.points = tolist(points)
        self.faces = [tuple(int(v) for v in f) for f in faces]
        self.a = [int(v) for v in a]
        self.b = [int(v) for v in b]
        self.middle = tolist(middle)
        self.free = [bool(v) for v in np.asarray(free).view(np.uint8)]
        self.surface = tolist(surface)
        self.normals = tolist(normals)
        self.degenerate = [bool(v) for v in np.asarray(degenerate).view(np.uint8)]
        n = len(self.points)
        self.neighbours = [[] for _ in range(n)]
        for p, q in edges:
            self.neighbours[int(p)].append(int(q))
            self.neighbours[int(q)].append(int(p))
        for lst in self.neighbours:
            lst.sort()
        self.vertex_faces = [[] for _ in range(n)]
        for f, face in enumerate(self.faces):
            for p in face:
                self.vertex_faces[p].append(f)


def moved_face(mesh, params, i, f):
    A, B = mesh.a[i], mesh.b[i]
    moved = [A if p == B else p for p in mesh.faces[f]]
    q = [mesh.middle[i] if p == A else mesh.points[p] for p in moved]
    centre = mean3(*q)
    normal, flat = moved_normal(*q, params["NO_AREA"])
    cosmax = largest_cosine(*q, params["dot"])
    well = cosmax < params["threshold"]
    if mesh.degenerate[f]:
        turned = well and einsum_dot(normal, mesh.surface[A], params["dot"]) < 0
    else:
        turned = flat or einsum_dot(normal, mesh.normals[f], params["dot"]) < 0.3
    free = any(mesh.free[p] for p in moved)
    rejects = (not free and not mesh.degenerate[f] and not (cosmax < params["threshold"])
               and not math.isnan(cosmax))
    rejects = rejects or ((not free and turned) if params["repair"] else turned)
    return centre, normal, rejects, well


def reach_fails(mesh, i, high):
    m = mesh.middle[i]
    for end in (mesh.a[i], mesh.b[i]):
        for q in mesh.neighbours[end]:
            if length(sub(mesh.points[q], m)) > high:
                return True
    return False


def pick_flags(mesh, lst, params, facing_away):
    rejected = [False if params["repair"] else reach_fails(mesh, i, params["high"]) for i in lst]
    for ends in (mesh.a, mesh.b):
        pairs = []
        for j, i in enumerate(lst):
            for f in mesh.vertex_faces[ends[i]]:
                face = mesh.faces[f]
                if mesh.a[i] in face and mesh.b[i] in face:
                    continue
                pairs.append((j, f))
        records = [moved_face(mesh, params, lst[j], f) for j, f in pairs]
        flags = None
        if facing_away is not None and pairs:
            centres = np.array([r[0] for r in records], dtype=np.float64).reshape(-1, 3)
            normals = np.array([r[1] for r in records], dtype=np.float64).reshape(-1, 3)
            flags = np.asarray(facing_away(centres, normals))
            assert flags.dtype == np.bool_ and flags.shape == (len(pairs),)
            flags = flags.view(np.uint8) != 0
        for k, (j, f) in enumerate(pairs):
            rejects, well = records[k][2], records[k][3]
            if rejects or (flags is not None and flags[k] and well):
                rejected[j] = True
    return [not r for r in rejected]


def adaptive_pick(points, faces, edges, a, b, middle, running, free, surface, normals, degenerate,
                  numbers, counts, repair, dot, facing_away=None):
    mesh = Mesh(points, faces, edges, a, b, middle, free, surface, normals, degenerate)
    params = dict(high=float(numbers[0]), NO_AREA=float(numbers[1]), threshold=float(numbers[2]),
                  repair=bool(repair), dot=dot)
    collapse_picks, lazy = int(counts[0]), int(counts[1])
    n, c = len(mesh.points), len(mesh.a)
    claims = [c] * n
    picked = [False] * c
    run = [int(i) for i in running]
    rounds = collapse_picks + lazy
    t = 0
    while t < rounds and run:
        if t == lazy:
            ok = pick_flags(mesh, run, params, facing_away)
            run = [i for i, keep in zip(run, ok) if keep]
            t += 1
            continue
        for i in run:
            claims[mesh.a[i]] = min(claims[mesh.a[i]], i)
            claims[mesh.b[i]] = min(claims[mesh.b[i]], i)

        def ring_min(p):
            return min([claims[p]] + [claims[q] for q in mesh.neighbours[p]])

        winners = [i for i in run if i == min(ring_min(mesh.a[i]), ring_min(mesh.b[i]))]
        for i in run:
            claims[mesh.a[i]] = c
            claims[mesh.b[i]] = c
        if t < lazy:
            ok = pick_flags(mesh, winners, params, facing_away)
            failed = {i for i, keep in zip(winners, ok) if not keep}
            run = [i for i in run if i not in failed]
            winners = [i for i, keep in zip(winners, ok) if keep]
        blocked = set()
        for i in winners:
            picked[i] = True
            for end in (mesh.a[i], mesh.b[i]):
                blocked.add(end)
                blocked.update(mesh.neighbours[end])
        run = [i for i in run if mesh.a[i] not in blocked and mesh.b[i] not in blocked]
        t += 1
    return np.array(picked, dtype=bool)
