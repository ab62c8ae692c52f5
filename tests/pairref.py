"""A scalar transcription of the exact triangle-pair tests, in Python floats.

Every operation is one IEEE double operation in the order the native tests
use, so the answers match bit for bit. `fused=True` uses an exact fused
multiply-add built on fractions.
"""
from __future__ import annotations

import math

from helpers import NORM_FLOOR, cross, fma, length, nan_max, nan_min, sub

HIT_DET_FACTOR = 1e-12
HIT_MARGIN = 1e-9
HIT_END = 0.999999999


def pair_dot(a, b, fused=False):
    if fused:
        return a[1] * b[1] + fma(a[2], b[2], a[0] * b[0])
    return (a[0] * b[0] + a[2] * b[2]) + a[1] * b[1]


def divisor(n):
    return n if math.isnan(n) else max(n, NORM_FLOOR)


def tolerance(scale):
    return 1e-9 * scale if (scale >= 1e-300 or math.isnan(scale)) else 1e-309


def segment_hit(p, q, t, fused=False):
    d = sub(q, p)
    e1 = sub(t[1], t[0])
    e2 = sub(t[2], t[0])
    h = cross(d, e2)
    det = pair_dot(e1, h, fused)
    limit = ((length(e1) * length(d)) * length(e2)) * HIT_DET_FACTOR
    if not abs(det) > limit:
        return False
    inv = 1.0 / det
    s = sub(p, t[0])
    u = pair_dot(s, h, fused) * inv
    if not u > HIT_MARGIN:
        return False
    qv = cross(s, e1)
    v = pair_dot(d, qv, fused) * inv
    if not v > HIT_MARGIN:
        return False
    tt = pair_dot(e2, qv, fused) * inv
    return tt > HIT_MARGIN and tt < HIT_END and (u + v) < HIT_END


def edge_hits(a, b, fused=False):
    for k in range(3):
        j = (k + 1) % 3
        if segment_hit(a[k], a[j], b, fused) or segment_hit(b[k], b[j], a, fused):
            return True
    return False


def coplanar_overlap(a, b, scale, fused=False):
    tol = tolerance(scale)
    size = scale * tol
    na = cross(sub(a[1], a[0]), sub(a[2], a[0]))
    nb = cross(sub(b[1], b[0]), sub(b[2], b[0]))
    la = length(na)
    if not la > size or not length(nb) > size:
        return False
    ma = (na[0] / la, na[1] / la, na[2] / la)
    for k in range(3):
        if not abs(pair_dot(ma, sub(b[k], a[0]), fused)) <= tol:
            return False
    ax, ay, az = abs(na[0]), abs(na[1]), abs(na[2])
    m = ay if ay > ax else ax
    keep = (0, 1) if az > m else ((0, 2) if ay > ax else (1, 2))
    pts = [(0.0, 0.0)]
    for w in (sub(a[1], a[0]), sub(a[2], a[0]), sub(b[0], a[0]), sub(b[1], a[0]), sub(b[2], a[0])):
        pts.append((w[keep[0]], w[keep[1]]))
    for f, t in ((0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3)):
        du = pts[t][0] - pts[f][0]
        dv = pts[t][1] - pts[f][1]
        div = divisor(math.sqrt(du * du + dv * dv))
        nu, nv = -dv / div, du / div
        bounds = []
        for base in (0, 3):
            s = pts[base][0] * nu + pts[base][1] * nv
            lo = hi = s
            for k in (1, 2):
                s = pts[base + k][0] * nu + pts[base + k][1] * nv
                lo, hi = nan_min(lo, s), nan_max(hi, s)
            bounds.append((lo, hi))
        overlap = nan_min(bounds[0][1], bounds[1][1]) - nan_max(bounds[0][0], bounds[1][0])
        if not overlap > tol:
            return False
    return True


def triangle_interval(tol, direction, t, d, fused=False):
    lo, hi = math.inf, -math.inf
    for i in range(3):
        j = (i + 1) % 3
        if (d[i] > tol and d[j] < -tol) or (d[i] < -tol and d[j] > tol):
            u = d[i] / (d[i] - d[j])
            p = tuple((t[j][c] - t[i][c]) * u + t[i][c] for c in range(3))
            s = pair_dot(direction, p, fused)
            lo, hi = nan_min(lo, s), nan_max(hi, s)
        if abs(d[i]) <= tol:
            s = pair_dot(direction, t[i], fused)
            lo, hi = nan_min(lo, s), nan_max(hi, s)
    return lo, hi


def transversal_crossing(a, b, scale, fused=False):
    tol = tolerance(scale)
    size = scale * tol
    na = cross(sub(a[1], a[0]), sub(a[2], a[0]))
    nb = cross(sub(b[1], b[0]), sub(b[2], b[0]))
    la, lb = length(na), length(nb)
    if not la > size or not lb > size:
        return False
    ma = (na[0] / la, na[1] / la, na[2] / la)
    mb = (nb[0] / lb, nb[1] / lb, nb[2] / lb)
    da = [pair_dot(mb, sub(a[k], b[0]), fused) for k in range(3)]
    db = [pair_dot(ma, sub(b[k], a[0]), fused) for k in range(3)]
    if not (any(x > tol for x in da) and any(x < -tol for x in da)
            and any(x > tol for x in db) and any(x < -tol for x in db)):
        return False
    line = cross(ma, mb)
    div = divisor(length(line))
    direction = (line[0] / div, line[1] / div, line[2] / div)
    lo_a, hi_a = triangle_interval(tol, direction, a, da, fused)
    lo_b, hi_b = triangle_interval(tol, direction, b, db, fused)
    return nan_min(hi_a, hi_b) - nan_max(lo_a, lo_b) > scale * 1e-7


def pair_bits(a, b, scale, fused=False):
    """The byte crossing_tests gives for one pair (a, b: 3x3 nested sequences)."""
    a = [tuple(map(float, r)) for r in a]
    b = [tuple(map(float, r)) for r in b]
    scale = float(scale)
    return (int(edge_hits(a, b, fused)) | 2 * int(coplanar_overlap(a, b, scale, fused))
            | 4 * int(transversal_crossing(a, b, scale, fused)))
