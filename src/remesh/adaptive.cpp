/*
 * Chooses which candidate edges collapse, and reads and checks the rows that choice works on. The
 * readers come first, since the rounds index with the ids without testing them again.
 * adaptive_pick_rounds builds the neighbour and face tables, then lets candidates compete by id
 * through claims on their end points; pick_flags tests them by reach, by their moved faces at one
 * end and then the other, and by the optional guard. Early rounds test just their winners, one
 * round then tests all that still run, and later rounds pick untested. Claims and marks are shared
 * between threads and cleared within each round.
 */
#include "adaptive.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace qn {

namespace {

// Takes the product of two squared lengths and gives the product of the lengths: 4 and 9 give 36,
// then 6. The floor keeps an edge of length zero from dividing by zero; a negative or NaN product
// becomes NaN, which largest_cosine passes on.
double cosine_divisor(double product) noexcept {
    if (std::isnan(product) || product < 0.0) return std::numeric_limits<double>::quiet_NaN();
    const double root = std::sqrt(product);
    return root < NORM_FLOOR ? NORM_FLOOR : root;
}

Vec3 neg3(const Vec3& v) noexcept { return {-v[0], -v[1], -v[2]}; }

}  // namespace

// The flat test compares twice the area with a squared length, so it does not depend on scale. For
// corners (0,0,0), (1,0,0), (0,1,0) the length is 1 and the largest squared edge 2; with no_area
// 0.01 that is 1 <= 0.02, so not flat.
MovedNormal moved_normal(const Vec3& c0, const Vec3& c1, const Vec3& c2, double no_area) noexcept {
    const Vec3 n = triangle_normal(c0, c1, c2);
    const double s = squared_norm3(n);
    const double length = std::sqrt(s);
    const double d = unit_divisor(s);
    MovedNormal r;
    r.normal = {n[0] / d, n[1] / d, n[2] / d};
    const double e0 = squared_norm3(sub3(c0, c2));
    const double e1 = squared_norm3(sub3(c1, c0));
    const double e2 = squared_norm3(sub3(c2, c1));
    double longest = std::numeric_limits<double>::quiet_NaN();
    // Tested up front because a > comparison would pass over a NaN in e1 or e2. With longest left
    // NaN the comparison below is false and the triangle is not flat.
    if (!std::isnan(e0) && !std::isnan(e1) && !std::isnan(e2)) {
        longest = e0;
        if (e1 > longest) longest = e1;
        if (e2 > longest) longest = e2;
    }
    // With <= a triangle shrunk to one point counts as flat, as 0 <= 0.
    r.flat = length <= no_area * longest;
    return r;
}

// The largest cosine belongs to the smallest angle, so a high value means a thin corner. The edges
// u, v, w run round the triangle; a corner needs both edges leaving it, hence one is negated in
// each product. For (0,0,0), (1,0,0), (0,1,0) the cosines are 0, 0.707 and 0.707, and 0.707 is
// returned.
double largest_cosine(const Vec3& c0, const Vec3& c1, const Vec3& c2, DotMode mode) noexcept {
    const Vec3 u = sub3(c1, c0);
    const Vec3 v = sub3(c2, c1);
    const Vec3 w = sub3(c0, c2);
    const double lu = mode_squared_norm(u, mode);
    const double lv = mode_squared_norm(v, mode);
    const double lw = mode_squared_norm(w, mode);
    const double cos0 = einsum_dot(u, neg3(w), mode) / cosine_divisor(lu * lw);
    const double cos1 = einsum_dot(neg3(u), v, mode) / cosine_divisor(lu * lv);
    const double cos2 = einsum_dot(neg3(v), w, mode) / cosine_divisor(lw * lv);
    if (std::isnan(cos0) || std::isnan(cos1) || std::isnan(cos2)) return std::numeric_limits<double>::quiet_NaN();
    double best = cos0;
    if (cos1 > best) best = cos1;
    if (cos2 > best) best = cos2;
    // Rounding can carry the quotient of parallel edges slightly past 1 or -1.
    if (best < -1.0) best = -1.0;
    if (best > 1.0) best = 1.0;
    return best;
}

// Runs on the calling thread with the same kernels the pick uses; row t of every column belongs to
// triangle t.
AdaptiveArithmetic adaptive_arithmetic(std::span<const Triangle> triangles, double no_area, DotMode mode) {
    const std::size_t k = triangles.size();
    AdaptiveArithmetic r;
    r.cosines.resize(k);
    r.normals.resize(k);
    r.flat.resize(k);
    r.means.resize(k);
    for (std::size_t t = 0; t < k; ++t) {
        const MovedNormal m = moved_normal(triangles[t][0], triangles[t][1], triangles[t][2], no_area);
        r.normals[t] = m.normal;
        r.flat[t] = m.flat ? 1 : 0;
    }
    for (std::size_t t = 0; t < k; ++t)
        r.cosines[t] = largest_cosine(triangles[t][0], triangles[t][1], triangles[t][2], mode);
    for (std::size_t t = 0; t < k; ++t) r.means[t] = mean3(triangles[t][0], triangles[t][1], triangles[t][2]);
    return r;
}

namespace {

// Least piece lengths of the parallel loops of the tests and of the winners.
constexpr std::size_t TEST_PIECE = 256;
constexpr std::size_t WINNER_PIECE = 1024;

// The bound 0.3 of a moved normal against the face's old normal.
constexpr double TURN_BOUND = 0.3;

// One face of a pass: entry j of the tested list, face f round its end.
struct RingFace {
    // A position in the tested list, not a candidate id: list[entry] is the id, while the rejected
    // flags are indexed by entry itself.
    std::uint32_t entry;
    std::uint32_t face;
    Face corners;  // the face's corners, read once
};

// rejects alone turns the candidate down; well_shaped decides whether the guard's flag on this
// face counts.
struct MovedFace {
    Vec3 centre;
    Vec3 normal;
    bool rejects;
    bool well_shaped;
};

// The entries of `list` that keep(entry) holds, in list order.
template <class Keep>
std::vector<std::uint32_t> kept_entries(const std::vector<std::uint32_t>& list, Keep keep) {
    return ordered_collect<std::uint32_t>(list.size(), WINNER_PIECE, [&](std::size_t j, auto&& put) {
        if (keep(list[j])) put(list[j]);
    });
}

// The comparison is strict: with high 1.5 a neighbour at exactly 1.5 passes and one at 1.6 fails.
bool reaches_too_far(const PickInput& in, std::uint32_t i, double high) noexcept {
    const Vec3& m = in.middle[i];
    for (const std::uint32_t end : {in.a[i], in.b[i]})
        for (const std::uint32_t q : in.neighbours.of(end))
            if (norm3(sub3(in.points[q], m)) > high) return true;
    return false;
}

// 1 where the reach test fails.
std::vector<std::uint8_t> reach_test(const PickInput& in, std::span<const std::uint32_t> list, double high) {
    std::vector<std::uint8_t> fails(list.size());
    parallel_for(0, list.size(), TEST_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) fails[j] = reaches_too_far(in, list[j], high) ? 1 : 0;
    });
    return fails;
}

// The faces round one end of every entry (a for pass 1, b for pass 2),
// in entry order and ascending face id, without those on the edge itself.
std::vector<RingFace> ring_faces(const PickInput& in, std::span<const std::uint32_t> list, bool at_a) {
    return ordered_collect<RingFace>(list.size(), TEST_PIECE, [&](std::size_t j, auto&& put) {
        const std::uint32_t i = list[j];
        const std::uint32_t A = in.a[i], B = in.b[i];
        for (const std::uint32_t f : in.vertex_faces.of(at_a ? A : B)) {
            const Face& face = in.faces[f];
            // Both ends move to the same middle, so such a face would have two equal corners and
            // nothing to test. Skipping it also means that no face of an entry comes up in both
            // passes.
            if (has_corner(face, A) && has_corner(face, B)) continue;
            put({static_cast<std::uint32_t>(j), f, face});
        }
    });
}

MovedFace moved_face(const PickInput& in, const PickParams& params, std::uint32_t i, const RingFace& pair) noexcept {
    const std::uint32_t A = in.a[i], B = in.b[i];
    const std::uint32_t f = pair.face;
    const Face& face = pair.corners;
    std::uint32_t moved[3];
    Vec3 q[3];
    for (int k = 0; k < 3; ++k) {
        // End B takes A's id, so both ends read the middle point. With A = 4 and B = 7, face (7,
        // 2, 9) becomes (4, 2, 9) at the middle, point 2 and point 9. The free test below uses
        // these ids too, so it reads A's flag in place of B's.
        moved[k] = face[k] == B ? A : face[k];
        q[k] = moved[k] == A ? in.middle[i] : in.points[moved[k]];
    }
    MovedFace r;
    r.centre = mean3(q[0], q[1], q[2]);
    const MovedNormal mn = moved_normal(q[0], q[1], q[2], params.NO_AREA);
    r.normal = mn.normal;
    const double cosmax = largest_cosine(q[0], q[1], q[2], params.dot);
    r.well_shaped = cosmax < params.threshold;
    const bool degenerate = in.degenerate[f] != 0;
    bool turned;
    // A degenerate face is not held against its own old normal but against the surface direction
    // at A, with bound 0, and just when the moved face is well shaped. Any other face is turned
    // when it goes flat or its normal's product with the old one is below 0.3, about 72.5 degrees
    // between unit normals.
    if (degenerate) turned = r.well_shaped && einsum_dot(r.normal, in.surface[A], params.dot) < 0.0;
    else turned = mn.flat || einsum_dot(r.normal, in.normals[f], params.dot) < TURN_BOUND;
    const bool free_corner = in.free[moved[0]] != 0 || in.free[moved[1]] != 0 || in.free[moved[2]] != 0;
    // A cosine equal to the threshold is already bad. NaN is left out here, so it does not reject
    // by shape, though it does not count as well shaped either.
    const bool badly_shaped = !free_corner && !degenerate && !(cosmax < params.threshold) && !std::isnan(cosmax);
    // In repair mode a free corner excuses a face from the turn test as well; otherwise it excuses
    // it from the shape test alone.
    const bool turn_rejects = params.repair ? (!free_corner && turned) : turned;
    r.rejects = badly_shaped || turn_rejects;
    return r;
}

// The moved faces of one pass, as columns: the guard takes the centres and
// normals as they are.
struct MovedFaces {
    std::vector<Vec3> centres;
    std::vector<Vec3> normals;
    std::vector<std::uint8_t> rejects;
    std::vector<std::uint8_t> well_shaped;
};

// Row k of each column belongs to pairs[k]. The columns get their full size first, so the threads
// write separate rows without growing anything.
MovedFaces moved_faces(const PickInput& in, std::span<const std::uint32_t> list, std::span<const RingFace> pairs,
                       const PickParams& params) {
    MovedFaces r;
    const std::size_t w = pairs.size();
    r.centres.resize(w);
    r.normals.resize(w);
    r.rejects.resize(w);
    r.well_shaped.resize(w);
    parallel_for(0, w, TEST_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
            const MovedFace m = moved_face(in, params, list[pairs[k].entry], pairs[k]);
            r.centres[k] = m.centre;
            r.normals[k] = m.normal;
            r.rejects[k] = m.rejects ? 1 : 0;
            r.well_shaped[k] = m.well_shaped ? 1 : 0;
        }
    });
    return r;
}

}  // namespace

namespace {

// Least piece length of the row readers.
constexpr std::size_t READ_PIECE = 16384;

// Runs `check(i)` (a RowCheck, reading and copying row i) over all rows and
// returns the error of the lowest bad row, whatever the schedule.
template <class Check>
RowCheck first_bad_row(std::size_t count, bool parallel, Check check) {
    const std::size_t bad = least_failure(
        count, READ_PIECE, parallel, count, [](std::size_t s) { return s; },
        [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                if (check(i) != RowCheck::ok) return i;
            // count stands for a piece without a bad row, being past every valid index.
            return count;
        });
    // The search gives an index without its kind of error, so that row is checked once more,
    // writing the same values to the output again.
    return bad < count ? check(bad) : RowCheck::ok;
}

bool to_id(std::int64_t v, std::uint64_t bound, std::uint32_t& id) noexcept {
    // The sign is tested before the cast, which would turn -1 into a huge number. id is written
    // only for a valid value, and the narrowing keeps that value as long as bound is at most 2^32.
    if (v < 0 || static_cast<std::uint64_t>(v) >= bound) return false;
    id = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Range comes before distinctness within a row: with n = 4, (1, 9, 1) is out_of_range and (1, 2,
// 1) is corner_twice. After an error out has its full size but may hold rows not filled in.
RowCheck read_faces(const StridedRows<std::int64_t>& rows, std::uint64_t n, bool parallel, BulkVector<Face>& out) {
    out.resize(rows.rows);
    return first_bad_row(rows.rows, parallel, [&](std::size_t i) {
        Face& f = out[i];
        for (int j = 0; j < 3; ++j)
            if (!to_id(rows.at(i, j), n, f[j])) return RowCheck::out_of_range;
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) return RowCheck::corner_twice;
        return RowCheck::ok;
    });
}

RowCheck read_edges(const StridedRows<std::int64_t>& rows, std::uint64_t n, bool parallel, BulkVector<IdPair>& out) {
    out.resize(rows.rows);
    return first_bad_row(rows.rows, parallel, [&](std::size_t i) {
        IdPair& e = out[i];
        for (int j = 0; j < 2; ++j)
            if (!to_id(rows.at(i, j), n, e[j])) return RowCheck::out_of_range;
        return e[0] == e[1] ? RowCheck::self_edge : RowCheck::ok;
    });
}

RowCheck read_ids(const StridedRows<std::int64_t>& column, std::uint64_t bound, bool parallel,
                  BulkVector<std::uint32_t>& out) {
    out.resize(column.rows);
    return first_bad_row(column.rows, parallel, [&](std::size_t i) {
        return to_id(column.at(i, 0), bound, out[i]) ? RowCheck::ok : RowCheck::out_of_range;
    });
}

void read_rows(const StridedRows<double>& rows, bool parallel, BulkVector<Vec3>& out) {
    out.resize(rows.rows);
    parallel_for_if(parallel, rows.rows, READ_PIECE, [&](std::size_t lo, std::size_t hi) {
        // Rows packed like Vec3 are copied as one block; any other strides, such as those of a
        // transposed array, go element by element.
        if (rows.row_stride == static_cast<std::ptrdiff_t>(sizeof(Vec3)) &&
            rows.col_stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
            // An empty piece skips memcpy, whose pointers have to be valid even for zero bytes.
            if (hi > lo) std::memcpy(out.data() + lo, rows.data + lo * sizeof(Vec3), (hi - lo) * sizeof(Vec3));
            return;
        }
        for (std::size_t i = lo; i < hi; ++i)
            for (int j = 0; j < 3; ++j) out[i][j] = rows.at(i, j);
    });
}

void read_flags(const StridedRows<std::uint8_t>& column, bool parallel, BulkVector<std::uint8_t>& out) {
    out.resize(column.rows);
    parallel_for_if(parallel, column.rows, READ_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = column.at(i, 0) != 0 ? 1 : 0;
    });
}

// Collects rejections by position in list and inverts them at the end. In repair mode the reach
// test is skipped and every entry starts as not rejected.
HookStatus pick_flags(const PickInput& input, std::span<const std::uint32_t> list, const PickParams& params,
                      const FacingAwayHook& facing_away, std::vector<std::uint8_t>& passed) {
    std::vector<std::uint8_t> rejected =
        params.repair ? std::vector<std::uint8_t>(list.size(), 0) : reach_test(input, list, params.high);
    std::vector<std::uint8_t> flags;
    // One pass per end, so the guard is called at most twice. Entries already rejected are not
    // taken out, so their faces still reach the guard in the second pass.
    for (const bool at_a : {true, false}) {
        const std::vector<RingFace> pairs = ring_faces(input, list, at_a);
        const MovedFaces moved = moved_faces(input, list, pairs, params);
        const bool asked = facing_away.present() && !pairs.empty();
        if (asked) {
            flags.clear();
            if (facing_away(moved.centres, moved.normals, flags) != HookStatus::ok) return HookStatus::failed;
        }
        // Several pairs of one entry may reject it at once; each writes 1.
        parallel_for(0, pairs.size(), TEST_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) {
                // Flags missing at the end of a short answer count as not facing away.
                const bool away = asked && k < flags.size() && flags[k] != 0;
                if (moved.rejects[k] || (away && moved.well_shaped[k]))
                    std::atomic_ref<std::uint8_t>(rejected[pairs[k].entry]).store(1, std::memory_order_relaxed);
            }
        });
    }
    passed.resize(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) passed[j] = rejected[j] ? 0 : 1;
    return HookStatus::ok;
}

// Lower ids win. The smallest running id always holds the least claim round its ends, so each
// claim round has a winner, which is then picked or failed, and the running list shrinks. If the
// guard fails, picked keeps the picks made so far.
HookStatus adaptive_pick_rounds(PickInput& input, std::span<const IdPair> edges,
                                std::span<const std::uint32_t> running_ids, const PickParams& params,
                                const FacingAwayHook& facing_away, std::vector<std::uint8_t>& picked) {
    const std::uint64_t n = input.points.size();
    const std::uint32_t c = static_cast<std::uint32_t>(input.a.size());
    input.neighbours = vertex_neighbours(edges, n);
    input.vertex_faces = vertex_faces(input.faces, n);
    const PickInput& in = input;

    std::vector<std::uint32_t> claims(n, c);  // c: no claim
    std::vector<std::uint8_t> blocked(n, 0);
    // Winners that failed their test, by id: out of the running list for
    // good, every copy of them.
    std::vector<std::uint8_t> failed(c, 0);
    picked.assign(c, 0);
    std::vector<std::uint32_t> running(running_ids.begin(), running_ids.end());

    // A sum that does not fit means "no end" rather than a wrapped, small count.
    const std::uint64_t lazy = params.LAZY_PICKS;
    // With LAZY_PICKS 3 and COLLAPSE_PICKS 5 there are 8 rounds: 0 to 2 test their winners, 3
    // tests the whole running list and picks nothing, 4 to 7 pick without a test.
    const std::uint64_t rounds = params.COLLAPSE_PICKS > std::numeric_limits<std::uint64_t>::max() - lazy
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : params.COLLAPSE_PICKS + lazy;

    auto ring_min_claim = [&](std::uint32_t p) {
        std::uint32_t least = claims[p];
        for (const std::uint32_t q : in.neighbours.of(p))
            if (claims[q] < least) least = claims[q];
        return least;
    };
    // The claims, marks and picks below are written by several threads at
    // once, each write a minimum or one fixed value, so the outcome is the
    // same in any order.
    auto claim = [&](std::uint32_t p, std::uint32_t i) {
        std::atomic_ref<std::uint32_t> slot(claims[p]);
        std::uint32_t seen = slot.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once this id is stored or a smaller one
        // is found.
        while (i < seen && !slot.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    };
    auto mark = [&](std::uint32_t p, std::uint8_t value) {
        std::atomic_ref<std::uint8_t>(blocked[p]).store(value, std::memory_order_relaxed);
        for (const std::uint32_t q : in.neighbours.of(p))
            std::atomic_ref<std::uint8_t>(blocked[q]).store(value, std::memory_order_relaxed);
    };
    auto each = [](const std::vector<std::uint32_t>& list, auto&& body) {
        parallel_for(0, list.size(), WINNER_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) body(list[j]);
        });
    };

    std::vector<std::uint8_t> passed;
    for (std::uint64_t t = 0; t < rounds && !running.empty(); ++t) {
        if (t == lazy) {
            if (pick_flags(in, running, params, facing_away, passed) != HookStatus::ok) return HookStatus::failed;
            std::size_t k = 0;
            // Compacts in place: k is at most j, so no unread entry is overwritten and the order
            // stays.
            for (std::size_t j = 0; j < running.size(); ++j)
                if (passed[j]) running[k++] = running[j];
            running.resize(k);
            continue;
        }
        each(running, [&](std::uint32_t i) {
            claim(in.a[i], i);
            claim(in.b[i], i);
        });
        // Reads the claims only after all of them are set. Take the path 0-1-2-3-4-5 with
        // candidates 0 = (0,1), 1 = (2,3), 2 = (4,5). Candidate 0 wins; 1 sees claim 0 at point 1,
        // and 2 sees claim 1 at point 3, so both lose. Blocking then drops 1, whose point 2 is
        // beside the winner, while 2 runs on and wins the next round.
        std::vector<std::uint32_t> winners = kept_entries(running, [&](std::uint32_t i) {
            const std::uint32_t at_a = ring_min_claim(in.a[i]);
            const std::uint32_t at_b = ring_min_claim(in.b[i]);
            return i == (at_a < at_b ? at_a : at_b);
        });
        // Has to come before running shrinks: a claim left by a dropped candidate would keep
        // beating higher ids near it in later rounds.
        each(running, [&](std::uint32_t i) {
            std::atomic_ref<std::uint32_t>(claims[in.a[i]]).store(c, std::memory_order_relaxed);
            std::atomic_ref<std::uint32_t>(claims[in.b[i]]).store(c, std::memory_order_relaxed);
        });
        if (t < lazy) {
            if (pick_flags(in, winners, params, facing_away, passed) != HookStatus::ok) return HookStatus::failed;
            std::size_t k = 0;
            for (std::size_t j = 0; j < winners.size(); ++j) {
                // A failed winner marks nothing, so the candidates it beat may compete again next
                // round.
                if (passed[j]) winners[k++] = winners[j];
                else failed[winners[j]] = 1;
            }
            winners.resize(k);
        }
        each(winners, [&](std::uint32_t i) {
            std::atomic_ref<std::uint8_t>(picked[i]).store(1, std::memory_order_relaxed);
            mark(in.a[i], 1);
            mark(in.b[i], 1);
        });
        // Drops for good each candidate with an end on or beside a picked end, the picked ones
        // included.
        running = kept_entries(running, [&](std::uint32_t i) {
            return !failed[i] && !blocked[in.a[i]] && !blocked[in.b[i]];
        });
        // Undoes the marks once the list is filtered, touching just the winners' surroundings
        // instead of all n points; the next round needs blocked to be all 0.
        each(winners, [&](std::uint32_t i) {
            mark(in.a[i], 0);
            mark(in.b[i], 0);
        });
    }
    return HookStatus::ok;
}

}  // namespace qn
