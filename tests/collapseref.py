"""A plain-Python model of collapse_edges: the rounds of short-edge collapse
operation by operation (tables, candidates, evaluation, order, selection,
guards, fold checks with retry turns, application, stop rule), slow and
sequential, for comparing bit for bit with the module on small meshes.

It calls check, permutation and tolerated exactly where the rounds call
them, so a recording callable gives the same log for both."""
import numpy as np

from helpers import einsum_dot, length, mean3, normal, squared_length, sub, sum_dot, unit3

NONE32 = 0xFFFFFFFF
SMOOTH, LINE, CORNER = 0, 1, 2


# --- tables -------------------------------------------------------------------

class Tables:
    def __init__(self, faces, n, pairs, fixed):
        m = len(faces)
        key = lambda v, w: n * min(v, w) + max(v, w)  # noqa: E731
        corner_key = [key(faces[c // 3][c % 3], faces[c // 3][(c % 3 + 1) % 3]) for c in range(3 * m)]
        order = sorted(range(3 * m), key=lambda c: (corner_key[c], c))
        self.edges = []  # [a, b, opposite, other_opposite, face_count, oriented, half-edge corners]
        self.index = {}
        i = 0
        while i < len(order):
            j = i
            while j < len(order) and corner_key[order[j]] == corner_key[order[i]]:
                j += 1
            corners = order[i:j]
            c = corners[0]
            f, k = divmod(c, 3)
            a, b, opp = faces[f][k], faces[f][(k + 1) % 3], faces[f][(k + 2) % 3]
            other, oriented = -1, 0
            if len(corners) == 2:
                f2, k2 = divmod(corners[1], 3)
                other = faces[f2][(k2 + 2) % 3]
                oriented = int(faces[f2][k2] == b)
            self.index[corner_key[c]] = len(self.edges)
            self.edges.append((a, b, opp, other, len(corners), oriented, corners))
            i = j
        self.n = n
        self.flags = [0 if (e[4] == 2 and e[5] == 1) else 1 for e in self.edges]
        for p in pairs:
            v, w = p & NONE32, p >> 32
            e = self.find(v, w)
            if v != w and e is not None:
                self.flags[e] = 1
        count = [0] * n
        for e, r in enumerate(self.edges):
            if self.flags[e]:
                count[r[0]] += 1
                count[r[1]] += 1
        self.cls = [SMOOTH if c == 0 else LINE if c == 2 else CORNER for c in count]
        for r in self.edges:
            if r[4] > 2:
                self.cls[r[0]] = self.cls[r[1]] = CORNER
        for i, f in enumerate(fixed):
            if f:
                self.cls[i] = CORNER
        self.first, self.second, self.count = [NONE32] * n, [NONE32] * n, [0] * n

        def record(at, value):
            if self.count[at] == 0:
                self.first[at] = value
            elif self.count[at] == 1:
                self.second[at] = value
            self.count[at] += 1

        for e, r in enumerate(self.edges):
            if self.flags[e]:
                record(r[0], r[1])
        for e, r in enumerate(self.edges):
            if self.flags[e]:
                record(r[1], r[0])
        nb = [set() for _ in range(n)]
        for r in self.edges:
            nb[r[0]].add(r[1])
            nb[r[1]].add(r[0])
        self.neighbours = [sorted(s) for s in nb]
        self.vfaces = [[] for _ in range(n)]
        for f, face in enumerate(faces):
            for v in face:
                self.vfaces[v].append(f)

    def find(self, v, w):
        return self.index.get(self.n * min(v, w) + max(v, w))

    def face_pairs(self, group):
        out = []
        for r in self.edges:
            hs = r[6]
            for j in range(1, len(hs)):
                lo, hi = hs[j - 1] // 3, hs[j] // 3
                if group[lo] != NONE32 or group[hi] != NONE32:
                    out.append((lo, hi))
        return out


# --- the rounds ---------------------------------------------------------------

def collapse_ref(points, faces, pairs, fixed, lengths, cosines, stop_share, rounds, passes, dot, check,
                 permutation, tolerated=None):
    P = [tuple(float(x) for x in row) for row in np.asarray(points)]
    F = [tuple(int(x) for x in row) for row in np.asarray(faces)]
    n = len(P)
    Q = [(max(int(v), int(w)) << 32) | min(int(v), int(w)) for v, w in np.asarray(pairs)]
    fixed = [bool(x) for x in np.asarray(fixed)]
    target = list(range(n))
    min_length, reach, flat = lengths
    fold_guard, facing, fold_cosine, line_turn = cosines

    def result(done):
        return (np.array(P, dtype=np.float64).reshape(n, 3), np.array(F, dtype=np.int64).reshape(-1, 3),
                np.array(target, dtype=np.int64), done)

    if rounds == 0:
        return result(0)
    for r in range(rounds):
        check()
        T = Tables(F, n, Q, fixed)
        cls = T.cls

        # candidates, in edge order: (edge, moving, staying, length)
        cands = []
        for e, (a, b, opp, other, fc, oriented, _) in enumerate(T.edges):
            L = length(sub(P[a], P[b]))
            if not (min_length > L):
                continue
            if not (oriented or fc == 1):
                continue
            ca, cb, feat = cls[a], cls[b], T.flags[e]
            if not feat:
                mv = a if ca == SMOOTH else b if cb == SMOOTH else None
            elif ca == SMOOTH or cb == SMOOTH:
                mv = None
            else:
                mv = a if ca == LINE else b if cb == LINE else None
            if mv is None:
                continue
            o = b if mv == a else a
            if cls[mv] == LINE and T.count[mv] == 2:
                nxt = T.second[mv] if T.first[mv] == o else T.first[mv]
                u = unit3(sub(P[mv], P[o]))
                v = unit3(sub(P[nxt], P[mv]))
                if not (sum_dot(u, v) >= line_turn):
                    continue
            cands.append((e, mv, o, L))
        if not cands:
            return result(r)

        def goal(A, B):
            if cls[A] == SMOOTH and cls[B] == SMOOTH:
                return tuple((P[A][k] + P[B][k]) * 0.5 for k in range(3))
            return P[B]

        kept = []
        for cand in cands:
            e, A, B, _ = cand
            t = goal(A, B)
            na, nb = T.neighbours[A], T.neighbours[B]
            if not na or not nb:
                continue
            if len(set(na) & set(nb)) != 1 + (T.edges[e][4] == 2):
                continue
            if any(squared_length(sub(t, P[v]), dot) > reach for v in na + nb if v != A and v != B):
                continue
            kept.append(cand)
        if not kept:
            return result(r)
        c = len(kept)
        if r == 0:
            order = sorted(range(c), key=lambda i: (-kept[i][3], i))
        else:
            got = permutation(c)
            if not (isinstance(got, np.ndarray) and got.ndim == 1 and got.dtype == np.int64):
                raise TypeError("permutation: a 1-D int64 array wanted")
            order = [int(x) for x in got.astype(np.uint64)]
            if len(order) != c or sorted(order) != list(range(c)):
                raise ValueError("not a permutation")
        prio = [0] * c
        for i, o in enumerate(order):
            prio[o] = i

        # selection
        mov = [k[1] for k in kept]
        sty = [k[2] for k in kept]
        claim = [-1] * n
        mark = [0] * n
        pending, selected = [1] * c, [0] * c
        ring = lambda p: {q for f in T.vfaces[p] for q in F[f]}  # noqa: E731
        for _ in range(passes):
            pend = [i for i in range(c) if pending[i]]
            if not pend:
                break
            for i in pend:
                claim[mov[i]] = max(claim[mov[i]], prio[i])
                claim[sty[i]] = max(claim[sty[i]], prio[i])
            top = lambda p: max((claim[q] for q in ring(p)), default=-1)  # noqa: E731
            wins = [i for i in pend if prio[i] == top(mov[i]) and prio[i] == top(sty[i])]
            for w in wins:
                selected[w] = 1
                mark[mov[w]] = mark[sty[w]] = 1
            for i in pend:
                if selected[i] or any(mark[q] for q in ring(mov[i]) | ring(sty[i])):
                    pending[i] = 0
            for i in pend:
                claim[mov[i]] = claim[sty[i]] = -1
            for w in wins:
                mark[mov[w]] = mark[sty[w]] = 0
        sel = [(kept[i][0], mov[i], sty[i], goal(mov[i], sty[i])) for i in range(c) if selected[i]]
        k = len(sel)

        # topology guard
        def topology(e, A, B):
            a, b, g, h = T.edges[e][0], T.edges[e][1], T.edges[e][2], T.edges[e][3]
            if h != -1:
                gh = T.find(g, h)
                if gh is not None and (T.edges[gh][2], T.edges[gh][3]) in ((a, b), (b, a)):
                    return False
            two = lambda v, w: T.find(v, w) is not None and T.edges[T.find(v, w)][4] == 2  # noqa: E731
            if not (two(g, A) and two(g, B)):
                return False
            return h == -1 or (two(h, A) and two(h, B))

        topo = [topology(e, A, B) for e, A, B, _ in sel]
        check()

        # geometry guard
        def face_normal(f):
            return normal(*(P[v] for v in F[f]))

        def geometry(A, B, t):
            around = T.vfaces[A] + T.vfaces[B]
            M = [0.0, 0.0, 0.0]
            for f in around:
                nf = face_normal(f)
                M = [M[q] + nf[q] for q in range(3)]
            um = unit3(M)
            for f in around:
                if A in F[f] and B in F[f]:
                    continue
                uo = unit3(face_normal(f))
                nn = normal(*(t if v in (A, B) else P[v] for v in F[f]))
                L = length(nn)
                c1 = ((0.0 + uo[0] * nn[0]) + uo[1] * nn[1]) + uo[2] * nn[2]
                c2 = ((0.0 + um[0] * nn[0]) + um[1] * nn[1]) + um[2] * nn[2]
                if facing * L >= c1 and facing * L >= c2:
                    return False
                if flat >= L:
                    return False
            return True

        applied = [int(topo[j] and geometry(A, B, t)) for j, (_, A, B, t) in enumerate(sel)]

        # fold checks
        group = [NONE32] * len(F)
        for j, (_, A, B, _) in enumerate(sel):
            for f in T.vfaces[A]:
                group[f] = j
        for j, (_, A, B, _) in enumerate(sel):
            for f in T.vfaces[B]:
                group[f] = j
        fpairs = T.face_pairs(group)

        def ask(centres):
            if tolerated is None:
                return None
            got = tolerated(np.array(centres, dtype=np.float64).reshape(-1, 3))
            if not (isinstance(got, np.ndarray) and got.ndim == 1 and got.dtype == np.bool_):
                raise TypeError("tolerated: a 1-D bool array wanted")
            if len(got) != len(centres):
                raise ValueError("tolerated: one flag per centre wanted")
            return [bool(x) for x in got]

        before = [0] * k
        folds = []
        for f1, f2 in fpairs:
            cs = einsum_dot(unit3(face_normal(f1)), unit3(face_normal(f2)), dot)
            if cs < fold_guard:
                folds.append((f1, f2, cs))
        for f1, f2, _ in folds:
            if group[f1] != NONE32:
                before[group[f1]] += 1
            if group[f2] != NONE32 and group[f2] != group[f1]:
                before[group[f2]] += 1
        sharp = [x for x in folds if x[2] < fold_cosine]
        if sharp:
            cf = lambda f: mean3(*(P[v] for v in F[f]))  # noqa: E731
            ask([tuple((cf(f1)[q] + cf(f2)[q]) * 0.5 for q in range(3)) for f1, f2, _ in sharp])

        for turn in (1, 2, 3):
            check()
            live = {j for j in range(k) if applied[j]}
            label = list(range(n))
            owner = {}
            for j in sorted(live):
                label[sel[j][1]] = sel[j][2]
                owner[sel[j][2]] = j
            survives = lambda f: len({label[v] for v in F[f]}) == 3  # noqa: E731
            tests, vanish = [], []
            for f1, f2 in fpairs:
                s1, s2 = survives(f1), survives(f2)
                if s1 and s2:
                    tests.append((f1, f2))
                elif s1 != s2:
                    vanish.append((f2, f1) if s1 else (f1, f2))
            vanish.sort(key=lambda x: x[0])  # stable
            for i in range(1, len(vanish)):
                if vanish[i - 1][0] == vanish[i][0]:
                    tests.append((vanish[i - 1][1], vanish[i][1]))
            tests = [(f1, f2) for f1, f2 in tests if group[f1] in live or group[f2] in live]

            def where(v):
                lv = label[v]
                return sel[owner[lv]][3] if lv in owner else P[lv]

            after, rejected = [0] * k, [0] * k
            folds = []
            for f1, f2 in tests:
                u1 = unit3(normal(*(where(v) for v in F[f1])))
                u2 = unit3(normal(*(where(v) for v in F[f2])))
                cs = einsum_dot(u1, u2, dot)
                if cs < fold_guard:
                    folds.append((f1, f2, cs))
            for f1, f2, _ in folds:
                if group[f1] in live:
                    after[group[f1]] += 1
                if group[f2] != group[f1] and group[f2] in live:
                    after[group[f2]] += 1
            sharp = [x for x in folds if x[2] < fold_cosine]
            if sharp:
                cm = lambda f: mean3(*(where(v) for v in F[f]))  # noqa: E731
                flags = ask([tuple((cm(f1)[q] + cm(f2)[q]) * 0.5 for q in range(3)) for f1, f2, _ in sharp])
                for i, (f1, f2, _) in enumerate(sharp):
                    if flags is None or not flags[i]:
                        for g in (group[f1], group[f2]):
                            if g in live:
                                rejected[g] = 1
            bad = [j for j in range(k) if applied[j] and (after[j] > before[j] or rejected[j])]
            if not bad:
                break
            for j in bad:
                applied[j] = 0

        done = sum(applied)
        if done == 0:
            return result(r)
        label = list(range(n))
        for j in range(k):
            if applied[j]:
                _, A, B, t = sel[j]
                P[B] = t
                label[A] = B
        F = [tuple(label[v] for v in f) for f in F]
        F = [f for f in F if len(set(f)) == 3]
        target = [label[t] for t in target]
        mapped = set()
        for q in Q:
            v, w = label[q & NONE32], label[q >> 32]
            if v != w:
                mapped.add((max(v, w) << 32) | min(v, w))
        Q = sorted(mapped)
        if float(len(F)) * stop_share > float(done):
            return result(r + 1)
    return result(rounds)
