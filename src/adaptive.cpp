/*
 * Chooses edges that can be collapsed in one step, each by merging its end b into its end a at a
 * given middle point. adaptive_pick_rounds lets running edges compete by id over the
 * neighbourhoods of their ends, and pick_flags tests candidates by rebuilding the faces round both
 * ends as they would stand after the collapse. Those tests rest on moved_normal and
 * largest_cosine, which adaptive_arithmetic also applies to a plain list of triangles. Parallel
 * loops write to slots fixed beforehand by counting, so results do not depend on thread timing.
 */
#include "adaptive.hpp"

#include "parallel.hpp"

#include <cmath>
#include <limits>

namespace qn {

namespace {

// The squared length of an edge vector in the mode's order (no +0.0 term:
// the package squares with its own expression, not with einsum).
double mode_squared(const Vec3& v, DotMode mode) noexcept {
    // The three sums are equal on paper but round differently, so regrouping the terms can change
    // the last bits of a cosine and flip a threshold test.
    switch (mode) {
    case DotMode::FUSED:
        return v[1] * v[1] + std::fma(v[2], v[2], v[0] * v[0]);
    case DotMode::LANES:
        return v[1] * v[1] + (v[0] * v[0] + v[2] * v[2]);
    case DotMode::PLAIN:
    default:
        return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    }
}

// Takes the product of two squared lengths and returns the product of the lengths, e.g. 4 * 9 = 36
// gives 6. The floor keeps an edge of zero length from dividing by zero.
double cosine_divisor(double product) noexcept {
    if (std::isnan(product) || product < 0.0) return std::numeric_limits<double>::quiet_NaN();
    const double root = std::sqrt(product);
    return root < NORM_FLOOR ? NORM_FLOOR : root;
}

Vec3 neg3(const Vec3& v) noexcept { return {-v[0], -v[1], -v[2]}; }

}  // namespace

// The cross product's length is twice the area, and it is held against the longest squared edge,
// so the flatness test does not depend on scale. For (0,0,0), (1,0,0), (0,1,0) the length is 1 and
// the squared edges are 1, 1 and 2, so the face is flat when 1 <= no_area * 2.
MovedNormal moved_normal(const Vec3& c0, const Vec3& c1, const Vec3& c2, double no_area) noexcept {
    const Vec3 n = cross(sub3(c1, c0), sub3(c2, c0));
    const double s = squared_norm3(n);
    const double length = std::sqrt(s);
    const double d = unit_divisor(s);
    MovedNormal r;
    r.normal = {n[0] / d, n[1] / d, n[2] / d};
    const double e0 = squared_norm3(sub3(c0, c2));
    const double e1 = squared_norm3(sub3(c1, c0));
    const double e2 = squared_norm3(sub3(c2, c1));
    double longest = std::numeric_limits<double>::quiet_NaN();
    // A plain maximum by > would silently skip a NaN edge. Here longest stays NaN, the comparison
    // below is false, and the face is not called flat.
    if (!std::isnan(e0) && !std::isnan(e1) && !std::isnan(e2)) {
        longest = e0;
        if (e1 > longest) longest = e1;
        if (e2 > longest) longest = e2;
    }
    r.flat = length <= no_area * longest;
    return r;
}

// The largest cosine belongs to the smallest angle, so a high value means a thin triangle: an
// equilateral one gives 0.5, a right isosceles one about 0.707. Each corner negates one edge so
// that both vectors leave that corner. A NaN at one corner makes the whole result NaN.
double largest_cosine(const Vec3& c0, const Vec3& c1, const Vec3& c2, DotMode mode) noexcept {
    const Vec3 u = sub3(c1, c0);
    const Vec3 v = sub3(c2, c1);
    const Vec3 w = sub3(c0, c2);
    const double lu = mode_squared(u, mode);
    const double lv = mode_squared(v, mode);
    const double lw = mode_squared(w, mode);
    const double cos0 = einsum_dot(u, neg3(w), mode) / cosine_divisor(lu * lw);
    const double cos1 = einsum_dot(neg3(u), v, mode) / cosine_divisor(lu * lv);
    const double cos2 = einsum_dot(neg3(v), w, mode) / cosine_divisor(lw * lv);
    if (std::isnan(cos0) || std::isnan(cos1) || std::isnan(cos2)) return std::numeric_limits<double>::quiet_NaN();
    double best = cos0;
    if (cos1 > best) best = cos1;
    if (cos2 > best) best = cos2;
    // Rounding can push a cosine slightly past 1, so the result is clamped to the valid range.
    if (best < -1.0) best = -1.0;
    if (best > 1.0) best = 1.0;
    return best;
}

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
    // Position in the tested list, not an edge id: list[entry] gives the edge, and a rejection is
    // recorded at this position.
    std::uint32_t entry;
    std::uint32_t face;
};

struct MovedFace {
    Vec3 centre;
    Vec3 normal;
    bool rejects;
    bool well_shaped;
};

// The list entries that `keep(entry)` holds, in list order, by fixed chunks
// counted and then written in chunk order.
template <class Keep>
std::vector<std::uint32_t> parallel_filter(std::span<const std::uint32_t> list, std::size_t chunk, Keep keep) {
    const std::size_t count = list.size();
    // Rounds up so that a short last chunk counts too: 2500 entries in chunks of 1024 make 3.
    const std::size_t chunks = (count + chunk - 1) / chunk;
    // One byte per entry lets chunks write side by side; the packed bits of vector<bool> would
    // share words between threads.
    std::vector<std::uint8_t> kept(count);
    std::vector<std::size_t> found(chunks + 1, 0);
    parallel_chunks(count, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::size_t k = 0;
        for (std::size_t j = lo; j < hi; ++j) {
            kept[j] = keep(list[j]) ? 1 : 0;
            k += kept[j];
        }
        found[c + 1] = k;
    });
    // Running sums turn counts into write offsets: counts 3, 0, 2 become 0, 3, 3, 5, so chunk 2
    // writes from slot 3. The second pass must use the same chunk size as the first.
    for (std::size_t c = 0; c < chunks; ++c) found[c + 1] += found[c];
    std::vector<std::uint32_t> out(found[chunks]);
    parallel_chunks(count, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::size_t k = found[c];
        for (std::size_t j = lo; j < hi; ++j)
            if (kept[j]) out[k++] = list[j];
    });
    return out;
}

// Looks for a neighbour of either end that lies farther than high from the middle point. A
// distance equal to high still passes, and so does a NaN distance.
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

bool has_corner(const Face& f, std::uint32_t p) noexcept { return f[0] == p || f[1] == p || f[2] == p; }

// The faces round one end of every entry (a for pass 1, b for pass 2),
// in entry order and ascending face id, without those on the edge itself.
std::vector<RingFace> ring_faces(const PickInput& in, std::span<const std::uint32_t> list, bool at_a) {
    const std::size_t count = list.size();
    std::vector<std::uint64_t> start(count + 1, 0);
    // Shared by the counting and the writing pass, so both skip the same faces; a difference
    // between them would make entries overwrite each other's slots.
    auto each = [&](std::size_t j, auto&& take) {
        const std::uint32_t i = list[j];
        const std::uint32_t A = in.a[i], B = in.b[i];
        for (const std::uint32_t f : in.vertex_faces.of(at_a ? A : B)) {
            const Face& face = in.faces[f];
            // A face holding both ends loses an edge when they merge, so it has no moved shape to
            // test.
            if (has_corner(face, A) && has_corner(face, B)) continue;
            take(f);
        }
    };
    parallel_for(0, count, TEST_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            std::uint64_t k = 0;
            each(j, [&](std::uint32_t) { ++k; });
            start[j + 1] = k;
        }
    });
    for (std::size_t j = 0; j < count; ++j) start[j + 1] += start[j];
    std::vector<RingFace> pairs(start[count]);
    parallel_for(0, count, TEST_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
            std::uint64_t k = start[j];
            each(j, [&](std::uint32_t f) { pairs[k++] = {static_cast<std::uint32_t>(j), f}; });
        }
    });
    return pairs;
}

// Works for either pass: a corner at B becomes A, and A takes the middle point. The face is
// rejected for a thin shape or for a normal that turned too far.
MovedFace moved_face(const PickInput& in, const PickParams& params, std::uint32_t i, std::uint32_t f) noexcept {
    const std::uint32_t A = in.a[i], B = in.b[i];
    const Face& face = in.faces[f];
    std::uint32_t moved[3];
    Vec3 q[3];
    for (int k = 0; k < 3; ++k) {
        moved[k] = face[k] == B ? A : face[k];
        q[k] = moved[k] == A ? in.middle[i] : in.points[moved[k]];
    }
    MovedFace r;
    r.centre = mean3(q[0], q[1], q[2]);
    const MovedNormal mn = moved_normal(q[0], q[1], q[2], params.NO_AREA);
    r.normal = mn.normal;
    const double cosmax = largest_cosine(q[0], q[1], q[2], params.dot);
    // False for a NaN cosine. The shape test below excludes NaN as well, so such a face is neither
    // well shaped nor badly shaped.
    r.well_shaped = cosmax < params.threshold;
    const bool degenerate = in.degenerate[f] != 0;
    bool turned;
    // A degenerate face is not compared with its own old normal but with the surface direction at
    // A, in both passes, and just when its new shape is good. Other faces also count as turned
    // when the move flattens them.
    if (degenerate) turned = r.well_shaped && einsum_dot(r.normal, in.surface[A], params.dot) < 0.0;
    else turned = mn.flat || einsum_dot(r.normal, in.normals[f], params.dot) < TURN_BOUND;
    // Read after B was replaced by A, so it is A's mark that counts for the merged corner. A free
    // corner lifts the shape test, and in repair mode the turn test too.
    const bool free_corner = in.free[moved[0]] != 0 || in.free[moved[1]] != 0 || in.free[moved[2]] != 0;
    const bool badly_shaped = !free_corner && !degenerate && !(cosmax < params.threshold) && !std::isnan(cosmax);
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
            const MovedFace m = moved_face(in, params, list[pairs[k].entry], pairs[k].face);
            r.centres[k] = m.centre;
            r.normals[k] = m.normal;
            r.rejects[k] = m.rejects ? 1 : 0;
            r.well_shaped[k] = m.well_shaped ? 1 : 0;
        }
    });
    return r;
}

}  // namespace

// Tests each listed edge against the faces round both ends; one bad face is enough to reject it.
// Repair mode skips the reach test. When the hook fails, passed is left as it was.
HookStatus pick_flags(const PickInput& input, std::span<const std::uint32_t> list, const PickParams& params,
                      const FacingAwayHook& facing_away, std::vector<std::uint8_t>& passed) {
    std::vector<std::uint8_t> rejected =
        params.repair ? std::vector<std::uint8_t>(list.size(), 0) : reach_test(input, list, params.high);
    std::vector<std::uint8_t> flags;
    for (const bool at_a : {true, false}) {
        const std::vector<RingFace> pairs = ring_faces(input, list, at_a);
        const MovedFaces moved = moved_faces(input, list, pairs, params);
        const bool asked = facing_away.present() && !pairs.empty();
        if (asked) {
            flags.clear();
            if (facing_away(moved.centres, moved.normals, flags) != HookStatus::ok) return HookStatus::failed;
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            // A flag missing from a shorter answer counts as not facing away.
            const bool away = asked && k < flags.size() && flags[k] != 0;
            // Several pairs can share an entry, so this loop stays serial. Facing away counts just
            // for well shaped faces.
            if (moved.rejects[k] || (away && moved.well_shaped[k])) rejected[pairs[k].entry] = 1;
        }
    }
    passed.resize(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) passed[j] = rejected[j] ? 0 : 1;
    return HookStatus::ok;
}

// Lower ids take precedence. Replaces the neighbour and face tables in input, and on a hook
// failure picked may already hold the edges of earlier rounds.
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
    const std::uint64_t rounds = params.COLLAPSE_PICKS > std::numeric_limits<std::uint64_t>::max() - lazy
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : params.COLLAPSE_PICKS + lazy;

    auto ring_min_claim = [&](std::uint32_t p) {
        std::uint32_t least = claims[p];
        for (const std::uint32_t q : in.neighbours.of(p))
            if (claims[q] < least) least = claims[q];
        return least;
    };
    auto block = [&](std::uint32_t p, std::uint8_t mark) {
        blocked[p] = mark;
        for (const std::uint32_t q : in.neighbours.of(p)) blocked[q] = mark;
    };

    std::vector<std::uint8_t> passed;
    // While edges run, the lowest id among them wins its round and is then either picked or
    // failed, so the list shrinks even when the round limit is practically endless.
    for (std::uint64_t t = 0; t < rounds && !running.empty(); ++t) {
        // The first lazy rounds test just their winners. This round picks nothing and tests
        // everything still running, so later winners need no test. With LAZY_PICKS 2 and
        // COLLAPSE_PICKS 3, rounds 0 and 1 test winners, round 2 filters, and rounds 3 and 4 pick.
        if (t == lazy) {
            if (pick_flags(in, running, params, facing_away, passed) != HookStatus::ok) return HookStatus::failed;
            std::size_t k = 0;
            for (std::size_t j = 0; j < running.size(); ++j)
                if (passed[j]) running[k++] = running[j];
            running.resize(k);
            continue;
        }
        // Each end keeps the lowest id that touches it.
        for (const std::uint32_t i : running) {
            if (i < claims[in.a[i]]) claims[in.a[i]] = i;
            if (i < claims[in.b[i]]) claims[in.b[i]] = i;
        }
        std::vector<std::uint32_t> winners = parallel_filter(running, WINNER_PIECE, [&](std::uint32_t i) {
            const std::uint32_t at_a = ring_min_claim(in.a[i]);
            const std::uint32_t at_b = ring_min_claim(in.b[i]);
            // An edge wins if no lower id claims its ends or their neighbours, so two different
            // winners share no end and no edge joins them. On a path where edge i joins points i
            // and i+1, edge 0 wins and edge 3 loses, since point 2 carries claim 1.
            return i == (at_a < at_b ? at_a : at_b);
        });
        // Resets just the points claimed this round, which costs less than clearing the whole
        // array.
        for (const std::uint32_t i : running) claims[in.a[i]] = claims[in.b[i]] = c;
        if (t < lazy) {
            if (pick_flags(in, winners, params, facing_away, passed) != HookStatus::ok) return HookStatus::failed;
            // A failed winner must leave the running list: it blocks nothing, so it would win
            // again and keep its neighbours from their turn.
            std::size_t k = 0;
            for (std::size_t j = 0; j < winners.size(); ++j) {
                if (passed[j]) winners[k++] = winners[j];
                else failed[winners[j]] = 1;
            }
            winners.resize(k);
        }
        for (const std::uint32_t i : winners) {
            picked[i] = 1;
            block(in.a[i], 1);
            block(in.b[i], 1);
        }
        // Drops edges with an end on or next to a picked edge. On the path above, picking edge 0
        // blocks points 0 to 2, so edges 0, 1 and 2 go, and edge 3 can win the next round.
        std::size_t k = 0;
        for (std::size_t j = 0; j < running.size(); ++j) {
            const std::uint32_t i = running[j];
            if (!failed[i] && !blocked[in.a[i]] && !blocked[in.b[i]]) running[k++] = i;
        }
        running.resize(k);
        // Clearing waits until the list is filtered. Rings of different winners may overlap, so
        // clearing after each winner would erase marks still needed.
        for (const std::uint32_t i : winners) {
            block(in.a[i], 0);
            block(in.b[i], 0);
        }
    }
    return HookStatus::ok;
}

}  // namespace qn
