/*
 * Decides which triangles of a patch cross other triangles, and flips patch edges to remove such
 * crossings. Id rows first become records holding corner coordinates and a bounding box. Box tests
 * then thin out the pairs, pairs sharing a point id are dropped, and edge-against-triangle tests
 * settle the rest. The count path can remember pair results in a map, while the mask path sorts
 * the patch into grid cells and adds a coplanar test. Untangling uses both: the mask and counts
 * pick the triangles to work on, and counts judge each flip. Ids must be range-checked before
 * records are built.
 */
#include "fillcross.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>

namespace qn {

// ---------------------------------------------------------------------------
// Records

namespace {

// Of equal values the earlier corner's wins; a NaN sticks.
double box_low(double a, double b, double c) noexcept {
    // A NaN b makes m <= b false, so it replaces m, and the isnan test then holds it. For (1, NaN,
    // 0), m goes from 1 to NaN and stays NaN.
    double m = a;
    if (!(std::isnan(m) || m <= b)) m = b;
    if (!(std::isnan(m) || m <= c)) m = c;
    return m;
}
double box_high(double a, double b, double c) noexcept {
    double m = a;
    if (!(std::isnan(m) || b <= m)) m = b;
    if (!(std::isnan(m) || c <= m)) m = c;
    return m;
}

// This must pass before fill_record or any direct point lookup, since those index without a check.
// With n = 0 every id is refused.
bool names_points(const FillIds& ids, std::size_t n) noexcept {
    for (std::int64_t id : ids)
        if (id < 0 || static_cast<std::uint64_t>(id) >= n) return false;
    return true;
}

bool corners_finite(const FillTriangle& t) noexcept {
    for (double x : t.coords)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// Needs all three ids in range for `points`. Corner c's axis x lands at coords[3 * c + x], so
// corner 2's y is coords[7]. The box is exact, with no pad, and is NaN on an axis where any corner
// is NaN.
FillTriangle fill_record(std::span<const FillPoint> points, const FillIds& ids) noexcept {
    FillTriangle t;
    t.ids = ids;
    for (int c = 0; c < 3; ++c) {
        const FillPoint& p = points[static_cast<std::size_t>(ids[c])];
        for (int x = 0; x < 3; ++x) t.coords[3 * c + x] = p[x];
    }
    for (int x = 0; x < 3; ++x) {
        t.box_min[x] = box_low(t.coords[x], t.coords[3 + x], t.coords[6 + x]);
        t.box_max[x] = box_high(t.coords[x], t.coords[3 + x], t.coords[6 + x]);
    }
    return t;
}

// Records come out in row order, so record i describes rows[i]. On an error `out` is left empty
// rather than partly filled. Within a row the ids are tested first, because the finiteness test
// reads coordinates through them. Without check_finite, NaN corners pass through and show up as
// NaN box bounds.
std::optional<FillError> fill_triangles(std::span<const FillPoint> points, std::span<const FillIds> rows,
                                        bool check_finite, std::vector<FillTriangle>& out) {
    out.clear();
    out.reserve(rows.size());
    for (const FillIds& ids : rows) {
        if (!names_points(ids, points.size())) {
            out.clear();
            return FillError::MISSING_POINT;
        }
        out.push_back(fill_record(points, ids));
        if (check_finite && !corners_finite(out.back())) {
            out.clear();
            return FillError::NOT_FINITE;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Pair tests shared by the counts and the mask

namespace {

struct Box {
    std::array<double, 3> lo, hi;
};

// Neighbours touch at their common corner or edge, so pairs with a common id are not tested for
// crossing. The test is on ids, not positions: two points at the same place with different ids do
// not exempt a pair. It also exempts a triangle from itself.
bool shares_id(const FillTriangle& a, const FillTriangle& b) noexcept {
    for (std::int64_t x : a.ids)
        for (std::int64_t y : b.ids)
            if (x == y) return true;
    return false;
}

// The six edge-against-triangle tests, alternating between the two.
template <bool Fused>
bool pair_crosses(const FillTriangle& t, const FillTriangle& o) noexcept {
    // Edge k runs from corner k to corner j, giving 0-1, 1-2 and 2-0. The answer is the OR of all
    // six tests, so their order affects how soon the loop ends.
    const double* tc = t.coords.data();
    const double* oc = o.coords.data();
    for (int k = 0; k < 3; ++k) {
        const int j = k == 2 ? 0 : k + 1;
        if (fill_segment_hit<Fused>(tc + 3 * k, tc + 3 * j, oc)) return true;
        if (fill_segment_hit<Fused>(oc + 3 * k, oc + 3 * j, tc)) return true;
    }
    return false;
}

// Inclusive, no pad; a NaN bound on either side fails.
bool boxes_meet(const std::array<double, 3>& lo_a, const std::array<double, 3>& hi_a,
                const std::array<double, 3>& lo_b, const std::array<double, 3>& hi_b) noexcept {
    // Touching counts as meeting: [0, 1] and [1, 2] meet on an axis because 1 >= 1.
    return hi_b[0] >= lo_a[0] && hi_a[0] >= lo_b[0] && hi_b[1] >= lo_a[1] && hi_a[1] >= lo_b[1] &&
           hi_b[2] >= lo_a[2] && hi_a[2] >= lo_b[2];
}

bool box_has_nan(const FillTriangle& t) noexcept {
    for (int x = 0; x < 3; ++x)
        if (std::isnan(t.box_min[x]) || std::isnan(t.box_max[x])) return true;
    return false;
}

// The box around every record without a NaN bound; false when there is none.
bool union_box(std::span<const FillTriangle> tris, Box& box) noexcept {
    bool any = false;
    for (const FillTriangle& t : tris) {
        // A NaN bound must not seed the box: every later comparison with it would be false, and
        // the bound would stay NaN.
        if (box_has_nan(t)) continue;
        for (int x = 0; x < 3; ++x) {
            // The first usable record sets all six bounds, which is why callers may pass an
            // uninitialised Box. `any` may turn true only after all three axes are set. When the
            // result is false, the box has not been written.
            if (!any || t.box_min[x] < box.lo[x]) box.lo[x] = t.box_min[x];
            if (!any || t.box_max[x] > box.hi[x]) box.hi[x] = t.box_max[x];
        }
        any = true;
    }
    return any;
}

// Three compare-and-swap steps sort any order. (3, 2, 1) becomes (2, 3, 1), then (2, 1, 3), and
// the last step is needed to reach (1, 2, 3).
FillIds sorted_ids(const FillIds& ids) noexcept {
    std::int64_t a = ids[0], b = ids[1], c = ids[2];
    if (b < a) std::swap(a, b);
    if (c < b) std::swap(b, c);
    if (b < a) std::swap(a, b);
    return {a, b, c};
}

// Sorting makes the key independent of where a triangle starts and which way it winds. The counted
// triangle's ids come first, so the pair (A, B) and the pair (B, A) are separate entries. The key
// holds ids and no coordinates, so an entry is valid only while the points behind those ids stay
// put.
PairKey pair_key(const FillIds& sorted_t, const FillTriangle& o) noexcept {
    const FillIds so = sorted_ids(o.ids);
    return {sorted_t[0], sorted_t[1], sorted_t[2], so[0], so[1], so[2]};
}

}  // namespace

// ---------------------------------------------------------------------------
// Crossing counts

namespace {

// Large lists: counted triangles are taken in groups and the others in
// blocks, so a block of boxes is read from cache once per group rather than
// once per triangle. Small lists are scanned directly.
constexpr std::size_t COUNT_GROUP = 32;
// A block of 1024 boxes at six doubles each is 48 KiB. The same number is the list length up to
// which others are scanned directly.
constexpr std::size_t COUNT_BLOCK = 1024;

// Same test as the array form, but the other box comes through pointers, so it can be read from a
// record or from the flat bounds array.
bool boxes_meet(const FillTriangle& t, const double* o_lo, const double* o_hi) noexcept {
    return o_hi[0] >= t.box_min[0] && t.box_max[0] >= o_lo[0] && o_hi[1] >= t.box_min[1] &&
           t.box_max[1] >= o_lo[1] && o_hi[2] >= t.box_min[2] && t.box_max[2] >= o_lo[2];
}

// One counted triangle's scan: candidates come in list order; with a map,
// the pairs decided here go in only after the scan.
template <bool Fused>
class CountScan {
public:
    // `memory` may be null, and then every candidate is tested afresh. For each triangle the calls
    // go start, candidate any number of times, then finish, and one object serves many triangles
    // in turn.
    explicit CountScan(PairMap* memory) : memory_(memory) {}

    // Keeps a pointer to `t`, so the record must stay alive and in place until finish.
    void start(const FillTriangle& t) {
        t_ = &t;
        count_ = 0;
        if (memory_ == nullptr) return;
        sorted_ = sorted_ids(t.ids);
        // One look per triangle is enough, since this scan adds nothing to the map before finish.
        // An empty map saves a lookup for each candidate.
        consult_ = !memory_->empty();
        pending_.clear();
    }

    void candidate(const FillTriangle& o) {
        if (shares_id(*t_, o)) return;
        if (memory_ == nullptr) {
            if (pair_crosses<Fused>(*t_, o)) ++count_;
            return;
        }
        PairKey key = pair_key(sorted_, o);
        if (consult_) {
            auto found = memory_->find(key);
            if (found != memory_->end()) {
                // Entries written by this class are 0 or 1, so adding the value counts a
                // remembered crossing once and a remembered miss not at all.
                count_ += found->second;
                return;
            }
        }
        // Misses are kept as well as hits, so that a later scan can skip the edge tests for both.
        pending_.emplace_back(key, pair_crosses<Fused>(*t_, o) ? 1 : 0);
    }

    std::int64_t finish() {
        if (memory_ != nullptr) {
            for (const auto& entry : pending_) count_ += entry.second;
            // All of the triangle's pairs go in, or none (std::bad_alloc).
            memory_->make_room(pending_.size());
            // A triangle listed twice among the others is pending twice and counted twice.
            // Assigning rather than inserting lets the repeated key pass, with the same result
            // written again.
            for (const auto& entry : pending_) memory_->insert_or_assign(entry.first, entry.second);
        }
        return count_;
    }

private:
    PairMap* memory_;
    const FillTriangle* t_ = nullptr;
    std::int64_t count_ = 0;
    FillIds sorted_{};
    bool consult_ = false;
    std::vector<std::pair<PairKey, std::uint8_t>> pending_;
};

}  // namespace

// counts[i] is the number of `others` entries whose box meets triangle i, that share no id with it
// and that cross it. The direct and the grouped path hand candidates over in the same list order,
// so they give the same counts and fill the map in the same order. A record with a NaN bound fails
// the box test and so counts nothing.
template <bool Fused>
std::vector<std::int64_t> crossing_counts_known(std::span<const FillTriangle> triangles,
                                                std::span<const FillTriangle* const> others, PairMap* memory) {
    const std::size_t k = triangles.size();
    std::vector<std::int64_t> counts(k, 0);
    if (k == 0 || others.empty()) return counts;
    CountScan<Fused> scan(memory);

    // With a single counted triangle there is no second reader for a cached block, so grouping
    // would gain nothing.
    if (k == 1 || others.size() <= COUNT_BLOCK) {
        for (std::size_t i = 0; i < k; ++i) {
            const FillTriangle& t = triangles[i];
            scan.start(t);
            for (const FillTriangle* o : others)
                if (boxes_meet(t, o->box_min.data(), o->box_max.data())) scan.candidate(*o);
            counts[i] = scan.finish();
        }
        return counts;
    }

    // Only others that meet the box of all counted triangles can be a
    // candidate of any; their boxes go into flat arrays for the scans.
    Box all;
    // If every counted triangle has a NaN bound, none can meet a box, and the zero counts already
    // stand.
    if (!union_box(triangles, all)) return counts;
    std::vector<std::size_t> near;
    std::vector<double> bounds;  // per near entry: lo x y z, hi x y z
    for (std::size_t j = 0; j < others.size(); ++j) {
        const FillTriangle& o = *others[j];
        if (!boxes_meet(all.lo, all.hi, o.box_min, o.box_max)) continue;
        // `near` keeps the position in `others`, while `bounds` is indexed by position in `near`.
        // Entry 2 of `near` has its low corner at bounds[12] and its high corner at bounds[15].
        near.push_back(j);
        bounds.insert(bounds.end(), {o.box_min[0], o.box_min[1], o.box_min[2], o.box_max[0], o.box_max[1],
                                     o.box_max[2]});
    }
    if (near.empty()) return counts;

    // One list per group slot, reused from group to group; clearing a vector keeps its capacity.
    std::vector<std::vector<std::size_t>> candidates(std::min(k, COUNT_GROUP));
    for (std::size_t g0 = 0; g0 < k; g0 += COUNT_GROUP) {
        // The last group may be short: 70 triangles make groups 0-31, 32-63 and 64-69.
        const std::size_t g1 = std::min(k, g0 + COUNT_GROUP);
        for (auto& list : candidates) list.clear();
        // Blocks ascend and so do the entries within each, so every triangle's list ends up in
        // `others` order although the triangles of a group take turns.
        for (std::size_t b0 = 0; b0 < near.size(); b0 += COUNT_BLOCK) {
            const std::size_t b1 = std::min(near.size(), b0 + COUNT_BLOCK);
            for (std::size_t i = g0; i < g1; ++i) {
                const FillTriangle& t = triangles[i];
                std::vector<std::size_t>& list = candidates[i - g0];
                for (std::size_t j = b0; j < b1; ++j)
                    if (boxes_meet(t, &bounds[6 * j], &bounds[6 * j + 3])) list.push_back(near[j]);
            }
        }
        for (std::size_t i = g0; i < g1; ++i) {
            scan.start(triangles[i]);
            for (std::size_t j : candidates[i - g0]) scan.candidate(*others[j]);
            counts[i] = scan.finish();
        }
    }
    return counts;
}

// The template's body is in a source file, so both forms are instantiated here for other
// translation units to link against.
template std::vector<std::int64_t> crossing_counts_known<false>(std::span<const FillTriangle>,
                                                                std::span<const FillTriangle* const>, PairMap*);
template std::vector<std::int64_t> crossing_counts_known<true>(std::span<const FillTriangle>,
                                                               std::span<const FillTriangle* const>, PairMap*);

// ---------------------------------------------------------------------------
// Crossing mask over a cell grid

namespace {

// max(1, E) · 1e-9 for the largest extent E of a box; a NaN extent wins.
double box_pad(const Box& box) noexcept {
    const double ex = box.hi[0] - box.lo[0], ey = box.hi[1] - box.lo[1], ez = box.hi[2] - box.lo[2];
    const double e = (std::isnan(ex) || ey <= ex) ? ex : ey;
    const double big = (std::isnan(e) || ez <= e) ? e : ez;
    // A NaN extent fails big > 1.0, so the pad falls back to the bare factor and stays a number.
    // Extents 0.5, 3 and 2 give three times the factor; extents below 1 give the factor itself.
    return (big > 1.0 ? big : 1.0) * FILL_PAD_FACTOR;
}

// floor(x) as a signed 64-bit integer, saturating, NaN to 0.
std::int64_t cell_index(double x) noexcept {
    const double f = std::floor(x);
    if (std::isnan(f)) return 0;
    // The literal rounds to 2^63 - 1024, the largest double below 2^63, so anything above it does
    // not fit. Casting an out-of-range double is undefined behaviour, hence the clamps. -2^63
    // itself fits and takes the cast.
    if (f > 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
    if (f < -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// The sums run corner by corner from the left. Regrouping them could change the last bit, and with
// it the cell of a centroid lying on a cell border.
std::array<double, 3> centroid(const FillTriangle& t) noexcept {
    const auto& c = t.coords;
    return {((c[0] + c[3]) + c[6]) / 3.0, ((c[1] + c[4]) + c[7]) / 3.0, ((c[2] + c[5]) + c[8]) / 3.0};
}

double distance(const double* p, const std::array<double, 3>& q) noexcept {
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// The largest distance from the centroid to a corner; a NaN sticks.
double radius(const FillTriangle& t) noexcept {
    const std::array<double, 3> g = centroid(t);
    const double da = distance(&t.coords[0], g), db = distance(&t.coords[3], g), dc = distance(&t.coords[6], g);
    const double r_ab = (std::isnan(da) || db <= da) ? da : db;
    return (std::isnan(r_ab) || dc <= r_ab) ? r_ab : dc;
}

// Needs at least one value, and takes a copy because nth_element reorders it. For {4, 1, 3, 2}, h
// is 2, values[2] becomes 3, the largest value before it is 2, and the result is 2.5.
double median_of(std::vector<double> values) {
    const std::size_t h = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h), values.end());
    if (values.size() % 2 == 1) return values[h];
    const double below = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h));
    return (values[h] + below) * 0.5;
}

// Whether a · b reaches `work` without overflowing.
bool reaches(std::size_t a, std::size_t b, std::size_t work) noexcept {
    // Needs work >= 1. With a = 3 and work = 12, 11 / 3 is 3, so b = 4 reaches it; with work = 13,
    // 12 / 3 is 4 and b = 4 does not.
    return a != 0 && b > (work - 1) / a;
}

constexpr std::size_t KEEP_CHUNK = 8192;

// Validates every `others` row (ids, then finiteness) and keeps the records
// whose boxes meet `padded`, in row order. The first bad row in row order
// decides the error whatever the schedule.
std::optional<FillError> keep_near_rows(std::span<const FillPoint> points, std::span<const FillIds> rows,
                                        const Box& padded, std::vector<FillTriangle>& kept) {
    struct Chunk {
        std::vector<FillTriangle> kept;
        std::optional<FillError> error;
    };
    const std::size_t n = points.size();
    // Rounds up, so 8193 rows make two chunks. The chunk index passed to the lambda indexes
    // `parts`, so this count must agree with how parallel_chunks splits the rows.
    const std::size_t chunks = (rows.size() + KEEP_CHUNK - 1) / KEEP_CHUNK;
    std::vector<Chunk> parts(chunks);
    std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
    parallel_chunks(rows.size(), KEEP_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        // A chunk after one that failed cannot hold the first bad row.
        if (c > first_bad.load(std::memory_order_relaxed)) return;
        // Each chunk writes to its own part, so the results need no lock.
        Chunk& part = parts[c];
        for (std::size_t r = lo; r < hi; ++r) {
            const FillIds& ids = rows[r];
            if (!names_points(ids, n)) part.error = FillError::MISSING_POINT;
            else {
                // Most rows are far off: test them on the bare corners and
                // build records for the kept ones only.
                const double* a = points[static_cast<std::size_t>(ids[0])].data();
                const double* b = points[static_cast<std::size_t>(ids[1])].data();
                const double* c = points[static_cast<std::size_t>(ids[2])].data();
                bool finite = true, meets = true;
                for (int x = 0; x < 3; ++x) {
                    // The plain & evaluates all the tests without branching on each.
                    finite &= std::isfinite(a[x]) & std::isfinite(b[x]) & std::isfinite(c[x]);
                    // std::min and std::max can lose a NaN, leaving `meets` meaningless. That does
                    // no harm, because `finite` is then false and is looked at first.
                    const double low = std::min(std::min(a[x], b[x]), c[x]);
                    const double high = std::max(std::max(a[x], b[x]), c[x]);
                    meets &= (low <= padded.hi[x]) & (padded.lo[x] <= high);
                }
                if (!finite) part.error = FillError::NOT_FINITE;
                else if (meets) part.kept.push_back(fill_record(points, ids));
            }
            if (part.error) {
                // Lowers first_bad to c unless a smaller chunk is already there; a failed exchange
                // reloads `seen` and the loop tests again. If chunks 5 and 2 fail in either order,
                // 2 remains. Relaxed order is enough because the value just lets later chunks be
                // skipped, and errors are read from the parts after the parallel call.
                std::size_t seen = first_bad.load(std::memory_order_relaxed);
                while (c < seen && !first_bad.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
                }
                return;
            }
        }
    });
    // Chunks are skipped only when they come after a failed one, so the lowest failing chunk has
    // run up to its first bad row. Reading the parts in order therefore finds the error a serial
    // pass would.
    for (const Chunk& part : parts)
        if (part.error) return part.error;
    std::size_t total = 0;
    for (const Chunk& part : parts) total += part.kept.size();
    kept.clear();
    kept.reserve(total);
    // Joining in chunk order restores row order. `kept` is not touched when an error is returned.
    for (Chunk& part : parts) kept.insert(kept.end(), part.kept.begin(), part.kept.end());
    return std::nullopt;
}

struct CellCandidates {
    double pad = 0.0;
    std::vector<std::size_t> kept;  // ascending indices into the kept list
};

using CellKey = std::array<std::int64_t, 3>;

// The pad is stored with the list because the per-triangle test has to use the same one. A
// triangle's box lies inside its cell's box, so with equal pads this filter cannot drop a record
// that the later, tighter test would accept.
CellCandidates cell_candidates(const Box& cell, const std::vector<FillTriangle>& kept) {
    CellCandidates out;
    out.pad = box_pad(cell);
    std::array<double, 3> lo, hi;
    for (int x = 0; x < 3; ++x) {
        lo[x] = cell.lo[x] - out.pad;
        hi[x] = cell.hi[x] + out.pad;
    }
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const FillTriangle& o = kept[j];
        if (o.box_max[0] >= lo[0] && o.box_min[0] <= hi[0] && o.box_max[1] >= lo[1] && o.box_min[1] <= hi[1] &&
            o.box_max[2] >= lo[2] && o.box_min[2] <= hi[2])
            out.kept.push_back(j);
    }
    return out;
}

// Bundles references to the caller's data, which must outlive it. Threads may share one object,
// since `found` is the only thing its method writes. It is built by aggregate initialisation, so
// member order matters.
template <bool Fused>
struct MaskTests {
    const std::vector<FillTriangle>& patch;
    const std::vector<FillTriangle>& kept;
    const std::vector<double>& kept_radius;
    const std::vector<CellCandidates>& candidates;
    const std::vector<std::size_t>& cell_of;
    bool stop_at_first;
    std::atomic<bool>& found;

    bool patch_triangle_crosses(std::size_t i) const {
        // Once a hit is known, the remaining triangles answer false without being tested. With
        // stop_at_first a zero in the mask therefore does not mean that the triangle is clear.
        if (stop_at_first && found.load(std::memory_order_relaxed)) return false;
        const CellCandidates& cell = candidates[cell_of[i]];
        if (cell.kept.empty()) return false;
        const FillTriangle& t = patch[i];
        const double r_t = radius(t);
        const double pad = cell.pad;
        std::array<double, 3> lo, hi;
        for (int x = 0; x < 3; ++x) {
            lo[x] = t.box_min[x] - pad;
            hi[x] = t.box_max[x] + pad;
        }
        for (std::size_t j : cell.kept) {
            const FillTriangle& o = kept[j];
            if (!(lo[0] <= o.box_max[0] && o.box_min[0] <= hi[0] && lo[1] <= o.box_max[1] &&
                  o.box_min[1] <= hi[1] && lo[2] <= o.box_max[2] && o.box_min[2] <= hi[2]))
                continue;
            if (shares_id(t, o)) continue;
            bool hit = pair_crosses<Fused>(t, o);
            if (!hit) {
                const double r_o = kept_radius[j];
                // The larger of the two radii sets the scale for the coplanar test, and a NaN on
                // either side is passed on.
                const double size = (std::isnan(r_t) || r_o <= r_t) ? r_t : r_o;
                // Tried only when no edge test hits. crossing_counts_known has no such step, so a
                // pair can be marked in the mask and still add nothing to a count.
                hit = coplanar_overlap<Fused>(t.coords.data(), o.coords.data(), size);
            }
            if (hit) {
                found.store(true, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }
};

}  // namespace

// On return the mask has one entry per patch row, and an error leaves them all zero. If either
// list is empty the function returns before checking any row. The same rows may be passed as patch
// and others, because a triangle shares its ids with itself and is skipped.
template <bool Fused>
std::optional<FillError> crossing_mask_grid(std::span<const FillPoint> points, std::span<const FillIds> patch_rows,
                                            std::span<const FillIds> others, bool stop_at_first,
                                            std::vector<std::uint8_t>& mask) {
    const std::size_t k = patch_rows.size();
    mask.assign(k, 0);
    if (k == 0 || others.empty()) return std::nullopt;

    std::vector<FillTriangle> patch;
    if (auto error = fill_triangles(points, patch_rows, true, patch)) return error;

    // The patch has at least one record and its corners are finite, so the first box can seed the
    // bounds without a NaN check.
    Box patch_box = {patch[0].box_min, patch[0].box_max};
    for (const FillTriangle& t : patch)
        for (int x = 0; x < 3; ++x) {
            if (t.box_min[x] < patch_box.lo[x]) patch_box.lo[x] = t.box_min[x];
            if (t.box_max[x] > patch_box.hi[x]) patch_box.hi[x] = t.box_max[x];
        }
    // Each cell's box lies within the patch box, so its pad is no larger than this one and the
    // records kept here cover what any cell needs.
    const double pad = box_pad(patch_box);
    Box padded;
    for (int x = 0; x < 3; ++x) {
        padded.lo[x] = patch_box.lo[x] - pad;
        padded.hi[x] = patch_box.hi[x] + pad;
    }

    std::vector<FillTriangle> kept;
    if (auto error = keep_near_rows(points, others, padded, kept)) return error;
    if (kept.empty()) return std::nullopt;

    // The grid: cells over the centroids, at least 8 median edges wide.
    std::vector<std::array<double, 3>> centres(k);
    std::vector<double> lengths(k);
    for (std::size_t i = 0; i < k; ++i) {
        centres[i] = centroid(patch[i]);
        const auto& c = patch[i].coords;
        const double dx = c[0] - c[3], dy = c[1] - c[4], dz = c[2] - c[5];
        // One edge per triangle, corner 0 to corner 1, stands for its size.
        lengths[i] = std::sqrt((dx * dx + dy * dy) + dz * dz);
    }
    const double median = median_of(lengths);
    Box centre_box = {centres[0], centres[0]};
    for (const auto& g : centres)
        for (int x = 0; x < 3; ++x) {
            if (g[x] < centre_box.lo[x]) centre_box.lo[x] = g[x];
            if (g[x] > centre_box.hi[x]) centre_box.hi[x] = g[x];
        }
    const double e_c = std::fmax(std::fmax(centre_box.hi[0] - centre_box.lo[0], centre_box.hi[1] - centre_box.lo[1]),
                                 centre_box.hi[2] - centre_box.lo[2]);
    const double share = e_c * FILL_CELL_SHARE;
    const double edges = FILL_CELL_EDGES * median;
    const double w1 = share > edges ? share : edges;
    // The width is the largest of the three terms. For a single triangle e_c is 0, which leaves
    // the edge term or the floor to set it. The width affects how much work is done and not which
    // pairs qualify, since candidates are found from the cells' real boxes.
    const double width = FILL_CELL_FLOOR > w1 ? FILL_CELL_FLOOR : w1;

    // Cells are numbered in the order the triangles first fall in them; the
    // map only finds numbers, so its random keys never show.
    KeyedMap<CellKey, std::size_t> cell_numbers;
    std::vector<Box> cells;
    std::vector<std::size_t> cell_of(k);
    for (std::size_t i = 0; i < k; ++i) {
        CellKey key;
        // Indices count from the lowest centroid. With a low of 2, a width of 0.5 and a centroid
        // at 3.2, the quotient 2.4 gives index 2.
        for (int x = 0; x < 3; ++x) key[x] = cell_index((centres[i][x] - centre_box.lo[x]) / width);
        // cells.size() is taken as the number only if the key is new, and a box is pushed at once,
        // so numbers stay equal to positions in `cells`.
        auto [it, added] = cell_numbers.try_emplace(key, cells.size());
        const FillTriangle& t = patch[i];
        if (added) cells.push_back({t.box_min, t.box_max});
        // The box grows around whole triangles, not around the grid square, so boxes of
        // neighbouring cells may overlap.
        Box& cell = cells[it->second];
        for (int x = 0; x < 3; ++x) {
            if (t.box_min[x] < cell.lo[x]) cell.lo[x] = t.box_min[x];
            if (t.box_max[x] > cell.hi[x]) cell.hi[x] = t.box_max[x];
        }
        cell_of[i] = it->second;
    }

    std::vector<CellCandidates> candidates(cells.size());
    if (reaches(cells.size(), kept.size(), FILL_PARALLEL_WORK)) {
        parallel_for(0, cells.size(), 1, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = lo; c < hi; ++c) candidates[c] = cell_candidates(cells[c], kept);
        });
    } else {
        for (std::size_t c = 0; c < cells.size(); ++c) candidates[c] = cell_candidates(cells[c], kept);
    }

    std::size_t summed = 0;
    // Estimates the pair tests ahead. The sum stops at the threshold, since all that matters is
    // whether it gets there.
    for (std::size_t i = 0; i < k && summed < FILL_PARALLEL_WORK; ++i) summed += candidates[cell_of[i]].kept.size();

    std::vector<double> kept_radius(kept.size());
    for (std::size_t j = 0; j < kept.size(); ++j) kept_radius[j] = radius(kept[j]);
    std::atomic<bool> found{false};
    const MaskTests<Fused> tests{patch, kept, kept_radius, candidates, cell_of, stop_at_first, found};
    if (summed >= FILL_PARALLEL_WORK) {
        parallel_for(0, k, 16, [&](std::size_t lo, std::size_t hi) {
            // Each entry is a byte of its own, so threads can write neighbouring entries without a
            // data race.
            for (std::size_t i = lo; i < hi; ++i) mask[i] = tests.patch_triangle_crosses(i) ? 1 : 0;
        });
    } else {
        for (std::size_t i = 0; i < k; ++i) {
            mask[i] = tests.patch_triangle_crosses(i) ? 1 : 0;
            // The serial loop leaves just the first crossing triangle marked. In the parallel
            // branch the marked triangle can depend on the schedule, and there may be more than
            // one.
            if (stop_at_first && mask[i]) break;
        }
    }
    return std::nullopt;
}

template std::optional<FillError> crossing_mask_grid<false>(std::span<const FillPoint>, std::span<const FillIds>,
                                                            std::span<const FillIds>, bool,
                                                            std::vector<std::uint8_t>&);
template std::optional<FillError> crossing_mask_grid<true>(std::span<const FillPoint>, std::span<const FillIds>,
                                                           std::span<const FillIds>, bool,
                                                           std::vector<std::uint8_t>&);

// ---------------------------------------------------------------------------
// Untangling

namespace {

// The smaller id is multiplied by n, so both directions of an edge give one key: with n = 100, (7,
// 3) and (3, 7) both give 307. Keys are unique for ids in [0, n), and n * n has to fit in 64 bits.
std::int64_t edge_key(std::int64_t a, std::int64_t b, std::int64_t n) noexcept {
    return a < b ? b + n * a : a + n * b;
}

// The patch's edges by key: how many triangle edges have the key, the first
// two triangles listed, and the keys in the order first seen.
struct PatchEdges {
    // `count` counts edges, not triangles. A row (5, 5, 7) walks the edge 5-7 twice, giving count
    // 2 with first and second both naming that triangle.
    struct Use {
        std::size_t count = 0;
        std::size_t first = 0, second = 0;
    };
    KeyedMap<std::int64_t, std::size_t> index;
    std::vector<std::int64_t> keys;
    std::vector<Use> uses;

    void build(const std::vector<FillIds>& rows, std::int64_t n) {
        index.clear();
        keys.clear();
        uses.clear();
        for (std::size_t t = 0; t < rows.size(); ++t) {
            const FillIds& r = rows[t];
            for (int e = 0; e < 3; ++e) {
                const std::int64_t key = edge_key(r[e], r[e == 2 ? 0 : e + 1], n);
                // `index` maps a key to its position in both `keys` and `uses`, which grow
                // together.
                auto [it, added] = index.try_emplace(key, uses.size());
                if (added) {
                    keys.push_back(key);
                    uses.emplace_back();
                }
                Use& use = uses[it->second];
                if (use.count == 0) use.first = t;
                else if (use.count == 1) use.second = t;
                ++use.count;
            }
        }
    }
};

template <bool Fused>
class Untangler {
public:
    Untangler(std::span<const FillPoint> points, std::span<const FillTriangle> nearby, const EdgeSet& mesh_edges)
        : points_(points), mesh_edges_(mesh_edges), n_(static_cast<std::int64_t>(points.size())) {
        nearby_.reserve(nearby.size());
        for (const FillTriangle& t : nearby) nearby_.push_back(&t);
    }

    // Each round marks the crossing triangles, rebuilds the edge table and makes at most one flip,
    // then starts over, since a flip changes both marks and edges. `work` and `records` must match
    // row for row on entry and are updated together. An error can leave earlier flips in `work`,
    // so the caller passes a copy.
    std::optional<FillError> run(std::vector<FillIds>& work, std::vector<FillTriangle>& records, bool& untangled) {
        const std::size_t k = work.size();
        // Bounds the rounds in case flips keep coming: a patch of 5 triangles gets at most 20.
        const std::uint64_t limit = 4 * static_cast<std::uint64_t>(k);
        std::vector<std::uint8_t> marks(k), mask;
        PatchEdges edges;
        for (std::uint64_t round = 1;; ++round) {
            bool any = false;
            for (std::size_t i = 0; i < k; ++i) marks[i] = nearby_count(records[i]) > 0 ? 1 : 0;
            // The patch is tested against itself, with stop_at_first off because every mark is
            // needed.
            if (auto error = crossing_mask_grid<Fused>(points_, work, work, false, mask)) return error;
            for (std::size_t i = 0; i < k; ++i) {
                marks[i] = (marks[i] || mask[i]) ? 1 : 0;
                any = any || marks[i];
            }
            if (!any) {
                untangled = true;
                return std::nullopt;
            }
            edges.build(work, n_);
            bool flipped = false;
            // Edges are tried in first-seen order and the first one that lowers the cost is taken,
            // so the outcome does not depend on the map's order.
            for (std::size_t e = 0; e < edges.keys.size() && !flipped; ++e) {
                const std::int64_t key = edges.keys[e];
                const PatchEdges::Use& use = edges.uses[e];
                // An edge used once is on the patch's border and one used three or more times has
                // no single pair to flip.
                if (use.count != 2) continue;
                const std::size_t t0 = use.first, t1 = use.second;
                if (!marks[t0] && !marks[t1]) continue;
                const FillIds& r = work[t0];
                std::int64_t u, t, b;
                // Recovers the direction in which t0 walks the edge, u to t, with b opposite. For
                // r = (4, 9, 6) and the key of 6-9, u is 9, t is 6 and b is 4.
                if (key == edge_key(r[0], r[1], n_)) u = r[0], t = r[1], b = r[2];
                else if (key == edge_key(r[1], r[2], n_)) u = r[1], t = r[2], b = r[0];
                else u = r[2], t = r[0], b = r[1];
                std::int64_t o = 0;
                bool has_o = false;
                for (std::int64_t id : work[t1])
                    if (id != u && id != t) {
                        o = id;
                        has_o = true;
                        break;
                    }
                // No corner besides u and t means that one triangle holds the edge twice, as (5,
                // 5, 7) does, so there is no second triangle to flip with.
                if (!has_o) return FillError::EDGE_TWICE;
                const std::int64_t across = edge_key(b, o, n_);
                // If b-o is already an edge of the patch or the mesh, the flip would add two more
                // triangles to it.
                if (edges.index.contains(across)) continue;
                if (!mesh_edges_.empty() && mesh_edges_.contains(across)) continue;
                // The four corners are split along b-o instead of u-t. The outer edges b-u, u-o,
                // o-t and t-b keep their direction when t1 walks the shared edge from t to u, so
                // the winding is preserved.
                const std::array<FillTriangle, 2> fresh = {fill_record(points_, {b, u, o}),
                                                           fill_record(points_, {o, t, b})};
                const std::int64_t cost_new = pair_cost(fresh, records, t0, t1);
                // Copied into an array because pair_cost hands the pair on as one contiguous span.
                const std::array<FillTriangle, 2> old = {records[t0], records[t1]};
                const std::int64_t cost_old = pair_cost(old, records, t0, t1);
                // The cost must strictly fall. A flip at equal cost could be undone in the next
                // round and the two could alternate until the limit.
                if (cost_new < cost_old) {
                    work[t0] = {b, u, o};
                    work[t1] = {o, t, b};
                    records[t0] = fresh[0];
                    records[t1] = fresh[1];
                    flipped = true;
                }
            }
            // Gives up when no flip helps or the rounds run out; flips already made stay in
            // `work`.
            if (!flipped || round == limit) {
                untangled = false;
                return std::nullopt;
            }
        }
    }

private:
    // The count depends on the triangle's points and the nearby list, both fixed for this object's
    // life, so it is remembered by sorted ids across rounds. No pair map is passed, as the total
    // is what gets reused.
    std::int64_t nearby_count(const FillTriangle& t) {
        const FillIds key = sorted_ids(t.ids);
        auto found = nearby_counts_.find(key);
        if (found != nearby_counts_.end()) return found->second;
        const std::int64_t count = crossing_counts_known<Fused>({&t, 1}, nearby_, nullptr)[0];
        nearby_counts_.try_emplace(key, count);
        return count;
    }

    // Nearby triangles the two cross, plus the other patch triangles they
    // cross; a triangle crossed by both counts twice.
    std::int64_t pair_cost(const std::array<FillTriangle, 2>& pair, const std::vector<FillTriangle>& records,
                           std::size_t t0, std::size_t t1) {
        // The pair itself is left out, so old and new costs are measured against the same
        // triangles. `pairs_` is keyed by ids and not by positions, so its results stay usable
        // after flips.
        rest_.clear();
        for (std::size_t i = 0; i < records.size(); ++i)
            if (i != t0 && i != t1) rest_.push_back(&records[i]);
        const std::vector<std::int64_t> c = crossing_counts_known<Fused>(pair, rest_, &pairs_);
        return nearby_count(pair[0]) + nearby_count(pair[1]) + c[0] + c[1];
    }

    std::span<const FillPoint> points_;
    const EdgeSet& mesh_edges_;
    std::int64_t n_;
    std::vector<const FillTriangle*> nearby_;
    std::vector<const FillTriangle*> rest_;
    KeyedMap<FillIds, std::int64_t> nearby_counts_;
    PairMap pairs_;
};

// Both row lists are checked even when the patch is empty, and an empty patch reports false.
// Nearby rows may hold NaN corners, which fail the box tests and add nothing.
template <bool Fused>
std::optional<FillError> untangle_with(std::span<const FillPoint> points, std::vector<FillIds>& patch,
                                       std::span<const FillIds> nearby_rows, const EdgeSet& mesh_edges,
                                       bool& untangled) {
    std::vector<FillTriangle> records, nearby;
    if (auto error = fill_triangles(points, patch, true, records)) return error;
    if (auto error = fill_triangles(points, nearby_rows, false, nearby)) return error;
    if (patch.empty()) {
        untangled = false;
        return std::nullopt;
    }
    // Working on a copy leaves `patch` unchanged on an error. Without an error it receives the
    // flips made, even when crossings remain.
    std::vector<FillIds> work = patch;
    Untangler<Fused> untangler(points, nearby, mesh_edges);
    bool done = false;
    if (auto error = untangler.run(work, records, done)) return error;
    patch = std::move(work);
    untangled = done;
    return std::nullopt;
}

}  // namespace

namespace {

// `others` ids are checked first, then the counted rows; only the `others`
// that can meet a counted triangle become records.
template <bool Fused>
std::optional<FillError> count_rows(std::span<const FillPoint> points, std::span<const FillIds> triangle_rows,
                                    std::span<const FillIds> other_rows, PairMap* memory,
                                    std::vector<std::int64_t>& counts) {
    for (const FillIds& ids : other_rows)
        if (!names_points(ids, points.size())) return FillError::MISSING_POINT;
    std::vector<FillTriangle> triangles;
    if (auto error = fill_triangles(points, triangle_rows, false, triangles)) return error;
    std::vector<FillTriangle> near;
    Box all;
    // When no counted triangle has a usable box, `near` stays empty and the counts come out as
    // zeros.
    if (union_box(triangles, all)) {
        for (const FillIds& ids : other_rows) {
            FillTriangle t = fill_record(points, ids);
            if (boxes_meet(all.lo, all.hi, t.box_min, t.box_max)) near.push_back(t);
        }
    }
    std::vector<const FillTriangle*> refs(near.size());
    // Pointers are taken after `near` has stopped growing, because push_back may move its records.
    for (std::size_t j = 0; j < near.size(); ++j) refs[j] = &near[j];
    counts = crossing_counts_known<Fused>(triangles, refs, memory);
    return std::nullopt;
}

}  // namespace

// Turns the run-time `fused` flag into the template argument, so the inner loops carry no branch
// on it. `counts` is left as it was when an error is returned.
std::optional<FillError> crossing_counts(std::span<const FillPoint> points, std::span<const FillIds> triangle_rows,
                                         std::span<const FillIds> other_rows, PairMap* memory, bool fused,
                                         std::vector<std::int64_t>& counts) {
    return fused ? count_rows<true>(points, triangle_rows, other_rows, memory, counts)
                 : count_rows<false>(points, triangle_rows, other_rows, memory, counts);
}

std::optional<FillError> crossing_mask(std::span<const FillPoint> points, std::span<const FillIds> patch,
                                       std::span<const FillIds> others, bool stop_at_first, bool fused,
                                       std::vector<std::uint8_t>& mask) {
    return fused ? crossing_mask_grid<true>(points, patch, others, stop_at_first, mask)
                 : crossing_mask_grid<false>(points, patch, others, stop_at_first, mask);
}

// Segment i is tested against triangle i alone, not against all of them. `p1`, `triangles` and
// `hits` must each have at least as many rows as `p0`, since nothing here checks their length.
void segment_hits(std::span<const FillPoint> p0, std::span<const FillPoint> p1, const StridedRows<double>& triangles,
                  bool fused, std::span<std::uint8_t> hits) noexcept {
    for (std::size_t i = 0; i < p0.size(); ++i) {
        double coords[9];
        // Gathers the nine coordinates into adjacent doubles, as the segment test takes a plain
        // pointer and the rows may be strided.
        for (int j = 0; j < 9; ++j) coords[j] = triangles.at(i, j);
        const double* a = p0[i].data();
        const double* b = p1[i].data();
        hits[i] = (fused ? fill_segment_hit<true>(a, b, coords) : fill_segment_hit<false>(a, b, coords)) ? 1 : 0;
    }
}

// `edges` must hold keys built as in edge_key with n equal to points.size(), that is smaller id *
// n + larger id. Keys made with another n would not match the edges looked up before a flip.
std::optional<FillError> untangle_rounds(std::span<const FillPoint> points, std::vector<FillIds>& patch,
                                         std::span<const FillIds> nearby, std::span<const std::int64_t> edges,
                                         bool fused, bool& untangled) {
    EdgeSet mesh_edges;
    mesh_edges.make_room(edges.size());
    for (std::int64_t key : edges) mesh_edges.insert(key);
    return fused ? untangle_with<true>(points, patch, nearby, mesh_edges, untangled)
                 : untangle_with<false>(points, patch, nearby, mesh_edges, untangled);
}

}  // namespace qn
