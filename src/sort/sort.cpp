// The in-place sorts and the stable argsorts.
//
// Every sort orders words of our own: the relative key r = u - umin, u the
// key biased so that its unsigned order is the signed one and umin the
// smallest u, alone (the in-place sorts; 32-bit words for int32), or packed
// above the element's index as (r << ib) | i (the argsorts). Packed words
// are unique, so any correct sort of them gives the one stable order,
// whatever the chunking and the thread count.
//
// Above SORT_PARALLEL_MIN the words are distributed once, stably, by the top
// bits of r into buckets that fit in cache, and each bucket is sorted there
// (by two more distributions, in cache, and an insertion pass; by vqsort
// where its words crowd) and written out in the caller's form. Per element
// that is three reads of the caller's keys (their range, the counts, the
// move), a write and a read of our buffer and a write of the result: 48
// bytes for 64-bit keys, 24 for the in-place int32 sort. The argsorts'
// 64-bit words are distributed into the result's memory and sorted there,
// their indices written over them in cache: the same 48 bytes, but no buffer
// of our own whose fresh pages are cleared and whose lines are read for
// ownership. The fresh pages a distribution writes are faulted in during its
// counting read, each chunk its own stretch, and an in-place result larger
// than the cache is written past it, in whole lines. Narrow ranges of values
// are counted instead (24 bytes), and keys that crowd a few digits cost one
// more counting read rather than deeper distributions. Float keys, which crowd by their exponents, are
// counted by their top bits in the range pass, which spares both counting
// reads where those bits spread them.
#include "sort.hpp"

#include "clones.hpp"
#include "parallel.hpp"

#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace qn {

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;
using u128 = hwy::uint128_t;

constexpr u64 BIAS = u64(1) << 63;
constexpr u32 BIAS32 = u32(1) << 31;

// A bucket of up to 2^BUCKET_LOG words is sorted in cache (256 KiB of
// 64-bit words); a distribution makes at most 2^DIGIT_MAX buckets, few
// enough for the scatter's write streams.
constexpr unsigned BUCKET_LOG = 15;
constexpr unsigned DIGIT_MAX = 11;

unsigned bit_length(u64 x) noexcept { return x == 0 ? 0u : 64u - static_cast<unsigned>(std::countl_zero(x)); }

// ---------------------------------------------------------------------------
// The comparison sorts: vqsort on the CPU's best instruction set.

const hwy::Sorter& sorter() {
    // A Sorter keeps scratch memory and is not to be shared between threads.
    thread_local const hwy::Sorter own;
    return own;
}

// vqsort of 128-bit words needs a vector target; on the portable fallback
// it stops the process. The library carries Highway's default x86 targets;
// a CPU (or a test's choice of targets) with none of them gets the fallback.
bool vector_target() {
#if HWY_ARCH_X86
    constexpr std::int64_t built = HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3;
#else
    constexpr std::int64_t built = ~(HWY_EMU128 | HWY_SCALAR);
#endif
    return (hwy::SupportedTargets() & built) != 0;
}

template <class T>
void comparison_sort(T* p, std::size_t n) {
    if (n >= 2) sorter()(p, n, hwy::SortAscending());
}

// The in-place sorts below the threshold: presorted runs, common input,
// cost one read.
template <class T>
void sort_small(T* p, std::size_t n) {
    if (std::is_sorted(p, p + n)) return;
    if (std::is_sorted(p, p + n, [](T x, T y) { return y < x; })) {
        std::reverse(p, p + n);
        return;
    }
    comparison_sort(p, n);
}

// Runs of 128-bit words are mostly a handful of ties, not worth the
// dispatch (whose look-up of the CPU's targets costs more than their sort).
constexpr std::size_t SHORT_RUN = 32;

template <>
void comparison_sort<u128>(u128* p, std::size_t n) {
    if (n < 2) return;
    if (n > SHORT_RUN && vector_target()) {
        sorter()(p, n, hwy::SortAscending());
        return;
    }
    std::sort(p, p + n, [](const u128& x, const u128& y) { return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo); });
}

// ---------------------------------------------------------------------------
// Word traits: the key of a word, the bits the distributions look at.

template <class W>
struct WordKey;

template <>
struct WordKey<u32> {
    static u64 key(u32 w, unsigned) noexcept { return w; }
};

// A relative key alone (base 0), or packed above base index bits.
template <>
struct WordKey<u64> {
    static u64 key(u64 w, unsigned base) noexcept { return w >> base; }
};

// The relative key in the high half, the index in the low one.
template <>
struct WordKey<u128> {
    static u64 key(const u128& w, unsigned) noexcept { return w.hi; }
};

// ---------------------------------------------------------------------------
// Chunks: the parallel steps over a run of length n split it the same way,
// into about one chunk per thread of the current pool and never shorter
// than SORT_CHUNK (the last one excepted).

struct Chunks {
    std::size_t n = 0;
    std::size_t len = 1;
    std::size_t count = 0;
};

// n elements in chunks of `len`, the last one shorter.
Chunks chunks_by(std::size_t n, std::size_t len) { return {n, len, n / len + (n % len != 0 ? 1 : 0)}; }

Chunks chunks_of(std::size_t n) {
    const int concurrency = pool_concurrency();
    const std::size_t threads = concurrency > 0 ? static_cast<std::size_t>(concurrency) : 1;
    std::size_t len = n / threads + (n % threads != 0 ? 1 : 0);
    if (len < SORT_CHUNK) len = SORT_CHUNK;
    return chunks_by(n, len);
}

// Faults in the pages of p[0, n), a block of ours whose elements are all
// written before they are read, by a store of one byte in each 4 KiB. A
// parallel loop that has each thread touch its own range of a fresh block
// spares the loop after it, which writes all over the block from every
// thread, the faults: threads that fault one huge page at the same time
// each clear a page of their own, and all but one of those are dropped.
template <class T>
void touch_pages(T* p, std::size_t n) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr std::size_t page = 4096;
    volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(p);
    const std::size_t size = n * sizeof(T);
    for (std::size_t b = 0; b < size; b += page) bytes[b] = 0;
}

template <class Body>
void for_chunks(const Chunks& ch, Body&& body) {
    parallel_chunks(ch.n, ch.len, body);
}

// The caller's keys biased(i), biased so that their unsigned order is the
// signed one: int64, int32 (as int64, for the argsort; in 32 bits, for the
// in-place sort) and float64.
struct KeysI64 {
    const std::int64_t* p;
    u64 operator()(std::size_t i) const noexcept { return u64(p[i]) ^ BIAS; }
};
struct KeysI32 {
    const std::int32_t* p;
    u64 operator()(std::size_t i) const noexcept { return u64(std::int64_t(p[i])) ^ BIAS; }
};
struct KeysU32 {
    const std::int32_t* p;
    u64 operator()(std::size_t i) const noexcept { return u64(u32(p[i]) ^ BIAS32); }
};

// Signed keys that order as the numbers do: -0.0 and +0.0 share key 0,
// every NaN takes the largest key, after +inf.
// In integer operations alone, without branches: the passes over the
// caller's floats then compute their keys in vector lanes, as fast as they
// are read.
inline std::int64_t float_key(std::int64_t bits) noexcept {
    constexpr std::int64_t low63 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t inf = 0x7ff0000000000000;
    const std::int64_t magnitude = bits & low63;
    const std::int64_t w = bits & -std::int64_t(magnitude != 0);  // -0.0 as +0.0
    const std::int64_t key = w ^ ((w >> 63) & low63);
    const std::int64_t nan = -std::int64_t(magnitude > inf);  // every NaN
    return (key & ~nan) | (low63 & nan);
}

// The floats are read as the integers of their bits.
using FloatBits = std::int64_t __attribute__((may_alias));
static_assert(sizeof(double) == sizeof(std::int64_t));

struct KeysF64 {
    const FloatBits* p;
    u64 operator()(std::size_t i) const noexcept { return u64(float_key(p[i])) ^ BIAS; }
};

// ---------------------------------------------------------------------------
// The range of the biased keys u = biased(i), and whether they already run
// one way: presorted input is common, and one comparison per element in
// this read spares the distribution.

// From PREFIX_MIN keys on, the range pass also counts the keys by their
// PREFIX_BITS top bits; where those spread them well the counts place the
// buckets, sparing a counting read. Keys that crowd a few digits of their
// range (floats, by their exponents) are spread by the PREFIX_BITS top bits
// of their range in any case, runs of prefixes joined into buckets of about
// equal size.
constexpr unsigned PREFIX_BITS = 16;
constexpr std::size_t PREFIX_MIN = std::size_t(1) << 21;

// The range of some keys, and how they run.
struct RangePart {
    u64 umin = ~u64(0), umax = 0;
    bool ascending = true;    // u[i] <= u[i + 1] throughout
    bool descending = true;   // u[i] >= u[i + 1] throughout
    bool strictly_descending = true;
};

// The range of all keys, of their chunks' parts joined.
struct KeyRange : RangePart {
    // With prefixes counted: 2^(64 - prefix_shift) counters per chunk of
    // chunks_of(n), of the keys' top bits.
    BulkVector<std::uint32_t> prefixes;
    unsigned prefix_shift = 64;
    std::size_t prefix_count() const noexcept { return std::size_t(1) << (64 - prefix_shift); }
};

// Chunk [lo, hi) of the range pass; with `row`, its keys counted by their
// top bits (key >> shift). Each chunk also compares its first key with the
// one before it. Written as reductions over independent pairs, which the
// compiler vectorises where the instruction set compares 64-bit lanes;
// blocks of 2048 keys keep the second and third looks at each one in cache.
template <class Biased>
inline __attribute__((always_inline)) RangePart scan_range(Biased biased, std::size_t lo, std::size_t hi,
                                                           std::uint32_t* row, unsigned shift) noexcept {
    u64 lo_key = ~u64(0), hi_key = 0, falls = 0, rises = 0, stays = 0;
    for (std::size_t b = lo; b < hi; b += 2048) {
        const std::size_t e = std::min(hi, b + 2048);
        for (std::size_t i = b > 0 ? b : 1; i < e; ++i) {
            const u64 p = biased(i - 1), u = biased(i);
            falls |= p > u;
            rises |= p < u;
            stays |= p == u;
        }
        for (std::size_t i = b; i < e; ++i) {
            const u64 u = biased(i);
            lo_key = u < lo_key ? u : lo_key;
            hi_key = u > hi_key ? u : hi_key;
        }
        if (row != nullptr)
            for (std::size_t i = b; i < e; ++i) ++row[static_cast<std::size_t>(biased(i) >> shift)];
    }
    RangePart r;
    r.umin = lo_key;
    r.umax = hi_key;
    r.ascending = falls == 0;
    r.descending = rises == 0;
    r.strictly_descending = rises == 0 && stays == 0;
    return r;
}

// The range pass over each kind of caller's keys, built for the CPU's
// widest compares (QN_CLONES).
QN_CLONES RangePart scan_keys(KeysI64 k, std::size_t lo, std::size_t hi, std::uint32_t* row, unsigned shift) noexcept {
    return scan_range(k, lo, hi, row, shift);
}
QN_CLONES RangePart scan_keys(KeysI32 k, std::size_t lo, std::size_t hi, std::uint32_t* row, unsigned shift) noexcept {
    return scan_range(k, lo, hi, row, shift);
}
QN_CLONES RangePart scan_keys(KeysU32 k, std::size_t lo, std::size_t hi, std::uint32_t* row, unsigned shift) noexcept {
    return scan_range(k, lo, hi, row, shift);
}
QN_CLONES RangePart scan_keys(KeysF64 k, std::size_t lo, std::size_t hi, std::uint32_t* row, unsigned shift) noexcept {
    return scan_range(k, lo, hi, row, shift);
}

template <class Biased>
KeyRange key_range(std::size_t n, Biased biased, unsigned prefix_bits) {
    Chunks ch = chunks_of(n);
    const bool count = prefix_bits > 0 && n >= PREFIX_MIN && ch.len <= std::numeric_limits<std::uint32_t>::max();
    // Without prefix counts (rows that the later steps read by chunk) the
    // pass is split finer: it is the call's first, and threads woken for it
    // start up to a millisecond apart, so those first there take on more.
    if (!count) ch = chunks_by(n, SORT_CHUNK);
    std::vector<RangePart> part(ch.count);
    const unsigned shift = 64 - prefix_bits;
    const std::size_t counters = std::size_t(1) << prefix_bits;
    BulkVector<std::uint32_t> prefixes(count ? ch.count * counters : 0);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        std::uint32_t* row = count ? prefixes.data() + j * counters : nullptr;
        if (row != nullptr) std::fill(row, row + counters, 0u);
        part[j] = scan_keys(biased, lo, hi, row, shift);
    });
    KeyRange r;
    for (const RangePart& p : part) {
        r.umin = std::min(r.umin, p.umin);
        r.umax = std::max(r.umax, p.umax);
        r.ascending &= p.ascending;
        r.descending &= p.descending;
        r.strictly_descending &= p.strictly_descending;
    }
    if (count && !r.ascending && !r.descending) {
        r.prefixes = std::move(prefixes);
        r.prefix_shift = shift;
    }
    return r;
}

// ---------------------------------------------------------------------------
// The distribution machinery

// The digit of a word: (key - kmin) >> shift, below 2^bits.
struct Digit {
    u64 kmin = 0;
    unsigned shift = 0;
    unsigned bits = 0;
    std::size_t buckets() const noexcept { return std::size_t(1) << bits; }
};

// How many digit bits a run of `len` words with `kb` key bits is
// distributed by: enough for buckets of about 2^BUCKET_LOG words; 0 when the
// run is sorted in cache at once.
unsigned digit_bits(std::size_t len, unsigned kb) {
    const unsigned lg = bit_length(static_cast<u64>(len - 1));
    unsigned d = lg > BUCKET_LOG ? lg - BUCKET_LOG : 0;
    d = std::min(d, DIGIT_MAX);
    return std::min(d, kb);
}

// Each bucket's total over the histogram rows, and one more entry, 0.
std::vector<u64> bucket_totals(const std::vector<u64>& rows, std::size_t chunks, std::size_t buckets) {
    // Row by row: a walk down a bucket's column strides by whole rows, whose
    // counters a few KiB apart share their cache sets.
    std::vector<u64> totals(buckets + 1, 0);
    for (std::size_t j = 0; j < chunks; ++j) {
        const u64* row = rows.data() + j * buckets;
        for (std::size_t d = 0; d < buckets; ++d) totals[d] += row[d];
    }
    return totals;
}

// Histogram rows (one per chunk, `buckets` counters each) into offset rows:
// chunk j's slots for digit d follow those of all smaller digits and of
// earlier chunks for d. `starts` receives each bucket's first slot and,
// last, the run's length.
void offset_rows(std::vector<u64>& rows, std::size_t chunks, std::size_t buckets, std::vector<u64>& starts) {
    starts = bucket_totals(rows, chunks, buckets);
    u64 running = 0;
    for (std::size_t d = 0; d <= buckets; ++d) {
        const u64 count = starts[d];
        starts[d] = running;
        running += count;
    }
    std::vector<u64> next(starts.begin(), starts.end() - 1);
    for (std::size_t j = 0; j < chunks; ++j) {
        u64* row = rows.data() + j * buckets;
        for (std::size_t d = 0; d < buckets; ++d) {
            const u64 count = row[d];
            row[d] = next[d];
            next[d] += count;
        }
    }
}

template <class W>
std::size_t digit_of(const W& w, unsigned base, const Digit& dg) noexcept {
    return static_cast<std::size_t>((WordKey<W>::key(w, base) - dg.kmin) >> dg.shift);
}

// Stable move of x[0, len) into y by digit, with the offset rows of `ch`.
template <class W>
void scatter(const W* x, W* y, const Chunks& ch, const std::vector<u64>& rows, unsigned base, const Digit& dg) {
    const std::size_t buckets = dg.buckets();
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        std::vector<u64> next(rows.begin() + static_cast<std::ptrdiff_t>(j * buckets),
                              rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * buckets));
        u64* cursor = next.data();
        for (std::size_t i = lo; i < hi; ++i) {
            const W w = x[i];
            y[cursor[digit_of(w, base, dg)]++] = w;
        }
    });
}

template <class W, class Emit>
void sort_own(W* x, W* y, std::size_t len, std::size_t out, unsigned base, const Emit& emit,
              std::uint32_t* counters = nullptr);

// Runs of words that fit in cache are sorted there by the top bits of their
// own range, least significant digit first, in two stable passes of up to
// RADIX_DIGIT bits (counters that stay in the first-level cache, both
// counted in one read), then one insertion pass over the whole, each word
// moving only within its run of equal top bits. RADIX_SPARE bits more than
// the run's length needs leave those runs mostly single words: the
// insertion pass then costs one compare per word and seldom a mispredicted
// branch. Where the words crowd (most of them sharing both digits, or an
// insertion pass past RADIX_MOVES moves per word), the comparison sort
// serves.
constexpr std::size_t RADIX_MIN = 512;
constexpr std::size_t RADIX_MOVES = 4;
constexpr unsigned RADIX_DIGIT = 10;
constexpr unsigned RADIX_SPARE = 5;
// The counters of a distribution in cache: one row per pass.
constexpr std::size_t RADIX_COUNTERS = std::size_t(2) << RADIX_DIGIT;

// Stable move of src[0, len) to dst by the digit ((w - lo) >> shift) & mask,
// whose counters `at` hold the digits' first slots.
template <class W>
inline __attribute__((always_inline)) void radix_pass(const W* src, W* dst, std::uint32_t* at, std::size_t len, W lo,
                                                      unsigned shift, W mask) noexcept {
    for (std::size_t i = 0; i < len; ++i) {
        const W w = src[i];
        dst[at[static_cast<std::size_t>((W(w - lo) >> shift) & mask)]++] = w;
    }
}

// Counts into first slots.
inline void radix_starts(std::uint32_t* at, std::size_t digits) noexcept {
    std::uint32_t running = 0;
    for (std::size_t d = 0; d < digits; ++d) {
        const std::uint32_t count = at[d];
        at[d] = running;
        running += count;
    }
}

// Sorts x[0, len), len at most 2^BUCKET_LOG, with tmp (as long) and `at`
// RADIX_COUNTERS counters, and returns where the sorted words are (x or
// tmp), or null with x a permutation of its words where they crowd.
template <class W>
inline __attribute__((always_inline)) const W* radix_in_cache(W* x, W* tmp, std::uint32_t* at,
                                                              std::size_t len) noexcept {
    W lo = std::numeric_limits<W>::max(), hi = 0;
    for (std::size_t i = 0; i < len; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    const unsigned kb = bit_length(static_cast<u64>(hi - lo));
    if (kb == 0) return x;
    const unsigned bits = std::min({kb, bit_length(static_cast<u64>(len)) + RADIX_SPARE, 2 * RADIX_DIGIT});
    const unsigned shift = kb - bits;
    const unsigned high_bits = std::min(bits, RADIX_DIGIT);
    const unsigned low_bits = bits - high_bits;
    const std::size_t highs = std::size_t(1) << high_bits, lows = std::size_t(1) << low_bits;
    std::uint32_t* high = at;
    std::uint32_t* low = at + (std::size_t(1) << RADIX_DIGIT);
    std::fill(high, high + highs, 0u);
    std::fill(low, low + lows, 0u);
    const W low_mask = static_cast<W>(lows - 1);
    for (std::size_t i = 0; i < len; ++i) {
        const W r = W(x[i] - lo) >> shift;
        ++high[static_cast<std::size_t>(r >> low_bits)];
        ++low[static_cast<std::size_t>(r & low_mask)];
    }
    // Most words in one high and one low digit, not the whole key: the
    // passes would leave them in one run (a cluster of keys beside a few far
    // ones).
    const std::size_t half = len / 2;
    if (bits < kb && *std::max_element(high, high + highs) > half && *std::max_element(low, low + lows) > half)
        return nullptr;
    radix_starts(high, highs);
    W* sorted = tmp;
    if (low_bits > 0) {
        radix_starts(low, lows);
        radix_pass(x, tmp, low, len, lo, shift, low_mask);
        radix_pass(tmp, x, high, len, lo, shift + low_bits, static_cast<W>(highs - 1));
        sorted = x;
    } else {
        radix_pass(x, tmp, high, len, lo, shift, static_cast<W>(highs - 1));
    }
    if (bits == kb) return sorted;
    std::size_t moves = 0;
    const std::size_t budget = RADIX_MOVES * len;
    for (std::size_t i = 1; i < len; ++i) {
        const W w = sorted[i];
        if (!(sorted[i - 1] > w)) continue;
        std::size_t j = i;
        do {
            sorted[j] = sorted[j - 1];
            --j;
        } while (j > 0 && sorted[j - 1] > w);
        sorted[j] = w;
        moves += i - j;
        // x holds the words still, in some order: the caller sorts them.
        if (moves > budget) return nullptr;
    }
    return sorted;
}

QN_CLONES const u64* radix_in_cache_64(u64* x, u64* tmp, std::uint32_t* at, std::size_t len) noexcept {
    return radix_in_cache(x, tmp, at, len);
}
QN_CLONES const u32* radix_in_cache_32(u32* x, u32* tmp, std::uint32_t* at, std::size_t len) noexcept {
    return radix_in_cache(x, tmp, at, len);
}

template <class W>
const W* sort_in_cache(W* x, W* tmp, std::uint32_t* at, std::size_t len) noexcept {
    if (len < RADIX_MIN || tmp == nullptr || at == nullptr) return nullptr;
    if constexpr (std::is_same_v<W, u64>) return radix_in_cache_64(x, tmp, at, len);
    else if constexpr (std::is_same_v<W, u32>) return radix_in_cache_32(x, tmp, at, len);
    else return nullptr;
}

// After a distribution into y: each bucket sorted (x the scratch) and
// written out at its place. A bucket whose digit is the whole key holds
// equal keys, already in their stable order. Neighbouring buckets that fit
// in cache together are sorted as one run, as their words are in order
// between them: crowded keys leave many small buckets, and each sort call
// has a fixed cost (vqsort asks the system for random bits).
template <class W, class Emit>
void finish_buckets(W* y, W* x, const std::vector<u64>& starts, bool exact, std::size_t out, unsigned base,
                    const Emit& emit) {
    const std::vector<u64>* runs = &starts;
    std::vector<u64> joined;
    if (!exact) {
        joined.push_back(starts[0]);
        for (std::size_t b = 1; b + 1 < starts.size(); ++b)
            if (starts[b + 1] - joined.back() > (u64(1) << BUCKET_LOG) && starts[b] > joined.back())
                joined.push_back(starts[b]);
        joined.push_back(starts.back());
        runs = &joined;
    }
    parallel_for(0, runs->size() - 1, 1, [&](std::size_t lo, std::size_t hi) {
        // The scratch of the runs sorted in cache (the caller's, if any).
        const bool radix = !exact && (std::is_same_v<W, u64> || std::is_same_v<W, u32>);
        BulkVector<W> scratch(radix && x == nullptr ? std::size_t(1) << BUCKET_LOG : 0);
        BulkVector<std::uint32_t> counters(radix ? RADIX_COUNTERS : 0);
        for (std::size_t b = lo; b < hi; ++b) {
            const std::size_t s = static_cast<std::size_t>((*runs)[b]);
            const std::size_t len = static_cast<std::size_t>((*runs)[b + 1]) - s;
            if (len == 0) continue;
            if (exact) {
                emit(out + s, y + s, len);
                continue;
            }
            W* spare = x != nullptr ? x + s : len <= scratch.size() ? scratch.data() : nullptr;
            sort_own(y + s, spare, len, out + s, base, emit, radix ? counters.data() : nullptr);
        }
    });
}

// Sorts the words x[0, len) of our own (y a scratch run as long, or null
// for one made when needed) and hands them, in order, to
// emit(out + k, words, count).
template <class W, class Emit>
void sort_own(W* x, W* y, std::size_t len, std::size_t out, unsigned base, const Emit& emit,
              std::uint32_t* counters) {
    if (len <= (std::size_t(1) << BUCKET_LOG)) {
        const W* sorted = sort_in_cache(x, y, counters, len);
        if (sorted == nullptr) {
            comparison_sort(x, len);
            sorted = x;
        }
        emit(out, sorted, len);
        return;
    }
    BulkVector<W> spare;
    if (y == nullptr) {
        spare.resize(len);
        y = spare.data();
    }
    const Chunks ch = chunks_of(len);
    std::vector<u64> lows(ch.count), highs(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        u64 kmin = ~u64(0), kmax = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const u64 k = WordKey<W>::key(x[i], base);
            kmin = k < kmin ? k : kmin;
            kmax = k > kmax ? k : kmax;
        }
        lows[j] = kmin;
        highs[j] = kmax;
    });
    const u64 kmin = *std::min_element(lows.begin(), lows.end());
    const unsigned kb = bit_length(*std::max_element(highs.begin(), highs.end()) - kmin);
    if (kb == 0) {
        emit(out, x, len);
        return;
    }
    // A run this large comes of keys that crowd a sliver of their parent's
    // range (floats by exponent, say): the widest digit gets past the
    // crowded bits at once.
    const unsigned bits = std::min(kb, DIGIT_MAX);
    const Digit dg{kmin, kb - bits, bits};
    const std::size_t buckets = dg.buckets();
    std::vector<u64> rows(ch.count * buckets);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        u64* row = rows.data() + j * buckets;
        for (std::size_t i = lo; i < hi; ++i) ++row[digit_of(x[i], base, dg)];
    });
    std::vector<u64> starts;
    offset_rows(rows, ch.count, buckets, starts);
    scatter(x, y, ch, rows, base, dg);
    finish_buckets(y, x, starts, dg.shift == 0, out, base, emit);
}

// A move of element i: its word and the bucket it goes to, or NOWHERE for a
// key outside the range counted (changed meanwhile).
constexpr std::size_t NOWHERE = ~std::size_t(0);

// The guarded move of the words place(i) into y by bucket, with the offset
// rows of `ch` (`buckets` per chunk) and the bucket starts: false when some
// move found its chunk's slots for its bucket used up, or none, or left some
// unwritten.
template <class W, class Place>
bool move_checked(const Chunks& ch, Place& place, const std::vector<u64>& rows, const std::vector<u64>& starts,
                  std::size_t buckets, W* y) {
    std::vector<unsigned char> failed(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        // Chunk j's slots for bucket d end where chunk j + 1's begin.
        std::vector<u64> cursor(rows.begin() + static_cast<std::ptrdiff_t>(j * buckets),
                                rows.begin() + static_cast<std::ptrdiff_t>((j + 1) * buckets));
        std::vector<u64> limit(buckets);
        for (std::size_t d = 0; d < buckets; ++d)
            limit[d] = j + 1 < ch.count ? rows[(j + 1) * buckets + d] : starts[d + 1];
        u64* cur = cursor.data();
        const u64* lim = limit.data();
        bool off = false;
        for (std::size_t i = lo; i < hi; ++i) {
            const auto [w, d] = place(i);
            if (d == NOWHERE || cur[d] == lim[d]) {
                off = true;
                continue;
            }
            y[cur[d]++] = w;
        }
        for (std::size_t d = 0; d < buckets; ++d) off |= cur[d] != lim[d];
        failed[j] = off;
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

struct Prefixes {
    std::vector<std::uint32_t> bucket;  // of each prefix, ascending
    std::vector<u64> rows;              // one row per chunk, a counter per bucket
    std::size_t buckets = 0;
};

// The keys of each prefix p < count over all chunks, from the prefix counts
// rows[j * stride + first + p] of each chunk j.
std::vector<u64> prefix_totals(const Chunks& ch, const std::uint32_t* rows, std::size_t stride, std::size_t first,
                               std::size_t count) {
    std::vector<u64> total(count);
    parallel_for(0, count, 4096, [&](std::size_t lo, std::size_t hi) {
        // Row by row, as offset_rows reads them.
        for (std::size_t j = 0; j < ch.count; ++j) {
            const std::uint32_t* row = rows + j * stride + first;
            for (std::size_t p = lo; p < hi; ++p) total[p] += row[p];
        }
    });
    return total;
}

// Runs of prefixes joined into buckets of about equal size, from the
// prefix counts of prefix_totals and their totals.
void join_prefixes(const Chunks& ch, const std::uint32_t* rows, std::size_t stride, std::size_t first,
                   const std::vector<u64>& total, std::size_t n, Prefixes& out) {
    const std::size_t count = total.size();
    const u64 target = std::max<u64>(n >> DIGIT_MAX, u64(1) << (BUCKET_LOG - 1));
    out.bucket.resize(count);
    std::uint32_t b = 0;
    u64 filled = 0;
    for (std::size_t p = 0; p < count; ++p) {
        if (filled > 0 && filled + total[p] > target) {
            ++b;
            filled = 0;
        }
        out.bucket[p] = b;
        filled += total[p];
    }
    out.buckets = std::size_t(b) + 1;
    out.rows.assign(ch.count * out.buckets, 0);
    for_chunks(ch, [&](std::size_t j, std::size_t, std::size_t) {
        u64* row = out.rows.data() + j * out.buckets;
        const std::uint32_t* counts = rows + j * stride + first;
        for (std::size_t p = 0; p < count; ++p) row[out.bucket[p]] += counts[p];
    });
}

// Keys that crowd a few digits of their range (floats, by their exponents)
// are spread by the PREFIX_BITS top bits of their range instead, runs of
// prefixes joined into buckets of about equal size: one more counting read
// spares the deeper distributions of the crowded buckets. The shift of the
// keys to their prefixes is kb - PREFIX_BITS (0 for fewer key bits). False
// when a key lies outside its range (changed meanwhile).
template <class W, class Make>
bool balanced_prefixes(const Chunks& ch, Make& make, u64 rmax, unsigned kb, unsigned base, std::size_t n,
                       Prefixes& out) {
    const unsigned bits = std::min(kb, PREFIX_BITS);
    const std::size_t count = std::size_t(1) << bits;
    const unsigned shift = kb - bits;
    std::vector<std::uint32_t> rows(ch.count * count);
    std::vector<unsigned char> failed(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        std::uint32_t* row = rows.data() + j * count;
        bool off = false;
        for (std::size_t i = lo; i < hi; ++i) {
            const u64 k = WordKey<W>::key(make(i), base);
            off |= k > rmax;
            ++row[static_cast<std::size_t>((k > rmax ? 0 : k) >> shift)];
        }
        failed[j] = off;
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    join_prefixes(ch, rows.data(), count, 0, prefix_totals(ch, rows.data(), count, 0, count), n, out);
    return true;
}

// Whether prefixes of these totals spread the keys well enough to be the
// buckets: none holding more than a few buckets' worth.
bool prefixes_spread(const std::vector<u64>& total) {
    return std::none_of(total.begin(), total.end(), [](u64 t) { return t > (u64(4) << BUCKET_LOG); });
}

// Sorts the n words word_of(biased(i), i), built from the caller's biased
// keys of range `range`, whose keys run from 0 to at most rmax (kb bits), and
// hands them in order to emit. The caller's keys are read to count the
// words' digits (unless the range pass counted their prefixes) and then to
// move each word to its bucket, and every move is checked against the slots
// its chunk counted: a key that another thread changed meanwhile can neither
// write past them nor leave one unwritten unseen. Then the keys are read a
// last time into a snapshot of our own, which is sorted from its own range.
// The words are distributed into `into` (n words, the result's memory where
// the caller's form has the words' size; or null for a buffer of our own).
template <class W, class Biased, class WordOf, class Emit>
void sort_words(std::size_t n, Biased biased, WordOf word_of, const KeyRange& range, u64 rmax, unsigned kb,
                unsigned base, W* into, const Emit& emit) {
    auto make = [&](std::size_t i) { return word_of(biased(i), i); };
    BulkVector<W> b(into != nullptr ? 0 : n);
    if (into == nullptr) into = b.data();
    const unsigned bits = digit_bits(n, kb);
    const Chunks ch = chunks_of(n);
    auto snapshot = [&] {
        BulkVector<W> a(n);
        for_chunks(ch, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) a[i] = make(i);
        });
        sort_own(a.data(), into, n, 0, base, emit);
    };
    if (bits == 0) return snapshot();
    std::vector<u64> starts;
    W* y = into;
    // The prefixes counted by the range pass serve as the buckets where they
    // spread the keys, as they do for keys spread over the whole word (whose
    // prefixes are those of their range).
    std::size_t first = 0;
    std::vector<u64> totals;
    if (!range.prefixes.empty()) {
        first = static_cast<std::size_t>(range.umin >> range.prefix_shift);
        const std::size_t last = static_cast<std::size_t>(range.umax >> range.prefix_shift);
        totals = prefix_totals(ch, range.prefixes.data(), range.prefix_count(), first, last - first + 1);
    }
    if (!totals.empty() && (bit_length(range.umax - range.umin) == 64 || prefixes_spread(totals))) {
        // Placed by the prefix of its biased key, read once with its word.
        Prefixes pre;
        join_prefixes(ch, range.prefixes.data(), range.prefix_count(), first, totals, n, pre);
        offset_rows(pre.rows, ch.count, pre.buckets, starts);
        const std::uint32_t* table = pre.bucket.data();
        const u64 span = totals.size() - 1;
        const unsigned shift = range.prefix_shift;
        auto place = [&, table, span, first, shift](std::size_t i) {
            const u64 u = biased(i);
            const W w = word_of(u, i);
            const u64 p = (u >> shift) - first;
            const bool in = WordKey<W>::key(w, base) <= rmax && p <= span;
            return std::pair<W, std::size_t>{w, in ? static_cast<std::size_t>(table[p]) : NOWHERE};
        };
        if (!move_checked(ch, place, pre.rows, starts, pre.buckets, y)) return snapshot();
        return finish_buckets(y, static_cast<W*>(nullptr), starts, false, 0, base, emit);
    }
    const Digit dg{0, kb - bits, bits};
    const std::size_t buckets = dg.buckets();
    std::vector<u64> rows(ch.count * buckets);
    std::vector<unsigned char> failed(ch.count);
    const bool touch = ch.len * sizeof(W) >= 2 * HUGE_PAGE;
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        // Two counter rows, for the even and the odd elements: an increment
        // then seldom waits for the one before it to the same counter.
        std::vector<u64> two(2 * buckets);
        u64* even = two.data();
        u64* odd = even + buckets;
        const unsigned shift = dg.shift;
        const u64 top = rmax;
        u64 off = 0;
        std::size_t i = lo;
        for (; i + 2 <= hi; i += 2) {
            const u64 k0 = WordKey<W>::key(make(i), base), k1 = WordKey<W>::key(make(i + 1), base);
            off |= (k0 > top) | (k1 > top);
            ++even[k0 > top ? 0 : static_cast<std::size_t>(k0 >> shift)];
            ++odd[k1 > top ? 0 : static_cast<std::size_t>(k1 >> shift)];
        }
        for (; i < hi; ++i) {
            const u64 k = WordKey<W>::key(make(i), base);
            off |= k > top;
            ++even[k > top ? 0 : static_cast<std::size_t>(k >> shift)];
        }
        u64* row = rows.data() + j * buckets;
        for (std::size_t d = 0; d < buckets; ++d) row[d] = even[d] + odd[d];
        failed[j] = off != 0;
        // The move writes all over y, fresh memory of ours, from every
        // thread: its pages are faulted in here, each chunk its own stretch,
        // where the stretches hold whole huge pages of their own.
        if (touch) touch_pages(y + lo, hi - lo);
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return snapshot();
    // The move of element i to the bucket bucket_of(k) of its word's key k.
    auto placed_by = [&](auto bucket_of) {
        return [&, bucket_of](std::size_t i) {
            const W w = make(i);
            const u64 k = WordKey<W>::key(w, base);
            return std::pair<W, std::size_t>{w, k > rmax ? NOWHERE : bucket_of(k)};
        };
    };
    const std::vector<u64> sizes = bucket_totals(rows, ch.count, buckets);
    const u64 largest = *std::max_element(sizes.begin(), sizes.end());
    if (largest > (u64(4) << BUCKET_LOG) && kb > bits && ch.len <= std::numeric_limits<std::uint32_t>::max()) {
        Prefixes pre;
        if (!balanced_prefixes<W>(ch, make, rmax, kb, base, n, pre)) return snapshot();
        const unsigned shift = kb - std::min(kb, PREFIX_BITS);
        offset_rows(pre.rows, ch.count, pre.buckets, starts);
        const std::uint32_t* table = pre.bucket.data();
        auto place = placed_by([table, shift](u64 k) { return static_cast<std::size_t>(table[k >> shift]); });
        if (!move_checked(ch, place, pre.rows, starts, pre.buckets, y)) return snapshot();
        return finish_buckets(y, static_cast<W*>(nullptr), starts, false, 0, base, emit);
    }
    offset_rows(rows, ch.count, buckets, starts);
    const unsigned shift = dg.shift;
    auto place = placed_by([shift](u64 k) { return static_cast<std::size_t>(k >> shift); });
    if (!move_checked(ch, place, rows, starts, buckets, y)) return snapshot();
    finish_buckets(y, static_cast<W*>(nullptr), starts, dg.shift == 0, 0, base, emit);
}

// Element-wise writes of the result, in pieces of at least SORT_CHUNK.
template <class Body>
void for_elements(std::size_t n, Body&& body) {
    for_chunks(chunks_of(n), [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

// ---------------------------------------------------------------------------
// The in-place sorts

// Up to 2^COUNT_BITS distinct relative keys the in-place sorts count them
// in one read and write the values from the counts: no copy, no moves.
constexpr unsigned COUNT_BITS = 12;

// The counting sort of values[0, n) whose relative keys (Word) run from 0 to
// rmax, below 2^COUNT_BITS. False, with nothing written, when a value read
// lies outside that range (another thread changed it meanwhile).
template <class Word, class Value>
bool count_values(Value* v, std::size_t n, Word umin, u64 rmax) {
    using Unsigned = std::make_unsigned_t<Value>;
    constexpr Unsigned bias = Unsigned(1) << (8 * sizeof(Value) - 1);
    const Chunks ch = chunks_of(n);
    const std::size_t keys = static_cast<std::size_t>(rmax) + 1;
    std::vector<u64> rows(ch.count * keys);
    std::vector<unsigned char> outside(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        u64* row = rows.data() + j * keys;
        bool off = false;
        for (std::size_t i = lo; i < hi; ++i) {
            const u64 r = static_cast<Word>((Unsigned(v[i]) ^ bias) - umin);
            off |= r > rmax;
            ++row[r > rmax ? 0 : r];
        }
        outside[j] = off;
    });
    if (std::find(outside.begin(), outside.end(), 1) != outside.end()) return false;
    std::vector<std::size_t> starts(keys + 1);
    std::size_t running = 0;
    for (std::size_t k = 0; k < keys; ++k) {
        starts[k] = running;
        for (std::size_t j = 0; j < ch.count; ++j) running += static_cast<std::size_t>(rows[j * keys + k]);
    }
    starts[keys] = running;
    for_chunks(ch, [&](std::size_t, std::size_t lo, std::size_t hi) {
        std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin()) - 1;
        for (std::size_t pos = lo; pos < hi; ++k) {
            const std::size_t end = std::min(starts[k + 1], hi);
            const Value value = static_cast<Value>(Unsigned(static_cast<Word>(k) + umin) ^ bias);
            std::fill(v + pos, v + end, value);
            pos = end;
        }
    });
    return true;
}

// Sorted values are written back past the caches (non-temporal stores,
// whole lines) where the array is larger than STREAM_MIN_BYTES, beyond what
// the cache keeps for the caller's next read: its lines are then not read
// for ownership before they are written.
constexpr std::size_t STREAM_MIN_BYTES = std::size_t(32) << 20;
constexpr std::size_t LINE_BYTES = 64;

// Copies the line at `from` to the line at `to` (LINE_BYTES-aligned), with
// non-temporal stores on x86-64 (SSE2, in every such CPU), plain ones
// elsewhere. In 8-byte pieces: the line was just written so, and a wider
// load of stores not yet retired would wait for them.
inline void stream_line(void* to, const void* from) noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    const unsigned char* s = static_cast<const unsigned char*>(from);
    long long* d = static_cast<long long*>(to);
    for (std::size_t k = 0; k < LINE_BYTES / 8; ++k) {
        long long piece;
        std::memcpy(&piece, s + 8 * k, 8);
        _mm_stream_si64(d + k, piece);
    }
#else
    std::memcpy(to, from, LINE_BYTES);
#endif
}

// Orders this thread's non-temporal stores before its later ones, so that
// the end of the parallel step publishes them.
inline void stream_fence() noexcept {
#if defined(__SSE2__) && defined(__x86_64__)
    _mm_sfence();
#endif
}

// Writes value(w[k]) to v[k] for k < count, the lines wholly inside v[0,
// count) with stream_line; those at its ends, which it may share with the
// neighbouring runs of other threads, with plain stores.
template <class Value, class Word, class Convert>
void write_streamed(Value* v, const Word* w, std::size_t count, Convert value) noexcept {
    constexpr std::size_t line = LINE_BYTES / sizeof(Value);
    static_assert(LINE_BYTES % sizeof(Value) == 0);
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(v) % LINE_BYTES / sizeof(Value);
    const std::size_t head = std::min(count, skew == 0 ? 0 : line - skew);
    std::size_t k = 0;
    for (; k < head; ++k) v[k] = value(w[k]);
    alignas(LINE_BYTES) Value staged[line];
    for (; k + line <= count; k += line) {
        for (std::size_t m = 0; m < line; ++m) staged[m] = value(w[k + m]);
        stream_line(v + k, staged);
    }
    stream_fence();
    for (; k < count; ++k) v[k] = value(w[k]);
}

// Reverses v[0, n) in place, in parallel: each piece of the lower half
// swaps its elements with their mirrors in the upper half.
template <class T>
void parallel_reverse(T* v, std::size_t n) {
    parallel_for(0, n / 2, SORT_PARALLEL_MIN, [v, n](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) std::swap(v[i], v[n - 1 - i]);
    });
}

// Sorts values[0, n) of a signed type with at least SORT_PARALLEL_MIN + 1
// elements; Word holds its relative keys.
template <class Word, class Value>
void sort_large(Value* v, std::size_t n) {
    using Unsigned = std::make_unsigned_t<Value>;
    constexpr Unsigned bias = Unsigned(1) << (8 * sizeof(Value) - 1);
    using Keys = std::conditional_t<sizeof(Value) == 8, KeysI64, KeysU32>;
    const Keys keys{v};
    const KeyRange range = key_range(n, keys, 0);
    if (range.umin == range.umax || range.ascending) return;
    if (range.descending) {
        parallel_reverse(v, n);
        return;
    }
    const Word umin = static_cast<Word>(range.umin);
    const u64 rmax = range.umax - range.umin;
    if (bit_length(rmax) <= COUNT_BITS && count_values<Word>(v, n, umin, rmax)) return;
    const bool stream = n * sizeof(Value) > STREAM_MIN_BYTES;
    sort_words<Word>(
        n, keys, [umin](u64 u, std::size_t) { return static_cast<Word>(u - umin); }, range, rmax, bit_length(rmax), 0,
        static_cast<Word*>(nullptr), [v, umin, stream](std::size_t out, const Word* w, std::size_t count) {
            auto value = [umin](Word r) { return static_cast<Value>(Unsigned(r + umin) ^ bias); };
            if (stream) {
                write_streamed(v + out, w, count, value);
                return;
            }
            for (std::size_t k = 0; k < count; ++k) v[out + k] = value(w[k]);
        });
}

// ---------------------------------------------------------------------------
// The argsorts, on the biased keys biased(i) of n elements

// Up to 2^40 elements the argsorts sort 64-bit words (r' << ib) | i, r' the
// relative key without its `drop` lowest bits when key and index need more
// than 64 bits. Equal r' then need not mean equal keys: each run of equal r'
// in the sorted words (their indices ascending) is put in order by the full
// key, ties by index, in words of 128 bits. Such runs are rare for keys
// spread over a wide range; keys that cluster make long runs, which are
// sorted in parallel as the whole was.
constexpr unsigned PACKED_INDEX_MAX = 40;

template <class Biased>
void order_ties(std::int64_t* o, std::size_t count, Biased biased) {
    // Reading the keys by index misses the cache at every step: long runs
    // (keys that cluster, the NaNs of a float array) read them in parallel.
    // A run whose keys already ascend, its indices ascending, is in order.
    BulkVector<u128> a(count);
    auto read = [&](std::size_t k) { a[k] = u128{u64(o[k]), biased(static_cast<std::size_t>(o[k]))}; };
    if (count > SORT_CHUNK) for_elements(count, read);
    else for (std::size_t k = 0; k < count; ++k) read(k);
    if (std::is_sorted(a.begin(), a.end(), [](const u128& x, const u128& y) { return x.hi < y.hi; })) return;
    auto emit = [o](std::size_t out, const u128* w, std::size_t c) {
        for (std::size_t k = 0; k < c; ++k) o[out + k] = static_cast<std::int64_t>(w[k].lo);
    };
    if (count <= (std::size_t(1) << BUCKET_LOG)) {
        comparison_sort(a.data(), count);
        emit(0, a.data(), count);
        return;
    }
    BulkVector<u128> b(count);
    sort_own(a.data(), b.data(), count, 0, 0, emit);
}

// Writes the indices of the sorted packed words w[0, count) to o and, with
// dropped key bits, orders the runs of equal r'. The words may be the very
// memory of o (the argsorts sort their words in the result's memory): the
// runs are found before the indices overwrite them.
template <class Biased>
void unpack_indices(std::int64_t* o, const u64* w, std::size_t count, unsigned ib, unsigned drop, Biased biased) {
    std::vector<std::pair<std::size_t, std::size_t>> ties;
    if (drop != 0) {
        std::size_t s = 0;
        for (std::size_t k = 1; k <= count; ++k) {
            if (k < count && (w[k] >> ib) == (w[s] >> ib)) continue;
            if (k - s > 1) ties.emplace_back(s, k - s);
            s = k;
        }
    }
    const u64 mask = (u64(1) << ib) - 1;
    for (std::size_t k = 0; k < count; ++k) o[k] = static_cast<std::int64_t>(w[k] & mask);
    for (const auto& [s, len] : ties) order_ties(o + s, len, biased);
}

template <class Biased>
BulkVector<std::int64_t> argsort_small(std::size_t n, Biased biased) {
    BulkVector<std::int64_t> order(n);
    u64 umin = ~u64(0), umax = 0;
    bool up = true, strictly_down = true;
    u64 prev = n > 0 ? biased(0) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const u64 u = biased(i);
        umin = u < umin ? u : umin;
        umax = u > umax ? u : umax;
        up &= prev <= u;
        strictly_down &= prev > u || i == 0;
        prev = u;
    }
    const unsigned ib = n > 1 ? bit_length(static_cast<u64>(n - 1)) : 0;
    const unsigned kb = n > 0 ? bit_length(umax - umin) : 0;
    if (kb == 0 || up) {
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
        return order;
    }
    if (strictly_down) {
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(n - 1 - i);
        return order;
    }
    const unsigned drop = ib + kb > 64 ? ib + kb - 64 : 0;
    BulkVector<u64> words(n);
    for (std::size_t i = 0; i < n; ++i) words[i] = (((biased(i) - umin) >> drop) << ib) | u64(i);
    comparison_sort(words.data(), n);
    unpack_indices(order.data(), words.data(), n, ib, drop, biased);
    return order;
}

template <class Biased>
BulkVector<std::int64_t> argsort_keys(std::size_t n, Biased biased, unsigned prefix_bits) {
    if (n <= SORT_PARALLEL_MIN) return argsort_small(n, biased);
    const KeyRange range = key_range(n, biased, prefix_bits);
    const unsigned ib = bit_length(static_cast<u64>(n - 1));
    const u64 umin = range.umin;
    const u64 rmax = range.umax - umin;
    const unsigned kb = bit_length(rmax);
    BulkVector<std::int64_t> order(n);
    std::int64_t* o = order.data();
    if (kb == 0 || range.ascending) {
        for_elements(n, [o](std::size_t i) { o[i] = static_cast<std::int64_t>(i); });
    } else if (range.strictly_descending) {
        for_elements(n, [o, n](std::size_t i) { o[i] = static_cast<std::int64_t>(n - 1 - i); });
    } else if (ib <= PACKED_INDEX_MAX) {
        const unsigned drop = ib + kb > 64 ? ib + kb - 64 : 0;
        sort_words<u64>(
            n, biased, [umin, ib, drop](u64 u, std::size_t i) { return (((u - umin) >> drop) << ib) | u64(i); },
            range, rmax >> drop, kb - drop, ib, reinterpret_cast<u64*>(o),
            [o, ib, drop, biased](std::size_t out, const u64* w, std::size_t count) {
                unpack_indices(o + out, w, count, ib, drop, biased);
            });
    } else {
        sort_words<u128>(
            n, biased, [umin](u64 u, std::size_t i) { return u128{u64(i), u - umin}; }, range, rmax, kb, 0,
            static_cast<u128*>(nullptr), [o](std::size_t out, const u128* w, std::size_t count) {
                for (std::size_t k = 0; k < count; ++k) o[out + k] = static_cast<std::int64_t>(w[k].lo);
            });
    }
    return order;
}

}  // namespace

void sort_i64(std::span<std::int64_t> values) {
    if (values.size() <= SORT_PARALLEL_MIN) {
        sort_small(values.data(), values.size());
        return;
    }
    sort_large<u64>(values.data(), values.size());
}

void sort_i64_shared(std::span<std::int64_t> values) {
    if (values.size() <= SORT_PARALLEL_MIN) {
        // Another thread may write the memory meanwhile; the comparison sort
        // must never see values change under it.
        std::vector<std::int64_t> own(values.begin(), values.end());
        sort_small(own.data(), own.size());
        std::memcpy(values.data(), own.data(), values.size() * sizeof(std::int64_t));
    } else {
        sort_large<u64>(values.data(), values.size());
    }
}

void sort_i32(std::span<std::int32_t> values) {
    if (values.size() <= SORT_PARALLEL_MIN) {
        std::vector<std::int32_t> own(values.begin(), values.end());
        sort_small(own.data(), own.size());
        std::memcpy(values.data(), own.data(), values.size() * sizeof(std::int32_t));
    } else {
        sort_large<u32>(values.data(), values.size());
    }
}

BulkVector<std::int64_t> argsort_i64(std::span<const std::int64_t> keys) {
    const std::int64_t* p = keys.data();
    return argsort_keys(keys.size(), KeysI64{p}, 0);
}

BulkVector<std::int64_t> argsort_i32(std::span<const std::int32_t> values) {
    const std::int32_t* p = values.data();
    return argsort_keys(values.size(), KeysI32{p}, 0);
}

BulkVector<std::int64_t> argsort_f64(std::span<const double> values) {
    const double* p = values.data();
    return argsort_keys(values.size(), KeysF64{reinterpret_cast<const FloatBits*>(p)}, PREFIX_BITS);
}

}  // namespace qn
