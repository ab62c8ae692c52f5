/*
 * Finds the pairs of triangles that cross or overlap and have no corner id in common.
 * crossing_pairs_work runs the stages in order: crossing_records checks the faces and gives each a
 * record with a box, a radius, a kind and a sweep rank; crossing_tree builds a tree of boxes and
 * puts the records in its leaf order; pair_search walks that tree for each record and runs the
 * exact tests on what the boxes let through. The tree and the reordered records belong together,
 * because leaves name positions in that order. Bad input comes back as an error code, with the
 * lowest bad face deciding it.
 */
#include "crossing_search.hpp"

#include "crossings.hpp"
#include "pools.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <chrono>
#include <cstdio>

// Prints the milliseconds since t0_ to stderr and restarts t0_, so each label covers only the
// stretch since the one before. The enclosing scope must have a steady_clock time point named t0_.
#define QN_T(label) do { auto t1_ = std::chrono::steady_clock::now(); std::fprintf(stderr, "%s %.2f ms\n", label, std::chrono::duration<double, std::milli>(t1_ - t0_).count()); t0_ = t1_; } while (0)
namespace qn {

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the boxes rely on IEEE 754 conversions");

// Face ids, positions and node offsets are kept in 32 bits. A split needs at least 5 records and
// so leaves at least 2 on each side; the tree therefore has fewer nodes than records, and its
// offsets fit as well.
constexpr std::uint64_t MAX_FACES = std::uint64_t{1} << 31;   // faces must be fewer
// Corner ids are stored as std::uint32_t, so the highest point index has to fit in 32 bits.
constexpr std::uint64_t MAX_POINTS = std::uint64_t{1} << 32;  // points must be fewer

constexpr std::size_t RECORD_PIECE = 1024;  // faces per piece of the record loop
constexpr std::size_t KIND_CHUNK = 16384;   // records per chunk of the kind loop
constexpr std::size_t LEAF_MAX = 4;         // ranges of at most this many records are leaves
// Depths 0 to 5 fork, which gives at most 64 subtrees that are each built on one thread.
constexpr unsigned JOIN_DEPTH = 6;          // halves are built in parallel above this depth
constexpr std::size_t SEARCH_PIECE = 512;   // least positions per piece of the search
constexpr std::size_t SEARCH_CHUNK = 2048;  // positions per chunk of the search
// The walk keeps at most one waiting right half per level. Fewer than 2^31 records halve down to a
// leaf of 4 in at most 29 splits, so 64 entries suffice.
constexpr int STACK_SIZE = 64;

// Ends the process when the tree walk would leave its arrays: the nodes then don't match the
// records, and no answer drawn from them could be right.
[[noreturn]] void internal_fault() noexcept { std::abort(); }

// ---------------------------------------------------------------------------
// Records

// IEEE nextUp / nextDown on float32, with their behaviour at ±0 and ±∞.
float next_up(float x) noexcept {
    if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) return x;
    // Both zeros compare equal to 0.0f and are handled here. The bit step below would turn -0.0
    // (0x80000000) into 0x7fffffff, a NaN.
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // The bit pattern of a float grows with its magnitude, so going up adds one for a positive
    // value and takes one off for a negative value. 1.0f, 0x3f800000, becomes 0x3f800001; the
    // largest finite value becomes infinity.
    bits = x > 0.0f ? bits + 1 : bits - 1;
    return std::bit_cast<float>(bits);
}
float next_down(float x) noexcept { return -next_up(-x); }

// The lowest bad face and its code, packed as (face << 2) | code so that the
// smaller packed value is the lower face. Pieces stop once they pass it, so
// the lowest bad face decides whatever the schedule.
class FirstBadFace {
public:
    // Larger than every packed value, as faces stay below 2^31. Shifted right by two it still
    // exceeds every face, so passed() is false until something is offered.
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    void offer(std::uint64_t face, CrossingError code) noexcept {
        // The code must fit in the two low bits. Face 5 with code 1 packs to 21, and 21 >> 2 gives
        // 5 back.
        const std::uint64_t packed = (face << 2) | static_cast<std::uint64_t>(code);
        std::uint64_t seen = packed_.load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`, so the loop ends once this value is stored or a
        // smaller one is there. Relaxed order is enough because the packed word is the whole
        // message and no other data is published through it.
        while (packed < seen && !packed_.compare_exchange_weak(seen, packed, std::memory_order_relaxed)) {
        }
    }
    // Whether `face` lies beyond a bad face already found.
    bool passed(std::uint64_t face) const noexcept {
        return (packed_.load(std::memory_order_relaxed) >> 2) < face;
    }
    std::optional<CrossingError> code() const noexcept {
        const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
        if (packed == none) return std::nullopt;
        return static_cast<CrossingError>(packed & 3);
    }

private:
    std::atomic<std::uint64_t> packed_{none};
};

// Fills `out` from face `f`; an error code when the face is bad.
std::optional<CrossingError> make_record(std::span<const PointRow> points, const FaceRow& face,
                                         std::uint64_t f, CrossingTriangle& out) noexcept {
    const std::uint64_t n = points.size();
    // The sign is tested first, so the cast to unsigned is exact. All three ids must pass before
    // any point is read.
    for (int k = 0; k < 3; ++k)
        if (face[k] < 0 || static_cast<std::uint64_t>(face[k]) >= n) return CrossingError::MISSING_POINT;
    const PointRow& a = points[static_cast<std::size_t>(face[0])];
    const PointRow& b = points[static_cast<std::size_t>(face[1])];
    const PointRow& c = points[static_cast<std::size_t>(face[2])];
    for (int x = 0; x < 3; ++x)
        if (!std::isfinite(a[x]) || !std::isfinite(b[x]) || !std::isfinite(c[x])) return CrossingError::NOT_FINITE;
    double centroid[3];
    // Floating-point sums depend on their grouping. Another order could change the radius in its
    // last bits, and with it the median, the kind and the order in which a pair is tested.
    for (int x = 0; x < 3; ++x) centroid[x] = ((a[x] + b[x]) + c[x]) / 3.0;
    auto distance = [&](const PointRow& p) {
        const double dx = p[0] - centroid[0], dy = p[1] - centroid[1], dz = p[2] - centroid[2];
        return std::sqrt((dx * dx + dy * dy) + dz * dz);
    };
    const double da = distance(a), db = distance(b), dc = distance(c);
    // Finite corners can still overflow: a distance near 1e200 squares past the range of double
    // and gives infinity. Stopping here keeps NaN and infinity out of the median and the
    // comparisons of radii.
    if (!std::isfinite(da) || !std::isfinite(db) || !std::isfinite(dc)) return CrossingError::NOT_FINITE;
    out.radius = std::max(std::max(da, db), dc);
    for (int x = 0; x < 3; ++x) {
        out.corners[x] = a[x];
        out.corners[3 + x] = b[x];
        out.corners[6 + x] = c[x];
        const double lo = std::min(std::min(a[x], b[x]), c[x]);
        const double hi = std::max(std::max(a[x], b[x]), c[x]);
        // The cast rounds to nearest and can land inside the triangle: 0.1 becomes about
        // 0.1000000015, above the true minimum. One step outward makes the box hold the triangle
        // again, so the box test never drops a touching pair. A minimum beyond the float range
        // becomes infinity and steps down to the largest finite float.
        out.box_min[x] = next_down(static_cast<float>(lo));
        out.box_max[x] = next_up(static_cast<float>(hi));
    }
    for (int k = 0; k < 3; ++k) out.corner_ids[k] = static_cast<std::uint32_t>(face[k]);
    out.face_id = static_cast<std::uint32_t>(f);
    // Defaults that keep the record complete when there are fewer than two faces. Later kind_of
    // sets the kind of every record, while sweep_order ranks only the thin ones.
    out.sweep_rank = 0;
    out.kind = CrossingKind::ORDINARY;
    return std::nullopt;
}

// NumPy's median of the radii, by selection on a copy.
double median_radius(const FillVector<CrossingTriangle>& records) {
    // Needs at least one record, since radii[mid] is read without a test; crossing_records returns
    // before this for fewer than two.
    const std::size_t m = records.size();
    FillVector<double> radii(m);
    parallel_for(0, m, 16384, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) radii[i] = records[i].radius;
    });
    const std::size_t mid = m / 2;
    // Selection puts the value of rank mid in its place with nothing larger before it, so for an
    // even count the other middle value is the greatest of the front part. For 1, 2, 3, 10 mid is
    // 2, upper is 3, lower is 2 and the median 2.5.
    std::nth_element(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(mid), radii.end());
    const double upper = radii[mid];
    if (m % 2 == 1) return upper;
    const double lower = *std::max_element(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(mid));
    return (upper + lower) * 0.5;
}

CrossingKind kind_of(const CrossingTriangle& t, double median, double large) noexcept {
    const double r = t.radius;
    // The area is worked out only for radii above the median. The cross product's length is twice
    // the triangle's area, and comparing it with the squared radius makes the test independent of
    // scale. Since this comes before the size test, a sliver is THIN even when its radius exceeds
    // `large`.
    if (r > median) {
        const double* a = t.corners;
        const double ux = a[3] - a[0], uy = a[4] - a[1], uz = a[5] - a[2];
        const double wx = a[6] - a[0], wy = a[7] - a[1], wz = a[8] - a[2];
        const double vx = uy * wz - uz * wy, vy = uz * wx - ux * wz, vz = ux * wy - uy * wx;
        const double doubled_area = std::sqrt((vx * vx + vy * vy) + vz * vz);
        if ((r * r) * THIN_RATIO > doubled_area) return CrossingKind::THIN;
    }
    return r > large ? CrossingKind::LARGE : CrossingKind::ORDINARY;
}

// The number of pairs p < q of the order by start with start(q) <= end(p).
std::uint64_t sweep_overlaps(const std::vector<double>& starts_in_order, const std::vector<double>& ends_in_order) {
    std::uint64_t total = 0;
    const std::size_t k = starts_in_order.size();
    for (std::size_t p = 0; p < k; ++p) {
        // upper_bound counts the starts that are <= this end. That count includes p and everything
        // before it, hence the p + 1 taken off. Starts 0, 1, 5 with ends 2, 6, 7 give 1 + 1 + 0 =
        // 2 pairs.
        const auto reach = static_cast<std::size_t>(
            std::upper_bound(starts_in_order.begin(), starts_in_order.end(), ends_in_order[p]) -
            starts_in_order.begin());
        if (reach > p + 1) total += reach - (p + 1);
    }
    return total;
}

// Chooses the axis along which the thin records' extents overlap least and
// ranks them along it; returns the axis.
unsigned sweep_order(FillVector<CrossingTriangle>& records, const std::vector<std::uint32_t>& thin) {
    const std::size_t k = thin.size();
    // With fewer than two thin records no pair of them exists, so neither the axis nor the ranks
    // are ever consulted.
    if (k < 2) return 0;
    std::vector<double> start(k), end(k), sorted_start(k), sorted_end(k);
    std::vector<std::uint32_t> order(k), best_order;
    std::uint64_t best = 0;
    unsigned best_axis = 0;
    for (unsigned axis = 0; axis < 3; ++axis) {
        for (std::size_t i = 0; i < k; ++i) {
            const double* c = records[thin[i]].corners;
            start[i] = std::min(std::min(c[axis], c[3 + axis]), c[6 + axis]);
            end[i] = std::max(std::max(c[axis], c[3 + axis]), c[6 + axis]);
        }
        std::iota(order.begin(), order.end(), 0u);
        // A stable sort leaves equal starts in the order of `thin`, which is ascending by face, so
        // the ranks don't depend on the sort's internals.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t x, std::uint32_t y) { return start[x] < start[y]; });
        for (std::size_t p = 0; p < k; ++p) {
            sorted_start[p] = start[order[p]];
            sorted_end[p] = end[order[p]];
        }
        const std::uint64_t overlaps = sweep_overlaps(sorted_start, sorted_end);
        // Axis 0 sets the first mark and a later axis must be strictly better, so ties go to the
        // lower axis.
        if (axis == 0 || overlaps < best) {
            best = overlaps;
            best_axis = axis;
            best_order = order;
        }
    }
    for (std::size_t p = 0; p < k; ++p) records[thin[best_order[p]]].sweep_rank = static_cast<std::uint32_t>(p);
    return best_axis;
}

// ---------------------------------------------------------------------------
// Tree

// What the build moves around: a record's box and where the record is.
struct TreeItem {
    float lo[3];
    float hi[3];
    std::uint32_t record;
};

// IEEE totalOrder of float32 as a signed integer order.
inline std::int32_t total_order(float f) noexcept {
    const std::int32_t bits = std::bit_cast<std::int32_t>(f);
    // For a negative float the shift yields all ones and the lower 31 bits are flipped, so larger
    // magnitudes rank lower; -0.0 becomes -1, just below +0.0 at 0. NaN gets a place too, which
    // nth_element needs: a box from -infinity to +infinity has a NaN key, and plain < would then
    // be no valid ordering.
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

// The number of nodes of the tree over n records, and over n + 1: the shape
// depends on the count alone, so each half's place in the node array is
// known before it is built.
std::pair<std::uint64_t, std::uint64_t> node_counts(std::uint64_t n) noexcept {
    if (n < LEAF_MAX) return {1, 1};
    if (n == LEAF_MAX) return {1, 3};
    // One call on n / 2 serves both answers, so the depth is logarithmic and nothing branches. For
    // 10 the halves are 5 and 5, each with 3 nodes, which makes 1 + 2 * 3 = 7.
    const auto [half, half_next] = node_counts(n / 2);
    if (n % 2 == 0) return {1 + 2 * half, 1 + half + half_next};
    return {1 + half + half_next, 1 + 2 * half_next};
}
std::uint64_t node_count(std::uint64_t n) noexcept { return node_counts(n).first; }

// Builds the subtree over items[0, n) into nodes[0] onward, in preorder: the node, its whole left
// subtree, then the right one. `first` is the position items[0] has in the final order. A leaf
// stores its first position and count; an inner node has count 0 and stores the distance to its
// right child.
void build_range(TreeItem* items, std::uint32_t first, std::size_t n, CrossingNode* nodes, unsigned depth) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    CrossingNode node{{inf, inf, inf}, {-inf, -inf, -inf}, first, 0};
    float key_lo[3] = {inf, inf, inf}, key_hi[3] = {-inf, -inf, -inf};
    for (std::size_t i = 0; i < n; ++i) {
        const TreeItem& it = items[i];
        for (int a = 0; a < 3; ++a) {
            // A NaN is left out: every comparison with it fails.
            if (it.lo[a] < node.lo[a]) node.lo[a] = it.lo[a];
            if (it.hi[a] > node.hi[a]) node.hi[a] = it.hi[a];
            // Twice the centre of the box; halving wouldn't change the order.
            const float key = it.lo[a] + it.hi[a];
            if (key < key_lo[a]) key_lo[a] = key;
            if (key > key_hi[a]) key_hi[a] = key;
        }
    }
    if (n <= LEAF_MAX) {
        node.count = static_cast<std::uint32_t>(n);
        nodes[0] = node;
        return;
    }
    std::int32_t extent[3];
    for (int a = 0; a < 3; ++a) extent[a] = total_order(key_hi[a] - key_lo[a]);
    // The widest spread of centres wins, and ties go to the higher axis: spreads 3, 3, 1 pick axis
    // 1, and three equal ones pick axis 2.
    int axis = extent[0] > extent[1] ? 0 : 1;
    if (!(extent[axis] > extent[2])) axis = 2;
    // The search halves its lengths by the same rule, and node_counts relies on it too, so these
    // three must change together.
    const std::size_t m = n / 2;
    std::nth_element(items, items + m, items + n, [axis](const TreeItem& x, const TreeItem& y) {
        return total_order(x.lo[axis] + x.hi[axis]) < total_order(y.lo[axis] + y.hi[axis]);
    });
    const std::uint64_t left_nodes = node_count(m);
    node.first = static_cast<std::uint32_t>(1 + left_nodes);
    nodes[0] = node;
    // The halves touch disjoint stretches of items and nodes, so they can run at the same time
    // without locks.
    auto left = [&] { build_range(items, first, m, nodes + 1, depth + 1); };
    auto right = [&] {
        build_range(items + m, first + static_cast<std::uint32_t>(m), n - m, nodes + 1 + left_nodes, depth + 1);
    };
    if (depth < JOIN_DEPTH) {
        parallel_invoke(left, right);
    } else {
        left();
        right();
    }
}

// ---------------------------------------------------------------------------
// Search

inline bool boxes_meet(const float* lo_a, const float* hi_a, const float* lo_b, const float* hi_b) noexcept {
    // Boxes are closed, so merely touching counts as meeting.
    return hi_a[0] >= lo_b[0] && hi_a[1] >= lo_b[1] && hi_a[2] >= lo_b[2] && hi_b[0] >= lo_a[0] &&
           hi_b[1] >= lo_a[1] && hi_b[2] >= lo_a[2];
}

inline bool share_corner(const CrossingTriangle& p, const CrossingTriangle& q) noexcept {
    const std::uint32_t* a = p.corner_ids;
    const std::uint32_t* b = q.corner_ids;
    // Compares ids, not coordinates: two points at the same place with different ids don't count
    // as shared. The bitwise | evaluates all nine comparisons without branching.
    return (a[0] == b[0]) | (a[0] == b[1]) | (a[0] == b[2]) | (a[1] == b[0]) | (a[1] == b[1]) | (a[1] == b[2]) |
           (a[2] == b[0]) | (a[2] == b[1]) | (a[2] == b[2]);
}

inline double least_along(const CrossingTriangle& t, unsigned axis) noexcept {
    return std::min(std::min(t.corners[axis], t.corners[3 + axis]), t.corners[6 + axis]);
}
inline double greatest_along(const CrossingTriangle& t, unsigned axis) noexcept {
    return std::max(std::max(t.corners[axis], t.corners[3 + axis]), t.corners[6 + axis]);
}

// Decides the pair p, q (boxes known to meet, no shared corner); true when
// they cross or overlap.
template <bool Fused>
inline bool decide(const CrossingTriangle& p, const CrossingTriangle& q, unsigned sweep_axis) noexcept {
    const CrossingTriangle* A;
    const CrossingTriangle* B;
    const bool p_thin = p.kind == CrossingKind::THIN, q_thin = q.kind == CrossingKind::THIN;
    // The tests below take the pair in a set order. Each branch picks it from radius, face id,
    // rank or kind, never from which record the tree delivered first. Here the larger radius
    // leads, and the higher face id on a tie.
    if (!p_thin && !q_thin) {
        const bool p_first = p.radius > q.radius || (p.radius == q.radius && p.face_id > q.face_id);
        A = p_first ? &p : &q;
        B = p_first ? &q : &p;
    } else if (p_thin && q_thin) {
        const CrossingTriangle& earlier = p.sweep_rank < q.sweep_rank ? p : q;
        const CrossingTriangle& later = p.sweep_rank < q.sweep_rank ? q : p;
        // Boxes are widened and rounded, so they can meet where the exact extents along the sweep
        // axis don't; such a pair is turned down before the exact tests.
        if (!(greatest_along(earlier, sweep_axis) >= least_along(later, sweep_axis))) return false;
        A = &earlier;
        B = &later;
    } else {
        const CrossingTriangle& thin = p_thin ? p : q;
        const CrossingTriangle& other = p_thin ? q : p;
        // A large triangle goes ahead of a thin one, and a thin one ahead of an ordinary one.
        const bool other_first = other.kind == CrossingKind::LARGE;
        A = other_first ? &other : &thin;
        B = other_first ? &thin : &other;
    }
    const double* a = A->corners;
    const double* b = B->corners;
    if (edge_hits<Fused>(a, b)) return true;
    const double scale = pair_math::nan_max(A->radius, B->radius);
    return coplanar_overlap<Fused>(a, b, scale) || transversal_crossing<Fused>(a, b, scale);
}

template <bool Fused>
void search_positions(const FillVector<CrossingTriangle>& records, const std::vector<CrossingNode>& nodes,
                      unsigned sweep_axis, std::size_t lo, std::size_t hi, std::vector<FacePairIds>& out) {
    struct Pending {
        std::uint32_t node, start, length;  // a subtree and the positions it covers
    };
    const std::size_t node_total = nodes.size();
    const auto n = static_cast<std::uint32_t>(records.size());
    for (std::size_t i = lo; i < hi; ++i) {
        const CrossingTriangle& p = records[i];
        Pending stack[STACK_SIZE];
        int top = 0;
        std::uint32_t j = 0, start = 0, length = n;
        for (;;) {
            const CrossingNode& node = nodes[j];
            // A subtree wholly at or before position i holds no later record.
            if (start + static_cast<std::size_t>(length) > i + 1 &&
                boxes_meet(node.lo, node.hi, p.box_min, p.box_max)) {
                if (node.count == 0) {
                    const std::uint32_t half = length / 2;
                    const std::size_t right = std::size_t{j} + node.first;
                    // Tested before the push, so neither the stack nor the node array is overrun.
                    if (top == STACK_SIZE || right >= node_total) internal_fault();
                    // The right half waits on the stack while the walk goes on to the left child,
                    // which is the next node in the array. A subtree of 5 positions from 8 splits
                    // into 8 to 9 and 10 to 12.
                    stack[top++] = {static_cast<std::uint32_t>(right), start + half, length - half};
                    ++j;
                    length = half;
                    continue;
                }
                const std::size_t end = std::size_t{node.first} + node.count;
                // Starting after i, even inside the leaf that holds i, means each pair is looked
                // at once, from its earlier position.
                for (std::size_t r = std::max<std::size_t>(node.first, i + 1); r < end; ++r) {
                    const CrossingTriangle& q = records[r];
                    if (!boxes_meet(p.box_min, p.box_max, q.box_min, q.box_max) || share_corner(p, q)) continue;
                    // Positions follow the tree and not the face ids, so the ids are put in order
                    // as the pair is stored.
                    if (decide<Fused>(p, q, sweep_axis))
                        out.push_back({std::min(p.face_id, q.face_id), std::max(p.face_id, q.face_id)});
                }
            }
            // Reached after a leaf and also when a subtree is skipped; an empty stack means the
            // walk is done.
            if (top == 0) break;
            const Pending next = stack[--top];
            j = next.node;
            start = next.start;
            length = next.length;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

CrossingRecords crossing_records(std::span<const PointRow> points, std::span<const FaceRow> faces) {
    CrossingRecords result;
    const std::size_t m = faces.size();
    if (m >= MAX_FACES || points.size() >= MAX_POINTS) {
        result.error = CrossingError::TOO_MANY;
        return result;
    }
    FillVector<CrossingTriangle> records(m);
    FirstBadFace bad;
    parallel_for(0, m, RECORD_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t f = lo; f < hi; ++f) {
            if (bad.passed(f)) return;
            if (auto code = make_record(points, faces[f], f, records[f])) {
                bad.offer(f, *code);
                // The remaining faces of this piece have higher ids and couldn't replace the one
                // just offered.
                return;
            }
        }
    });
    // Assigns the code and tests whether there is one. On an error the half-filled records are not
    // handed out.
    if ((result.error = bad.code())) return result;
    if (m < 2) {
        result.records = std::move(records);
        return result;
    }

    auto t0_ = std::chrono::steady_clock::now();
    QN_T(" faces");
    const double median = median_radius(records);
    QN_T(" median");
    const double large = LARGE_FACTOR * median;
    const std::size_t chunks = (m + KIND_CHUNK - 1) / KIND_CHUNK;
    std::vector<std::vector<std::uint32_t>> thin_of_chunk(chunks);
    // Each chunk appends to a list of its own, so no lock is needed, and joining the lists in
    // chunk order leaves `thin` ascending.
    parallel_chunks(m, KIND_CHUNK, [&](std::size_t chunk, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            records[i].kind = kind_of(records[i], median, large);
            if (records[i].kind == CrossingKind::THIN) thin_of_chunk[chunk].push_back(static_cast<std::uint32_t>(i));
        }
    });
    QN_T(" kinds");
    std::vector<std::uint32_t> thin;
    for (auto& list : thin_of_chunk) thin.insert(thin.end(), list.begin(), list.end());
    result.sweep_axis = sweep_order(records, thin);
    result.records = std::move(records);
    return result;
}

// Reorders `records` in place to match the returned nodes. Ids, kinds and sweep ranks travel
// inside the records, so the ranks have to be set before this call.
std::vector<CrossingNode> crossing_tree(FillVector<CrossingTriangle>& records) {
    const std::size_t m = records.size();
    FillVector<TreeItem> items(m);
    parallel_for(0, m, 16384, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            TreeItem& it = items[i];
            for (int a = 0; a < 3; ++a) {
                it.lo[a] = records[i].box_min[a];
                it.hi[a] = records[i].box_max[a];
            }
            it.record = static_cast<std::uint32_t>(i);
        }
    });
    auto t0_ = std::chrono::steady_clock::now();
    // The full size is allocated up front, because the parallel halves write straight to their
    // places and the array must not move.
    std::vector<CrossingNode> nodes(node_count(m));
    build_range(items.data(), 0, m, nodes.data(), 0);
    QN_T(" build");
    // The build moved boxes only; the records follow them in one pass.
    FillVector<CrossingTriangle> moved(m);
    parallel_for(0, m, 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) moved[i] = records[items[i].record];
    });
    records = std::move(moved);
    return nodes;
}

template <bool Fused>
std::vector<FacePairIds> pair_search(const FillVector<CrossingTriangle>& records,
                                     const std::vector<CrossingNode>& nodes, unsigned sweep_axis) {
    const std::size_t n = records.size();
    const std::size_t chunk = std::max(SEARCH_PIECE, SEARCH_CHUNK);
    // One list per chunk lets the threads append without sharing. The rounded-up count must match
    // the chunks parallel_chunks makes: 5000 records in chunks of 2048 need 3.
    std::vector<std::vector<FacePairIds>> found((n + chunk - 1) / chunk);
    parallel_chunks(n, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        search_positions<Fused>(records, nodes, sweep_axis, lo, hi, found[c]);
    });
    std::size_t total = 0;
    for (const auto& list : found) total += list.size();
    std::vector<FacePairIds> pairs;
    pairs.reserve(total);
    for (auto& list : found) {
        pairs.insert(pairs.end(), list.begin(), list.end());
        // Swapping with an empty temporary frees the list's memory at once, where clear() would
        // keep it. The copies therefore shrink as `pairs` fills.
        std::vector<FacePairIds>().swap(list);
    }
    return pairs;
}

// The template's body is in this source file, so both variants are instantiated here for callers
// that see only a declaration.
template std::vector<FacePairIds> pair_search<false>(const FillVector<CrossingTriangle>&,
                                                     const std::vector<CrossingNode>&, unsigned);
template std::vector<FacePairIds> pair_search<true>(const FillVector<CrossingTriangle>&,
                                                    const std::vector<CrossingNode>&, unsigned);

CrossingOutcome crossing_pairs_work(std::span<const PointRow> points, std::span<const FaceRow> faces, bool fused) {
    auto t0_ = std::chrono::steady_clock::now();
    CrossingOutcome outcome;
    CrossingRecords made = crossing_records(points, faces);
    QN_T("records");
    if (made.error) {
        outcome.error = made.error;
        return outcome;
    }
    if (made.records.size() < 2) return outcome;
    const std::vector<CrossingNode> nodes = crossing_tree(made.records);
    QN_T("tree");
    outcome.pairs = fused ? pair_search<true>(made.records, nodes, made.sweep_axis)
                          : pair_search<false>(made.records, nodes, made.sweep_axis);
    QN_T("search");
    // Orders by lower id and then by higher id. Each pair occurs once, so this order has no ties
    // and the result is the same whatever the thread count.
    parallel_sort(outcome.pairs.begin(), outcome.pairs.end(), [](const FacePairIds& x, const FacePairIds& y) {
        return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
    });
    QN_T("sort");
    return outcome;
}

}  // namespace qn
