#include "crossing_search.hpp"

#include "clones.hpp"
#include "crossings.hpp"
#include "limits.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <limits>
#include <mutex>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qn {


namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the boxes rely on IEEE 754 conversions");

constexpr std::uint64_t MAX_FACES = std::uint64_t{1} << 31;   // faces must be fewer
constexpr std::uint64_t MAX_POINTS = std::uint64_t{1} << 32;  // points must be fewer

constexpr std::size_t FACE_CHUNK = 4096;  // faces per chunk of the face loop

// Ranges at least this long are split with parallel passes over chunks of
// SELECT_CHUNK items; shorter ones on one thread.
constexpr std::size_t PARALLEL_SPLIT_MIN = std::size_t{1} << 18;
constexpr std::size_t SELECT_CHUNK = 32768;

[[noreturn]] void internal_fault() noexcept { std::abort(); }

// Four lanes of float32 or int32, in the compiler's portable vector types.
using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v4u = std::uint32_t __attribute__((vector_size(16)));

// ---------------------------------------------------------------------------
// Orders

// IEEE totalOrder as an unsigned order of the bit patterns.
inline std::uint32_t ordered_bits(float f) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}
inline std::uint64_t ordered_bits(double d) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return (bits & sign) ? ~bits : bits | sign;
}
inline double from_ordered_bits(std::uint64_t u) noexcept {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    return std::bit_cast<double>((u & sign) ? u & ~sign : ~u);
}

// Selection of the value of rank k (from 0) among key(0) ... key(n - 1) in
// parallel: an evenly spaced sample brackets the rank, one pass over fixed
// chunks counts the keys below the bracket and collects those inside it,
// and a sequential selection finishes on the collected band. A bracket that
// misses the rank is widened to the end of the key range and the pass run
// again, so any order of keys gives the right value.
template <class U>
struct BandSelection {
    U value = 0;            // the value of rank k
    std::size_t below = 0;  // keys below it
    // The greatest key below it among the collected band's, when there is
    // one: then no key outside the band lies between the two.
    std::optional<U> band_below;
    // Per chunk: keys below the band, and the band's keys in index order.
    std::vector<std::size_t> chunk_below;
    std::vector<std::vector<U>> chunk_band;
};

constexpr std::size_t SELECT_SAMPLES = 8192;
constexpr std::size_t SELECT_SLACK = 256;  // sample ranks on each side of the target

template <class U, class Key>
void band_select(std::size_t n, std::size_t k, Key&& key, BandSelection<U>& out) {
    if (k >= n) internal_fault();
    const std::size_t samples = std::min(n, SELECT_SAMPLES);
    std::vector<U> sample(samples);
    for (std::size_t s = 0; s < samples; ++s) sample[s] = key(s * n / samples + (n / samples) / 2);
    std::sort(sample.begin(), sample.end());
    const std::size_t rank = k * samples / n;
    U lo = rank >= SELECT_SLACK ? sample[rank - SELECT_SLACK] : std::numeric_limits<U>::min();
    U hi = rank + SELECT_SLACK < samples ? sample[rank + SELECT_SLACK] : std::numeric_limits<U>::max();
    const std::size_t chunks = (n + SELECT_CHUNK - 1) / SELECT_CHUNK;
    out.chunk_below.assign(chunks, 0);
    out.chunk_band.assign(chunks, {});
    std::size_t below = 0, band = 0;
    for (;;) {
        parallel_chunks(n, SELECT_CHUNK, [&](std::size_t c, std::size_t b, std::size_t e) {
            std::size_t under = 0;
            std::vector<U>& inside = out.chunk_band[c];
            inside.clear();
            for (std::size_t i = b; i < e; ++i) {
                const U v = key(i);
                under += v < lo;
                if (v >= lo && v <= hi) inside.push_back(v);
            }
            out.chunk_below[c] = under;
        });
        below = 0;
        band = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            below += out.chunk_below[c];
            band += out.chunk_band[c].size();
        }
        if (below <= k && k < below + band) break;
        if (lo == std::numeric_limits<U>::min() && hi == std::numeric_limits<U>::max()) internal_fault();
        if (below > k) lo = std::numeric_limits<U>::min();
        else hi = std::numeric_limits<U>::max();
    }
    std::vector<U> all;
    all.reserve(band);
    for (const auto& inside : out.chunk_band) all.insert(all.end(), inside.begin(), inside.end());
    const std::size_t at = k - below;
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    out.value = all[at];
    std::size_t band_under = 0;
    out.band_below.reset();
    for (const U v : all) {
        if (!(v < out.value)) continue;
        ++band_under;
        if (!out.band_below || *out.band_below < v) out.band_below = v;
    }
    out.below = below + band_under;
}

// ---------------------------------------------------------------------------
// Faces

// IEEE nextUp / nextDown on float32, with their behaviour at ±0 and ±∞.
float next_up(float x) noexcept {
    if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) return x;
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    bits = x > 0.0f ? bits + 1 : bits - 1;
    return std::bit_cast<float>(bits);
}
float next_down(float x) noexcept { return -next_up(-x); }

// What the tree build moves around: a face's split keys along x, y, z (its
// box_min + box_max, one float32 addition each) and which face it is. The
// boxes themselves are made again from the corners where the records are
// made, at the tree's leaves.
struct TreeItem {
    float key[3];
    std::uint32_t face;
};
static_assert(sizeof(TreeItem) == 16);

// The lowest bad face and its code, packed as (face << 2) | code so that the
// smaller packed value is the lower face. Pieces stop once they pass it, so
// the lowest bad face decides whatever the schedule.
class FirstBadFace {
public:
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    void offer(std::uint64_t face, CrossingError code) noexcept {
        const std::uint64_t packed = (face << 2) | static_cast<std::uint64_t>(code);
        std::uint64_t seen = packed_.load(std::memory_order_relaxed);
        while (packed < seen && !packed_.compare_exchange_weak(seen, packed, std::memory_order_relaxed)) {
        }
    }
    // Whether `face` lies beyond a bad face already found.
    bool passed(std::uint64_t face) const noexcept { return (packed_.load(std::memory_order_relaxed) >> 2) < face; }
    std::optional<CrossingError> code() const noexcept {
        const std::uint64_t packed = packed_.load(std::memory_order_relaxed);
        if (packed == none) return std::nullopt;
        return static_cast<CrossingError>(packed & 3);
    }

private:
    std::atomic<std::uint64_t> packed_{none};
};

// A face's float32 box: per axis the least and greatest corner coordinate,
// rounded to nearest and then one float32 step outward, so the box holds
// the float64 corners strictly inside.
inline void face_box(const PointRow& a, const PointRow& b, const PointRow& c, float* lo, float* hi) noexcept {
    for (int x = 0; x < 3; ++x) {
        lo[x] = next_down(static_cast<float>(std::min(std::min(a[x], b[x]), c[x])));
        hi[x] = next_up(static_cast<float>(std::max(std::max(a[x], b[x]), c[x])));
    }
}

// Checks one face (indices first, then coordinates, then the radius) and
// gives its radius and its box's split keys.
std::optional<CrossingError> face_shape(std::span<const PointRow> points, const FaceRow& face, double& radius,
                                        TreeItem& item) noexcept {
    const std::uint64_t n = points.size();
    for (int k = 0; k < 3; ++k)
        if (face[k] >= n) return CrossingError::MISSING_POINT;
    const PointRow& a = points[static_cast<std::size_t>(face[0])];
    const PointRow& b = points[static_cast<std::size_t>(face[1])];
    const PointRow& c = points[static_cast<std::size_t>(face[2])];
    for (int x = 0; x < 3; ++x)
        if (!std::isfinite(a[x]) || !std::isfinite(b[x]) || !std::isfinite(c[x])) return CrossingError::NOT_FINITE;
    double centroid[3];
    for (int x = 0; x < 3; ++x) centroid[x] = ((a[x] + b[x]) + c[x]) / 3.0;
    auto distance = [&](const PointRow& p) {
        const double dx = p[0] - centroid[0], dy = p[1] - centroid[1], dz = p[2] - centroid[2];
        return std::sqrt((dx * dx + dy * dy) + dz * dz);
    };
    const double da = distance(a), db = distance(b), dc = distance(c);
    if (!std::isfinite(da) || !std::isfinite(db) || !std::isfinite(dc)) return CrossingError::NOT_FINITE;
    radius = std::max(std::max(da, db), dc);
    float lo[3], hi[3];
    face_box(a, b, c, lo, hi);
    for (int x = 0; x < 3; ++x) item.key[x] = lo[x] + hi[x];
    return std::nullopt;
}

// NumPy's median of the radii (an average of the two middle values for an
// even count), by selection.
double median_radius(const FillVector<double>& radii) {
    const std::size_t m = radii.size();
    const std::size_t mid = m / 2;
    BandSelection<std::uint64_t> upper;
    band_select<std::uint64_t>(m, mid, [&](std::size_t i) { return ordered_bits(radii[i]); }, upper);
    const double upper_value = from_ordered_bits(upper.value);
    if (m % 2 == 1) return upper_value;
    double lower_value = upper_value;
    if (upper.below == mid && upper.band_below) {
        lower_value = from_ordered_bits(*upper.band_below);
    } else if (upper.below == mid) {
        // The value just below rank mid is the greatest of those below it,
        // all outside the band.
        const std::size_t chunks = (m + SELECT_CHUNK - 1) / SELECT_CHUNK;
        std::vector<double> greatest(chunks, -std::numeric_limits<double>::infinity());
        parallel_chunks(m, SELECT_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            double g = greatest[c];
            for (std::size_t i = lo; i < hi; ++i)
                if (radii[i] < upper_value && radii[i] > g) g = radii[i];
            greatest[c] = g;
        });
        lower_value = *std::max_element(greatest.begin(), greatest.end());
    }
    return (upper_value + lower_value) * 0.5;
}

CrossingKind kind_of(const CrossingTriangle& t, double median, double large) noexcept {
    const double r = t.radius;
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

// (least, greatest) corner coordinate of a record along an axis.
inline double least_along(const CrossingTriangle& t, unsigned axis) noexcept {
    return std::min(std::min(t.corners[axis], t.corners[3 + axis]), t.corners[6 + axis]);
}
inline double greatest_along(const CrossingTriangle& t, unsigned axis) noexcept {
    return std::max(std::max(t.corners[axis], t.corners[3 + axis]), t.corners[6 + axis]);
}

// The number of pairs p < q of the order by start with start(q) <= end(p).
std::uint64_t sweep_overlaps(const std::vector<double>& starts_in_order, const std::vector<double>& ends_in_order) {
    std::uint64_t total = 0;
    const std::size_t k = starts_in_order.size();
    for (std::size_t p = 0; p < k; ++p) {
        const auto reach = static_cast<std::size_t>(
            std::upper_bound(starts_in_order.begin(), starts_in_order.end(), ends_in_order[p]) -
            starts_in_order.begin());
        if (reach > p + 1) total += reach - (p + 1);
    }
    return total;
}

// Chooses the axis along which the extents of the thin records (`thin`:
// their positions, in face order) overlap least, ranks them along it and
// returns it.
unsigned sweep_order(FillVector<CrossingTriangle>& records, const std::vector<std::uint32_t>& thin) {
    const std::size_t k = thin.size();
    if (k < 2) return 0;
    std::vector<double> start(k), end(k), sorted_start(k), sorted_end(k);
    std::vector<std::uint32_t> order(k), best_order;
    std::uint64_t best = 0;
    unsigned best_axis = 0;
    for (unsigned axis = 0; axis < 3; ++axis) {
        for (std::size_t i = 0; i < k; ++i) {
            start[i] = least_along(records[thin[i]], axis);
            end[i] = greatest_along(records[thin[i]], axis);
        }
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t x, std::uint32_t y) { return start[x] < start[y]; });
        for (std::size_t p = 0; p < k; ++p) {
            sorted_start[p] = start[order[p]];
            sorted_end[p] = end[order[p]];
        }
        const std::uint64_t overlaps = sweep_overlaps(sorted_start, sorted_end);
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

// The tree's shape depends on the count alone, so each half's place in the
// node array is known before either half is built: every leaf but the last
// holds LEAF_MAX records, and a range splits after the first half of its
// leaves (rounded down). Full leaves fill the walk's four lanes; halving
// the records instead leaves them from two to four, about 2.4 on average,
// and makes the walk visit two thirds more node pairs.
std::uint64_t leaf_count(std::uint64_t n) noexcept { return (n + LEAF_MAX - 1) / LEAF_MAX; }
std::size_t left_records(std::size_t n) noexcept { return static_cast<std::size_t>(leaf_count(n) / 2 * LEAF_MAX); }
std::uint64_t node_count(std::uint64_t n) noexcept { return 2 * leaf_count(n) - 1; }

// As ternaries these become min/max instructions, which also leave out a
// NaN in their first operand.
inline float least(float v, float running) noexcept { return v < running ? v : running; }
inline float greatest(float v, float running) noexcept { return v > running ? v : running; }

// The bounds of a range's keys, twice the box centres in float32. NaN keys
// (a box from -inf to +inf) are left out, as every comparison with them
// fails.
struct RangeBounds {
    float key_lo[3], key_hi[3];

    RangeBounds() {
        constexpr float inf = std::numeric_limits<float>::infinity();
        for (int a = 0; a < 3; ++a) {
            key_lo[a] = inf;
            key_hi[a] = -inf;
        }
    }
    // The axis of the widest key extent, the last of the widest on a tie.
    int widest_axis() const noexcept {
        std::uint32_t extent[3];
        for (int a = 0; a < 3; ++a) extent[a] = ordered_bits(key_hi[a] - key_lo[a]);
        int axis = extent[0] > extent[1] ? 0 : 1;
        if (!(extent[axis] > extent[2])) axis = 2;
        return axis;
    }
    void add(const TreeItem& it) noexcept {
        for (int a = 0; a < 3; ++a) {
            key_lo[a] = least(it.key[a], key_lo[a]);
            key_hi[a] = greatest(it.key[a], key_hi[a]);
        }
    }
    void add(const RangeBounds& o) noexcept {
        for (int a = 0; a < 3; ++a) {
            key_lo[a] = least(o.key_lo[a], key_lo[a]);
            key_hi[a] = greatest(o.key_hi[a], key_hi[a]);
        }
    }
};

inline std::uint32_t item_key(const TreeItem& it, int axis) noexcept { return ordered_bits(it.key[axis]); }

// A split puts the m least keys on the left without sorting: the keys are
// counted in `count` equal bins per axis over a key range holding them
// (their parent's), the bins below the one holding rank m go left, those
// above it right, and a selection finishes inside that bin. Rounding keeps
// the order of the keys, and so does clamping to [0, count - 1]; NaN keys,
// and all keys when the range's extent is zero or not finite, go to bin 0.
constexpr std::size_t SPLIT_BINS = 1024;
inline std::size_t split_bins(std::size_t n) noexcept { return std::clamp<std::size_t>(n / 4, 16, SPLIT_BINS); }

struct KeyBins {
    float lo[4] = {0.0f, 0.0f, 0.0f, 0.0f}, scale[4] = {0.0f, 0.0f, 0.0f, 0.0f}, last;

    KeyBins(const RangeBounds& range, std::size_t count) noexcept : last(static_cast<float>(count - 1)) {
        for (int a = 0; a < 3; ++a) {
            const double extent = double{range.key_hi[a]} - double{range.key_lo[a]};
            const double ratio = static_cast<double>(count) / extent;
            if (extent > 0.0 && ratio < std::numeric_limits<float>::max()) {
                lo[a] = range.key_lo[a];
                scale[a] = static_cast<float>(ratio);
            }
        }
    }
    // The bins of one key along one axis and of three keys (lanes 0 to 2)
    // along theirs, by the same operations. A branch would be a coin toss.
#if defined(__SSE2__)
    std::uint32_t of(float key, int axis) const noexcept {
        const __m128 x = _mm_mul_ss(_mm_sub_ss(_mm_set_ss(key), _mm_set_ss(lo[axis])), _mm_set_ss(scale[axis]));
        const __m128 clamped = _mm_min_ss(_mm_max_ss(x, _mm_setzero_ps()), _mm_set_ss(last));
        return static_cast<std::uint32_t>(_mm_cvttss_si32(clamped));
    }
    __m128i of3(__m128 keys) const noexcept {
        const __m128 x = _mm_mul_ps(_mm_sub_ps(keys, _mm_loadu_ps(lo)), _mm_loadu_ps(scale));
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(last)));
    }
#else
    std::uint32_t of(float key, int axis) const noexcept {
        const float x = (key - lo[axis]) * scale[axis];
        return x > 0.0f ? static_cast<std::uint32_t>(x < last ? x : last) : 0;
    }
#endif
};

// One pass over items[lo, hi): their key bounds, and their keys counted per
// bin along each axis (counts[a * bins + b]).
void count_keys(const TreeItem* items, std::size_t lo, std::size_t hi, const KeyBins& grid, std::size_t bins,
                RangeBounds& bounds, std::uint32_t* counts) noexcept {
    std::uint32_t* count[3] = {counts, counts + bins, counts + 2 * bins};
#if defined(__SSE2__)
    // Lane 3 of a loaded item is the face id; it is cleared, as a subnormal
    // there would slow the arithmetic down. _mm_min_ps(v, r) is v < r ? v : r,
    // as least().
    const __m128 three = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    constexpr float inf = std::numeric_limits<float>::infinity();
    __m128 key_lo = _mm_set1_ps(inf), key_hi = _mm_set1_ps(-inf);
    for (std::size_t i = lo; i < hi; ++i) {
        const __m128 key = _mm_and_ps(_mm_loadu_ps(items[i].key), three);
        key_lo = _mm_min_ps(key, key_lo);
        key_hi = _mm_max_ps(key, key_hi);
        alignas(16) std::uint32_t bin[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(bin), grid.of3(key));
        ++count[0][bin[0]];
        ++count[1][bin[1]];
        ++count[2][bin[2]];
    }
    alignas(16) float out[2][4];
    _mm_store_ps(out[0], key_lo);
    _mm_store_ps(out[1], key_hi);
    RangeBounds part;
    for (int a = 0; a < 3; ++a) {
        part.key_lo[a] = out[0][a];
        part.key_hi[a] = out[1][a];
    }
    bounds.add(part);
#else
    for (std::size_t i = lo; i < hi; ++i) {
        bounds.add(items[i]);
        for (int a = 0; a < 3; ++a) ++count[a][grid.of(items[i].key[a], a)];
    }
#endif
}

// Moves items[0, n) to out[0, n) so that out[0, m) holds m items whose keys
// along `axis` are none above any key of out[m, n): `counts` holds the
// chunks' counts (of `chunk` items each) per axis and bin, from count_keys.
// Chunks go in parallel when there are several.
void place_keys(const TreeItem* items, std::size_t n, std::size_t m, int axis, const KeyBins& grid, std::size_t bins,
                const std::uint32_t* counts, std::size_t chunk, TreeItem* out) {
    const std::size_t chunks = (n + chunk - 1) / chunk;
    auto count_of = [&](std::size_t c, std::size_t b) { return counts[(c * 3 + axis) * bins + b]; };
    // The bin of rank m, and where each chunk's keys below it, in it and
    // above it start.
    std::size_t cut = 0, below = 0;
    for (;; ++cut) {
        std::size_t in_bin = 0;
        for (std::size_t c = 0; c < chunks; ++c) in_bin += count_of(c, cut);
        if (below + in_bin > m) break;
        below += in_bin;
        if (cut + 1 == bins) internal_fault();
    }
    struct Starts {
        std::size_t below, inside, above;
    };
    Starts one[1];
    std::vector<Starts> several;
    Starts* starts = one;
    if (chunks > 1) {
        several.resize(chunks);
        starts = several.data();
    }
    std::size_t inside_total = 0;
    for (std::size_t c = 0; c < chunks; ++c) inside_total += count_of(c, cut);
    std::size_t at_below = 0, at_inside = below, at_above = below + inside_total;
    for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t chunk_below = 0;
        for (std::size_t b = 0; b < cut; ++b) chunk_below += count_of(c, b);
        const std::size_t size = std::min(n, (c + 1) * chunk) - c * chunk;
        const std::size_t chunk_inside = count_of(c, cut);
        starts[c] = {at_below, at_inside, at_above};
        at_below += chunk_below;
        at_inside += chunk_inside;
        at_above += size - chunk_below - chunk_inside;
    }
    if (at_below != below || at_above != n) internal_fault();
    auto place = [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::size_t to_below = starts[c].below, to_inside = starts[c].inside, to_above = starts[c].above;
        // Which side an item goes to is a coin toss to the branch
        // predictor, so the destination is picked by masks.
        for (std::size_t i = lo; i < hi; ++i) {
            const TreeItem& it = items[i];
            const std::uint32_t b = grid.of(it.key[axis], axis);
            const std::size_t left_side = std::size_t{0} - (b < cut), right_side = std::size_t{0} - (b > cut);
            const std::size_t inside = ~(left_side | right_side);
            out[(to_below & left_side) | (to_above & right_side) | (to_inside & inside)] = it;
            to_below -= left_side;
            to_above -= right_side;
            to_inside -= inside;
        }
    };
    if (chunks > 1) parallel_chunks(n, chunk, place);
    else place(0, 0, n);
    std::nth_element(out + below, out + m, out + below + inside_total, [axis](const TreeItem& a, const TreeItem& b) {
        return item_key(a, axis) < item_key(b, axis);
    });
}

// A short range is split by ranking: each key's rank (ties in index order)
// from compares with all the others, which have no branch to mispredict,
// and each item goes straight to its place, so the range ends sorted by key.
// The ranks of four keys are counted at once, against one key at a time:
// key j adds one to the rank of each key i above it, and of each equal one
// when j < i. Keys are compared as signed after their top bit is flipped,
// which keeps their order. Ranges of up to 32 records (the last three
// levels above the leaves) are split so, faster than by the binned split
// for them; at 64 records the binned split is the faster again.
constexpr std::size_t RANK_SPLIT_MAX = 32;

void split_ranked(const TreeItem* items, std::size_t n, TreeItem* out, RangeBounds& bounds) noexcept {
    for (std::size_t i = 0; i < n; ++i) bounds.add(items[i]);
    const int axis = bounds.widest_axis();
    constexpr std::size_t groups_max = RANK_SPLIT_MAX / 4;
    const std::size_t groups = (n + 3) / 4;
    alignas(16) std::int32_t key[RANK_SPLIT_MAX];
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::int32_t>(item_key(items[i], axis) ^ 0x80000000u);
    for (std::size_t i = n; i < 4 * groups; ++i) key[i] = 0;  // ranked, but never placed
    v4i keys[groups_max], rank[groups_max], index[groups_max];
    for (std::size_t g = 0; g < groups; ++g) {
        std::memcpy(&keys[g], key + 4 * g, sizeof(v4i));
        rank[g] = v4i{};
        index[g] = static_cast<std::int32_t>(4 * g) + v4i{0, 1, 2, 3};
    }
    for (std::size_t j = 0; j < n; ++j) {
        const std::int32_t kj = key[j], jj = static_cast<std::int32_t>(j);
        for (std::size_t g = 0; g < groups; ++g)
            rank[g] -= (kj < keys[g]) | ((kj == keys[g]) & (jj < index[g]));
    }
    alignas(16) std::int32_t place[RANK_SPLIT_MAX];
    for (std::size_t g = 0; g < groups; ++g) std::memcpy(place + 4 * g, &rank[g], sizeof(v4i));
    for (std::size_t i = 0; i < n; ++i) out[place[i]] = items[i];
}

// The buffers of a range: its items are in `items` when `home`, else in
// `scratch`; every split moves them into the other one.
struct TreeRange {
    TreeItem* items;
    TreeItem* scratch;
    bool home;

    TreeRange shifted(std::size_t by, bool now_home) const noexcept {
        return {items + by, scratch + by, now_home};
    }
};

// Counts the keys of items[0, n) (n > LEAF_MAX) in bins over `outer`,
// which holds them, gives their bounds, and moves them to out[0, n) split
// at m along the axis of their widest key extent (the last of the widest).
// Out of line, so that its tables live on the stack only while it runs and
// not down the recursion; on one thread they stay there, as most splits
// are small and allocating would cost more than they do.
[[gnu::noinline]] void split_node(const TreeItem* items, std::size_t n, std::size_t m, const RangeBounds& outer,
                                  TreeItem* out, RangeBounds& bounds) {
    const std::size_t bins = split_bins(n);
    const KeyBins grid(outer, bins);
    const std::size_t chunk = n >= PARALLEL_SPLIT_MIN ? SELECT_CHUNK : n;
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::uint32_t local[3 * SPLIT_BINS];
    std::vector<std::uint32_t> shared;
    std::uint32_t* counts = local;
    if (chunks > 1) {
        shared.resize(chunks * 3 * bins);
        counts = shared.data();
    }
    std::fill(counts, counts + chunks * 3 * bins, 0u);
    if (chunks > 1) {
        std::vector<RangeBounds> parts(chunks);
        parallel_chunks(n, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            count_keys(items, lo, hi, grid, bins, parts[c], counts + c * 3 * bins);
        });
        for (const RangeBounds& part : parts) bounds.add(part);
    } else {
        count_keys(items, 0, n, grid, bins, bounds, counts);
    }
    const int axis = bounds.widest_axis();
    place_keys(items, n, m, axis, grid, bins, counts, chunk, out);
}

// Makes the records at tree positions from their faces: corners, radius,
// kind, box and corner ids (in the lanes) and edge lengths. Each position
// is written once, by the leaf that holds it, so the records are first
// touched by the threads that build the subtrees.
struct RecordMaker {
    std::span<const PointRow> points;
    std::span<const FaceRow> faces;
    const double* radii;
    double median, large;
    CrossingTriangle* records;
    CrossingLanes& lanes;
    std::size_t count;  // records

    // The lanes' padding after the last record, written by the leaf that
    // holds it: so the pages there are first touched in the parallel build
    // too, not one by one before it.
    void pad() const noexcept {
        for (int x = 0; x < 3; ++x)
            for (std::size_t i = count; i < count + LANE_PAD; ++i) {
                lanes.lo[x][i] = std::numeric_limits<float>::infinity();
                lanes.hi[x][i] = -std::numeric_limits<float>::infinity();
                lanes.ids[x][i] = std::numeric_limits<std::uint32_t>::max();
            }
    }

    void make(std::size_t at, std::uint32_t face, std::vector<std::uint32_t>& thin) const {
        const FaceRow& f = faces[face];
        CrossingTriangle& t = records[at];
        const PointRow* corner[3];
        for (int k = 0; k < 3; ++k) {
            corner[k] = &points[f[k]];
            for (int x = 0; x < 3; ++x) t.corners[3 * k + x] = (*corner[k])[x];
            lanes.ids[k][at] = f[k];
        }
        t.radius = radii[face];
        t.face_id = face;
        t.sweep_rank = 0;
        float lo[3], hi[3];
        face_box(*corner[0], *corner[1], *corner[2], lo, hi);
        for (int x = 0; x < 3; ++x) {
            lanes.lo[x][at] = lo[x];
            lanes.hi[x][at] = hi[x];
        }
        const CrossingKind kind = kind_of(t, median, large);
        lanes.kinds[at] = kind;
        edge_lengths(t.corners, lanes.edges.data() + 3 * at);
        if (kind == CrossingKind::THIN) thin.push_back(static_cast<std::uint32_t>(at));
    }
};

// The crossing tree's leaves also make the records, so its subtrees weigh
// more than those of the closest-point tree: its halves are built in
// parallel two levels further down (256 subtrees instead of 64), which
// keeps the last of them from running alone at the end; ranges of fewer
// than RECORD_JOIN_MIN records are built on the current thread, as the
// pool's threads would cost more than they do. The shape and the result are
// the same either way.
constexpr unsigned RECORD_JOIN_DEPTH = JOIN_DEPTH + 2;
constexpr std::size_t RECORD_JOIN_MIN = 4096;

// The tree over records `first` to `first` + n - 1, written to nodes[0,
// node_count(n)), and the records themselves (their positions in `thin`
// when THIN, ascending). `outer` bounds keys that hold the range's (its
// parent's, or its own at the root). A leaf's box is the union of its
// records' boxes, an inner node's the union of its children's.
void crossing_tree(const TreeRange& range, std::uint32_t first, std::size_t n, CrossingNode* nodes, unsigned depth,
                   const RangeBounds& outer, const RecordMaker& maker, std::vector<std::uint32_t>& thin) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const TreeItem* here = range.home ? range.items : range.scratch;
    if (n <= LEAF_MAX) {
        CrossingNode leaf = {{inf, inf, inf}, {-inf, -inf, -inf}, first, static_cast<std::uint32_t>(n)};
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = first + i;
            maker.make(at, here[i].face, thin);
            for (int x = 0; x < 3; ++x) {
                leaf.lo[x] = least(maker.lanes.lo[x][at], leaf.lo[x]);
                leaf.hi[x] = greatest(maker.lanes.hi[x][at], leaf.hi[x]);
            }
        }
        nodes[0] = leaf;
        if (first + n == maker.count) maker.pad();
        return;
    }
    const std::size_t m = left_records(n);
    TreeItem* there = range.home ? range.scratch : range.items;
    RangeBounds bounds;
    if (n <= RANK_SPLIT_MAX) split_ranked(here, n, there, bounds);
    else if (n < PARALLEL_SPLIT_MIN) split_node(here, n, m, outer, there, bounds);
    else run_isolated([&] { split_node(here, n, m, outer, there, bounds); });
    const std::uint64_t left_nodes = node_count(m);
    const bool child_home = !range.home;
    CrossingNode* const left_node = nodes + 1;
    CrossingNode* const right_node = nodes + 1 + left_nodes;
    auto left = [&](std::vector<std::uint32_t>& into) {
        crossing_tree(range.shifted(0, child_home), first, m, left_node, depth + 1, bounds, maker, into);
    };
    auto right = [&](std::vector<std::uint32_t>& into) {
        crossing_tree(range.shifted(m, child_home), first + static_cast<std::uint32_t>(m), n - m, right_node,
                      depth + 1, bounds, maker, into);
    };
    if (depth < RECORD_JOIN_DEPTH && n >= RECORD_JOIN_MIN) {
        std::vector<std::uint32_t> right_thin;
        parallel_invoke([&] { left(thin); }, [&] { right(right_thin); });
        thin.insert(thin.end(), right_thin.begin(), right_thin.end());
    } else {
        left(thin);
        right(thin);
    }
    CrossingNode inner = {{}, {}, static_cast<std::uint32_t>(1 + left_nodes), 0};
    for (int x = 0; x < 3; ++x) {
        inner.lo[x] = least(right_node->lo[x], left_node->lo[x]);
        inner.hi[x] = greatest(right_node->hi[x], left_node->hi[x]);
    }
    nodes[0] = inner;
}

// ---------------------------------------------------------------------------
// Search

// Inclusive float32 box overlap; a NaN fails. Written without short
// circuits: the walk's branches are hard to predict, the compares cheap.
inline bool boxes_meet(const float* lo_a, const float* hi_a, const float* lo_b, const float* hi_b) noexcept {
    return (hi_a[0] >= lo_b[0]) & (hi_a[1] >= lo_b[1]) & (hi_a[2] >= lo_b[2]) & (hi_b[0] >= lo_a[0]) &
           (hi_b[1] >= lo_a[1]) & (hi_b[2] >= lo_a[2]);
}

// Decides the pair p, q (boxes known to meet, no shared corner): orders it
// by the kinds' roles, then runs the exact tests; true when they cross.
template <bool Fused>
inline bool decide(const CrossingTriangle& p, const CrossingTriangle& q, CrossingKind p_kind, CrossingKind q_kind,
                   const double* p_edges, const double* q_edges, unsigned sweep_axis) noexcept {
    const CrossingTriangle* A;
    const CrossingTriangle* B;
    const bool p_thin = p_kind == CrossingKind::THIN, q_thin = q_kind == CrossingKind::THIN;
    if (!p_thin && !q_thin) {
        const bool p_first = p.radius > q.radius || (p.radius == q.radius && p.face_id > q.face_id);
        A = p_first ? &p : &q;
        B = p_first ? &q : &p;
    } else if (p_thin && q_thin) {
        const CrossingTriangle& earlier = p.sweep_rank < q.sweep_rank ? p : q;
        const CrossingTriangle& later = p.sweep_rank < q.sweep_rank ? q : p;
        if (!(greatest_along(earlier, sweep_axis) >= least_along(later, sweep_axis))) return false;
        A = &earlier;
        B = &later;
    } else {
        const CrossingTriangle& thin = p_thin ? p : q;
        const CrossingTriangle& other = p_thin ? q : p;
        const bool other_first = (p_thin ? q_kind : p_kind) == CrossingKind::LARGE;
        A = other_first ? &other : &thin;
        B = other_first ? &thin : &other;
    }
    // The answer is whether any test holds, so only the cost depends on the
    // order and on where the tests stop: the six edge tests in full (their
    // early exits are hard to predict), then the two plane tests sharing
    // their normals.
    const double* a = A->corners;
    const double* b = B->corners;
    const double* len_a = A == &p ? p_edges : q_edges;
    const double* len_b = A == &p ? q_edges : p_edges;
    if (edge_hits_unbranched<Fused>(a, b, len_a, len_b)) return true;
    const double scale = pair_math::nan_max(A->radius, B->radius);
    return coplanar_or_transversal<Fused>(a, b, scale);
}

inline v4i lane_index() noexcept { return v4i{0, 1, 2, 3}; }
inline unsigned lane_bits(v4i mask) noexcept {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(reinterpret_cast<__m128i>(mask))));
#else
    return static_cast<unsigned>((mask[0] & 1) | (mask[1] & 2) | (mask[2] & 4) | (mask[3] & 8));
#endif
}
template <class V, class T>
inline V load4(const T* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Up to four consecutive records' boxes and corner ids.
struct Lanes {
    v4f lo[3], hi[3];
    v4u ids[3];

    void load(const CrossingLanes& l, std::size_t at) noexcept {
        for (int x = 0; x < 3; ++x) {
            lo[x] = load4<v4f>(l.lo[x].data() + at);
            hi[x] = load4<v4f>(l.hi[x].data() + at);
            ids[x] = load4<v4u>(l.ids[x].data() + at);
        }
    }
    // Which lanes' boxes meet the box of record a (inclusive; NaN fails).
    v4i meets(const CrossingLanes& l, std::size_t a) const noexcept {
        v4i m = v4i{} == v4i{};
        for (int x = 0; x < 3; ++x) {
            const float pl = l.lo[x][a], ph = l.hi[x][a];
            m &= (hi[x] >= v4f{pl, pl, pl, pl}) & (v4f{ph, ph, ph, ph} >= lo[x]);
        }
        return m;
    }
    // Which lanes share a corner id with record a.
    v4i shares(const CrossingLanes& l, std::size_t a) const noexcept {
        v4i m = v4i{};
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t id = l.ids[k][a];
            const v4u b{id, id, id, id};
            m |= (ids[0] == b) | (ids[1] == b) | (ids[2] == b);
        }
        return m;
    }
};

// The search as a walk of the tree against itself: the pairs within a
// subtree are those within each half and those between the halves, and the
// pairs between two subtrees whose boxes meet are those between their
// halves. Every node above a record holds the record's box, so every pair
// of records whose boxes meet is reached, once, from the pair of leaves
// that holds it, and always with the earlier leaf first; only later records
// are examined within a leaf. Compared with a walk from each leaf, the
// nodes near the root are tested once per pair of subtrees, not once per
// leaf below them.
struct WalkStep {
    std::uint32_t a, b;  // a == b: the pairs within subtree a
};

// The steps at the top of the walk, down to subtrees of about TASK_RECORDS
// records and at most TASK_DEPTH deep (or leaves), in a fixed order: the
// parallel loop runs them as its items. A tree of fewer than twice
// TASK_RECORDS records, or a walk in a pool of one thread, is one step,
// walked on the calling thread (the pairs are sorted afterwards, so the
// steps never show in the result). The steps
// are small because their weights differ widely: where many long, thin
// triangles meet (a pole of a UV sphere) one subtree of a few thousand
// records holds more candidate pairs than hundreds of others, and a step
// that large would end the walk alone. The first STEP_SPLIT_DEPTH levels of
// steps are found on the calling thread, the rest below each of them in
// parallel.
constexpr unsigned TASK_DEPTH = 14;
constexpr std::size_t TASK_RECORDS = 64;
constexpr unsigned STEP_SPLIT_DEPTH = 8;
constexpr int STEP_STACK = 256;  // two entries a level within, three between

unsigned task_depth(std::size_t n) noexcept {
    unsigned depth = 0;
    while (depth < TASK_DEPTH && (n >> (depth + 1)) >= TASK_RECORDS) ++depth;
    return depth;
}

// Appends a crossing pair; false when the vector cannot grow. Out of line
// and throwing nothing, as the walks that call it must throw nothing (see
// walk_plain).
[[gnu::noinline]] bool append_pair(std::vector<FacePairIds>& out, FacePairIds pair) noexcept {
    try {
        out.push_back(pair);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

template <bool Fused>
class PairWalk {
public:
    explicit PairWalk(const CrossingRecords& prepared) noexcept
        : records_(prepared.records.data()), nodes_(prepared.nodes.data()), lanes_(prepared.lanes),
          node_total_(prepared.nodes.size()), n_(prepared.records.size()), sweep_axis_(prepared.sweep_axis) {}

    const CrossingNode& node(std::size_t j) const noexcept {
        if (j >= node_total_) internal_fault();
        return nodes_[j];
    }
    bool meet(const CrossingNode& x, const CrossingNode& y) const noexcept {
        return boxes_meet(x.lo, x.hi, y.lo, y.hi);
    }

    // All pairs of the step and of the steps below it, depth first.
    // False when `out` could not grow (the walk then stops).
    bool run(WalkStep first, std::vector<FacePairIds>& out) const {
        WalkStep stack[STEP_STACK];
        int top = 0;
        auto push = [&](std::size_t a, std::size_t b) {
            if (top == STEP_STACK) internal_fault();
            stack[top++] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
        };
        WalkStep step = first;
        for (;;) {
            const CrossingNode& x = node(step.a);
            if (step.a == step.b) {
                if (x.count != 0) {
                    if (!leaves(x, x, true, out)) return false;
                } else {
                    const std::size_t l = step.a + 1, r = step.a + x.first;
                    push(l, r);
                    push(r, r);
                    step = {static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(l)};
                    continue;
                }
            } else {
                const CrossingNode& y = node(step.b);
                if (meet(x, y)) {
                    if (x.count != 0 && y.count != 0) {
                        if (!leaves(x, y, false, out)) return false;
                    } else if (x.count != 0) {
                        push(step.a, step.b + y.first);
                        step.b += 1;
                        continue;
                    } else if (y.count != 0) {
                        push(step.a + x.first, step.b);
                        step.a += 1;
                        continue;
                    } else {
                        // Both halves at once: four box tests of the halves'
                        // pairs, where one side's halves against the whole
                        // other side and then against its halves take six
                        // when both meet it.
                        push(step.a + x.first, step.b + y.first);
                        push(step.a + x.first, step.b + 1);
                        push(step.a + 1, step.b + y.first);
                        step.a += 1;
                        step.b += 1;
                        continue;
                    }
                }
            }
            if (top == 0) return true;
            step = stack[--top];
        }
    }

private:
    // The records of leaf w against those of leaf r (w == r: only the
    // later ones): box test, then the shared corners, four records at a
    // time; the survivors are decided one by one.
    bool leaves(const CrossingNode& w, const CrossingNode& r, bool own, std::vector<FacePairIds>& out) const {
        if (w.count == 0 || w.count > LEAF_MAX || r.count > LEAF_MAX || std::size_t{w.first} + w.count > n_ ||
            std::size_t{r.first} + r.count > n_)
            internal_fault();
        const std::size_t base = r.first;
        Lanes q;
        q.load(lanes_, base);  // LANE_PAD entries after the last record keep this in bounds
        const v4i in_leaf = lane_index() < static_cast<std::int32_t>(r.count);
        const std::size_t end = std::size_t{w.first} + w.count;
        for (std::size_t a = w.first; a < end; ++a) {
            v4i keep = in_leaf & q.meets(lanes_, a) & ~q.shares(lanes_, a);
            if (own) keep &= lane_index() > static_cast<std::int32_t>(a - base);
            unsigned bits = lane_bits(keep);
            while (bits != 0) {
                const std::size_t at = base + static_cast<unsigned>(std::countr_zero(bits));
                bits &= bits - 1;
                const CrossingTriangle& p = records_[a];
                const CrossingTriangle& t = records_[at];
                if (decide<Fused>(p, t, lanes_.kinds[a], lanes_.kinds[at], lanes_.edges.data() + 3 * a,
                                  lanes_.edges.data() + 3 * at, sweep_axis_))
                    if (!append_pair(out, {std::min(p.face_id, t.face_id), std::max(p.face_id, t.face_id)}))
                        return false;
            }
        }
        return true;
    }

    const CrossingTriangle* records_;
    const CrossingNode* nodes_;
    const CrossingLanes& lanes_;
    std::size_t node_total_, n_;
    unsigned sweep_axis_;
};

// The steps of the walk's top: within subtrees and between pairs of
// subtrees whose boxes meet, split until their subtrees are TASK_DEPTH deep
// or leaves; in the order of a depth-first walk.
template <bool Fused>
void top_steps(const PairWalk<Fused>& walk, WalkStep step, unsigned depth, unsigned last,
               std::vector<WalkStep>& out) {
    const CrossingNode& x = walk.node(step.a);
    if (step.a == step.b) {
        if (x.count != 0 || depth >= last) {
            out.push_back(step);
            return;
        }
        const std::uint32_t l = step.a + 1, r = step.a + x.first;
        top_steps(walk, {l, l}, depth + 1, last, out);
        top_steps(walk, {l, r}, depth + 1, last, out);
        top_steps(walk, {r, r}, depth + 1, last, out);
        return;
    }
    const CrossingNode& y = walk.node(step.b);
    if (!walk.meet(x, y)) return;
    if (x.count != 0 || y.count != 0 || depth >= last) {
        out.push_back(step);
        return;
    }
    const std::uint32_t xl = step.a + 1, xr = step.a + x.first, yl = step.b + 1, yr = step.b + y.first;
    top_steps(walk, {xl, yl}, depth + 1, last, out);
    top_steps(walk, {xl, yr}, depth + 1, last, out);
    top_steps(walk, {xr, yl}, depth + 1, last, out);
    top_steps(walk, {xr, yr}, depth + 1, last, out);
}

// The walks are built twice (QN_CLONES): FMA instructions appear only for
// the explicit fma of the fused tests, and the wider ISA saves register
// copies and shuffles. A cloned function must not throw, so a pair list
// that cannot grow is reported by the walk's result and thrown as
// bad_alloc by the caller.

QN_CLONES bool walk_plain(const PairWalk<false>& walk, WalkStep step, std::vector<FacePairIds>& out) noexcept {
    return walk.run(step, out);
}
QN_CLONES bool walk_fused(const PairWalk<true>& walk, WalkStep step, std::vector<FacePairIds>& out) noexcept {
    return walk.run(step, out);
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

    // Check every face; keep its radius and split keys, and the keys'
    // bounds per chunk (a minimum and maximum, whatever the order of the
    // chunks).
    FillVector<TreeItem> items(m);
    FillVector<double> radii(m);
    FirstBadFace bad;
    std::vector<RangeBounds> chunk_bounds((m + FACE_CHUNK - 1) / FACE_CHUNK);
    parallel_chunks(m, FACE_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        RangeBounds& bounds = chunk_bounds[c];
        for (std::size_t f = lo; f < hi; ++f) {
            if (bad.passed(f)) return;
            if (auto code = face_shape(points, faces[f], radii[f], items[f])) {
                bad.offer(f, *code);
                return;
            }
            items[f].face = static_cast<std::uint32_t>(f);
            bounds.add(items[f]);
        }
    });
    if ((result.error = bad.code())) return result;
    RangeBounds key_bounds;
    for (const RangeBounds& part : chunk_bounds) key_bounds.add(part);
    if (m < 2) return result;  // nothing can cross; a single face was still checked

    const double median = median_radius(radii);
    const double large = LARGE_FACTOR * median;

    // The tree moves the faces' keys only; its leaves make the records, in
    // the tree's order.
    result.nodes = FillVector<CrossingNode>(node_count(m));
    FillVector<CrossingTriangle>& records = result.records;
    records = FillVector<CrossingTriangle>(m);
    CrossingLanes& lanes = result.lanes;
    lanes.edges = FillVector<double>(3 * m);
    lanes.kinds = FillVector<CrossingKind>(m);
    for (int x = 0; x < 3; ++x) {
        lanes.lo[x] = FillVector<float>(m + LANE_PAD);
        lanes.hi[x] = FillVector<float>(m + LANE_PAD);
        lanes.ids[x] = FillVector<std::uint32_t>(m + LANE_PAD);
    }
    std::vector<std::uint32_t> thin;
    {
        const RecordMaker maker{points, faces, radii.data(), median, large, records.data(), lanes, m};
        FillVector<TreeItem> scratch(m);
        crossing_tree({items.data(), scratch.data(), true}, 0, m, result.nodes.data(), 0,
                      key_bounds, maker, thin);
    }
    // The sweep ranks thin records with equal starts in face order.
    std::sort(thin.begin(), thin.end(),
              [&](std::uint32_t x, std::uint32_t y) { return records[x].face_id < records[y].face_id; });
    result.sweep_axis = sweep_order(records, thin);
    return result;
}


// The steps top_steps gives from the root down to depth `last`, the same
// list in the same order, the levels below STEP_SPLIT_DEPTH found in
// parallel. A step of the first levels that ends above that depth is a
// leaf's or a pair with a leaf, which stays as it is when taken further.
template <bool Fused>
std::vector<WalkStep> walk_steps(const PairWalk<Fused>& walk, unsigned last) {
    std::vector<WalkStep> upper;
    top_steps(walk, {0, 0}, 0, std::min(last, STEP_SPLIT_DEPTH), upper);
    if (last <= STEP_SPLIT_DEPTH) return upper;
    std::vector<std::vector<WalkStep>> below(upper.size());
    parallel_for(0, upper.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; ++s) top_steps(walk, upper[s], STEP_SPLIT_DEPTH, last, below[s]);
    });
    std::size_t total = 0;
    for (const auto& part : below) total += part.size();
    std::vector<WalkStep> steps;
    steps.reserve(total);
    for (const auto& part : below) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

template <bool Fused>
std::vector<FacePairIds> pair_search(const CrossingRecords& prepared) {
    const PairWalk<Fused> walk(prepared);
    const unsigned last = pool_concurrency() > 1 ? task_depth(prepared.records.size()) : 0;
    const std::vector<WalkStep> steps = walk_steps(walk, last);
    // Each piece of the loop keeps its pairs in one list, handed over when
    // the piece ends: lists per step, most of them empty, cost more to make,
    // join and free than the walk of the step. The lists are in the order
    // the pieces end, which the caller's sort undoes.
    std::vector<std::vector<FacePairIds>> found;
    std::mutex found_lock;
    parallel_for(0, steps.size(), 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<FacePairIds> piece;
        for (std::size_t s = lo; s < hi; ++s) {
            bool whole;
            if constexpr (Fused) whole = walk_fused(walk, steps[s], piece);
            else whole = walk_plain(walk, steps[s], piece);
            if (!whole) throw std::bad_alloc();
        }
        if (piece.empty()) return;
        const std::lock_guard<std::mutex> hold(found_lock);
        found.push_back(std::move(piece));
    });
    if (found.size() == 1) return std::move(found[0]);
    std::size_t total = 0;
    for (const auto& list : found) total += list.size();
    std::vector<FacePairIds> pairs;
    pairs.reserve(total);
    for (auto& list : found) {
        pairs.insert(pairs.end(), list.begin(), list.end());
        std::vector<FacePairIds>().swap(list);
    }
    return pairs;
}

template std::vector<FacePairIds> pair_search<false>(const CrossingRecords&);
template std::vector<FacePairIds> pair_search<true>(const CrossingRecords&);

CrossingOutcome crossing_pairs_work(std::span<const PointRow> points, std::span<const FaceRow> faces, bool fused) {
    CrossingOutcome outcome;
    CrossingRecords prepared = crossing_records(points, faces);
    if (prepared.error) {
        outcome.error = prepared.error;
        return outcome;
    }
    if (prepared.records.size() < 2) return outcome;
    outcome.pairs = fused ? pair_search<true>(prepared) : pair_search<false>(prepared);
    // Handing the large buffers back to the system takes a while; two
    // threads do it side by side.
    parallel_invoke([&] { FillVector<CrossingTriangle>().swap(prepared.records); },
                    [&] {
                        FillVector<CrossingNode>().swap(prepared.nodes);
                        prepared.lanes = CrossingLanes();
                    });
    parallel_sort(outcome.pairs.begin(), outcome.pairs.end(), [](const FacePairIds& x, const FacePairIds& y) {
        return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
    });
    return outcome;
}

}  // namespace qn
