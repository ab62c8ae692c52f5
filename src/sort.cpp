// The in-place sort and the stable argsort of 64-bit integers, and the
// element types of the five Python sorts on them.
//
// The radix path sorts by the 8-bit digits of r = (v xor 2^63) - min, the
// value's offset from the smallest value in the unsigned order that matches
// the signed one, so a narrow range far from zero costs as few passes as
// small values do. A counting pass is stable and every pass sees the data
// in the order the previous one left them, so the result is the unique
// stable order whatever the chunking; chunks only decide who writes which
// slots.
#include "sort.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace qn {

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr u64 BIAS = u64(1) << 63;
constexpr std::size_t RADIX = 256;

using Row = std::array<u64, RADIX>;

unsigned bit_length(u64 x) noexcept { return x == 0 ? 0u : 64u - static_cast<unsigned>(std::countl_zero(x)); }

// ---------------------------------------------------------------------------
// Chunks: every parallel step of one call splits [0, n) the same way, into
// about one chunk per thread of the current pool and never shorter than
// SORT_CHUNK (the last one excepted).

struct Chunks {
    std::size_t n = 0;
    std::size_t len = 1;
    std::size_t count = 0;
};

Chunks chunks_of(std::size_t n) {
    const int concurrency = pool_concurrency();
    const std::size_t threads = concurrency > 0 ? static_cast<std::size_t>(concurrency) : 1;
    std::size_t len = n / threads + (n % threads != 0 ? 1 : 0);
    if (len < SORT_CHUNK) len = SORT_CHUNK;
    return {n, len, n / len + (n % len != 0 ? 1 : 0)};
}

// body(chunk, lo, hi) for each chunk, one task per chunk.
template <class Body>
void for_chunks(const Chunks& ch, Body&& body) {
    parallel_chunks(ch.n, ch.len, body);
}

// body(i) for each element, in the chunks' pieces.
template <class Body>
void for_elements(const Chunks& ch, Body&& body) {
    for_chunks(ch, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

// ---------------------------------------------------------------------------
// Radix machinery

struct KeyRange {
    u64 umin, umax;    // of the biased keys
    bool ascending;    // keys[i] <= keys[i + 1] throughout
    bool descending;   // keys[i] >= keys[i + 1] throughout
    bool strictly_descending;
};

// The range of the keys, and whether they already run one way: presorted
// input is common, and one comparison per element in this pass spares all
// the radix passes.
KeyRange key_range(const std::int64_t* keys, const Chunks& ch) {
    std::vector<KeyRange> part(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        u64 lo_key = ~u64(0), hi_key = 0;
        bool up = true, down = true, strictly_down = true;
        // Each chunk also compares its first key with the one before it.
        std::int64_t prev = keys[lo > 0 ? lo - 1 : lo];
        for (std::size_t i = lo; i < hi; ++i) {
            const std::int64_t key = keys[i];
            const u64 u = static_cast<u64>(key) ^ BIAS;
            lo_key = u < lo_key ? u : lo_key;
            hi_key = u > hi_key ? u : hi_key;
            up &= prev <= key;
            down &= prev >= key;
            strictly_down &= prev > key || i == 0;
            prev = key;
        }
        part[j] = {lo_key, hi_key, up, down, strictly_down};
    });
    KeyRange r{~u64(0), 0, true, true, true};
    for (const KeyRange& p : part) {
        r.umin = std::min(r.umin, p.umin);
        r.umax = std::max(r.umax, p.umax);
        r.ascending &= p.ascending;
        r.descending &= p.descending;
        r.strictly_descending &= p.strictly_descending;
    }
    return r;
}

// What the copy into our own words tells about the relative keys: the
// histogram rows of their lowest digit, one per chunk, and the OR of all of
// them. The smallest key has r = 0, so the keys share a digit exactly when
// that digit of the OR is 0: those passes would move nothing.
//
// With a single chunk a pass's row is the count of its digit over all keys,
// which no pass changes, so the copy then counts every digit at once
// (`digit_rows`, one row per digit) and the passes count nothing.
struct Survey {
    std::vector<Row> low_rows;
    std::vector<Row> digit_rows;
    u64 bits = 0;
};

template <unsigned Digits, class Word>
void copy_counting_all(const std::int64_t* keys, u64 umin, unsigned base, std::size_t n, u64* out, Word word,
                       Survey& survey) {
    std::array<Row, Digits> rows{};
    u64 any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const u64 r = (static_cast<u64>(keys[i]) ^ BIAS) - umin;
        const u64 w = word(i, r);
        out[i] = w;
        any |= r;
        for (unsigned k = 0; k < Digits; ++k) ++rows[k][(w >> (base + 8 * k)) & 0xff];
    }
    survey.digit_rows.assign(rows.begin(), rows.end());
    survey.digit_rows.resize(8);
    survey.bits = any;
}

// Writes word(i, r) for each element into `out` (r its relative key), in
// one read of the caller's keys; the digits of r sit `base` bits up in the
// word, and the key range has `digits` of them. The passes then read only
// our own copy, and the counts are taken from the words as written, so the
// histograms and the scatters always agree, whoever writes the keys
// meanwhile.
template <class Word>
Survey relative_words(const std::int64_t* keys, u64 umin, unsigned base, unsigned digits, const Chunks& ch,
                      u64* out, Word word) {
    Survey survey;
    if (ch.count == 1) {
        switch (digits) {
        case 1: copy_counting_all<1>(keys, umin, base, ch.n, out, word, survey); break;
        case 2: copy_counting_all<2>(keys, umin, base, ch.n, out, word, survey); break;
        case 3: copy_counting_all<3>(keys, umin, base, ch.n, out, word, survey); break;
        case 4: copy_counting_all<4>(keys, umin, base, ch.n, out, word, survey); break;
        case 5: copy_counting_all<5>(keys, umin, base, ch.n, out, word, survey); break;
        case 6: copy_counting_all<6>(keys, umin, base, ch.n, out, word, survey); break;
        case 7: copy_counting_all<7>(keys, umin, base, ch.n, out, word, survey); break;
        default: copy_counting_all<8>(keys, umin, base, ch.n, out, word, survey); break;
        }
        return survey;
    }
    survey.low_rows.resize(ch.count);
    std::vector<u64> bits(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        Row row{};
        u64 any = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            const u64 r = (static_cast<u64>(keys[i]) ^ BIAS) - umin;
            const u64 w = word(i, r);
            out[i] = w;
            any |= r;
            ++row[(w >> base) & 0xff];
        }
        survey.low_rows[j] = row;
        bits[j] = any;
    });
    for (u64 b : bits) survey.bits |= b;
    return survey;
}

// The passes that move data, by their shift in r, lowest first: those
// below the key bits `kb` (of the range that key_range found) whose digit
// the keys do not all share. At least one when the keys are not all equal.
// Keys that another thread changed since key_range can only add passes.
struct PassList {
    unsigned shift[8];
    unsigned count = 0;
};

PassList moving_passes(u64 bits, unsigned kb) {
    PassList passes;
    for (unsigned s = 0; s < kb; s += 8)
        if ((bits >> s) & 0xff) passes.shift[passes.count++] = s;
    return passes;
}

// One histogram row per chunk of the digit at `shift` of load(i).
template <class Load>
std::vector<Row> digit_histograms(const Chunks& ch, unsigned shift, Load load) {
    std::vector<Row> rows(ch.count);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        Row row{};
        for (std::size_t i = lo; i < hi; ++i) ++row[(load(i) >> shift) & 0xff];
        rows[j] = row;
    });
    return rows;
}

// Turns histogram rows into offset rows: chunk j's slots for digit d
// follow those of all smaller digits and of earlier chunks for d.
void offset_rows(std::vector<Row>& rows) {
    Row running{};
    for (const Row& row : rows)
        for (std::size_t d = 0; d < RADIX; ++d) running[d] += row[d];
    u64 start = 0;
    for (std::size_t d = 0; d < RADIX; ++d) {
        const u64 total = running[d];
        running[d] = start;
        start += total;
    }
    for (Row& row : rows) {
        for (std::size_t d = 0; d < RADIX; ++d) {
            const u64 count = row[d];
            row[d] = running[d];
            running[d] += count;
        }
    }
}

// The move of one pass: each chunk visits its elements in order and hands
// element i, whose word is load(i), to store(slot, i, word), the slot taken
// from its offset row by the digit at `shift`.
//
// With CountNext the pass also builds the next pass's histogram rows: each
// word is counted, by its digit at `next_shift`, in the row of the chunk
// its slot falls in. The rows are then those a separate counting read of
// the destination would give, without that read. A source chunk counts
// into rows of its own, one per destination chunk, summed afterwards.
template <bool CountNext, class Load, class Store>
std::vector<Row> radix_scatter_impl(const Chunks& ch, const std::vector<Row>& offsets, unsigned shift,
                                    unsigned next_shift, Load load, Store store) {
    std::vector<Row> partial(CountNext ? ch.count * ch.count : 0);
    for_chunks(ch, [&](std::size_t j, std::size_t lo, std::size_t hi) {
        Row next = offsets[j];
        if constexpr (CountNext) {
            Row* rows = partial.data() + j * ch.count;
            for (std::size_t k = 0; k < ch.count; ++k) rows[k].fill(0);
            // Per digit, the row that its slots count into and the first
            // slot past that row's chunk; a digit's slots only grow.
            std::array<u64*, RADIX> row_of;
            std::array<u64, RADIX> limit;
            limit.fill(0);
            row_of.fill(nullptr);
            for (std::size_t i = lo; i < hi; ++i) {
                const u64 w = load(i);
                const std::size_t d = (w >> shift) & 0xff;
                const u64 o = next[d]++;
                if (o >= limit[d]) {
                    const std::size_t k = static_cast<std::size_t>(o / ch.len);
                    row_of[d] = rows[k].data();
                    limit[d] = (k + 1) * ch.len;
                }
                store(o, i, w);
                ++row_of[d][(w >> next_shift) & 0xff];
            }
        } else {
            for (std::size_t i = lo; i < hi; ++i) {
                const u64 w = load(i);
                store(next[(w >> shift) & 0xff]++, i, w);
            }
        }
    });
    std::vector<Row> rows;
    if constexpr (CountNext) {
        rows.assign(ch.count, Row{});
        for (std::size_t j = 0; j < ch.count; ++j)
            for (std::size_t k = 0; k < ch.count; ++k)
                for (std::size_t d = 0; d < RADIX; ++d) rows[k][d] += partial[j * ch.count + k][d];
    }
    return rows;
}

// With `next_shift`, also the next pass's histogram rows (else none).
template <class Load, class Store>
std::vector<Row> radix_scatter(const Chunks& ch, const std::vector<Row>& offsets, unsigned shift,
                               std::optional<unsigned> next_shift, Load load, Store store) {
    if (next_shift) return radix_scatter_impl<true>(ch, offsets, shift, *next_shift, load, store);
    return radix_scatter_impl<false>(ch, offsets, shift, 0, load, store);
}

// Runs the moving passes over the words in `words`, whose key digits sit
// `base` bits up: move(p, rows, shift, next_shift, last) makes pass p with
// its offset rows and, given a next_shift, returns the next pass's
// histogram rows. The last pass writes the caller's form, so the data end
// there.
template <class Move>
void run_passes(const Chunks& ch, const PassList& passes, Survey& survey, const u64* words, unsigned base,
                Move move) {
    const bool counted = !survey.digit_rows.empty();
    std::vector<Row> rows;
    if (counted) rows.assign(1, survey.digit_rows[passes.shift[0] / 8]);
    else if (passes.shift[0] == 0) rows = std::move(survey.low_rows);
    else rows = digit_histograms(ch, base + passes.shift[0], [words](std::size_t i) { return words[i]; });
    for (unsigned p = 0; p < passes.count; ++p) {
        offset_rows(rows);
        const bool last = p + 1 == passes.count;
        std::optional<unsigned> next_shift;
        if (!last && !counted) next_shift = base + passes.shift[p + 1];
        std::vector<Row> next = move(p, rows, base + passes.shift[p], next_shift, last);
        if (last) break;
        if (counted) rows.assign(1, survey.digit_rows[passes.shift[p + 1] / 8]);
        else rows = std::move(next);
    }
}

// ---------------------------------------------------------------------------
// sort_i64

void sort_radix(std::span<std::int64_t> values) {
    const std::size_t n = values.size();
    std::int64_t* v = values.data();
    const Chunks ch = chunks_of(n);
    const KeyRange range = key_range(v, ch);
    if (range.umin == range.umax || range.ascending) return;
    if (range.descending) {
        std::reverse(values.begin(), values.end());
        return;
    }
    const u64 umin = range.umin;

    BulkVector<u64> a(n);
    const unsigned kb = bit_length(range.umax - umin);
    Survey survey = relative_words(v, umin, 0, (kb + 7) / 8, ch, a.data(), [](std::size_t, u64 r) { return r; });
    const PassList passes = moving_passes(survey.bits, kb);
    if (passes.count == 0) return;
    BulkVector<u64> b(passes.count >= 2 ? n : 0);

    u64* src = a.data();
    u64* dst = b.data();
    run_passes(ch, passes, survey, a.data(), 0, [&](unsigned, const std::vector<Row>& rows, unsigned shift,
                                                    std::optional<unsigned> next_shift, bool last) {
        const u64* from = src;
        auto load = [from](std::size_t i) { return from[i]; };
        std::vector<Row> next;
        if (last) {
            // The values go back in their own form.
            radix_scatter(ch, rows, shift, std::nullopt, load, [v, umin](u64 o, std::size_t, u64 w) {
                v[o] = static_cast<std::int64_t>((w + umin) ^ BIAS);
            });
        } else {
            u64* to = dst;
            next = radix_scatter(ch, rows, shift, next_shift, load, [to](u64 o, std::size_t, u64 w) { to[o] = w; });
            std::swap(src, dst);
        }
        return next;
    });
}

// ---------------------------------------------------------------------------
// argsort_i64

void identity_order(const Chunks& ch, std::int64_t* order) {
    for_elements(ch, [order](std::size_t i) { order[i] = static_cast<std::int64_t>(i); });
}

struct KeyIndex {
    std::int64_t key, index;
};

BulkVector<std::int64_t> argsort_small(std::span<const std::int64_t> keys) {
    const std::size_t n = keys.size();
    // Each key is read once into a pair of our own; (key, index) is a strict
    // total order, so this unstable sort gives the stable order.
    std::vector<KeyIndex> pairs(n);
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {keys[i], static_cast<std::int64_t>(i)};
    std::sort(pairs.begin(), pairs.end(), [](const KeyIndex& x, const KeyIndex& y) {
        return x.key < y.key || (x.key == y.key && x.index < y.index);
    });
    BulkVector<std::int64_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = pairs[i].index;
    return order;
}

// Key and index in one word, (r << ib) | i: the passes sort the key bits
// and the index bits travel below them.
void argsort_packed(std::span<const std::int64_t> keys, const Chunks& ch, u64 umin, unsigned ib, unsigned kb,
                    std::int64_t* order) {
    const std::size_t n = keys.size();
    const u64 mask = (u64(1) << ib) - 1;  // ib < 64: kb >= 1 here

    BulkVector<u64> words(n);
    Survey survey = relative_words(keys.data(), umin, ib, (kb + 7) / 8, ch, words.data(),
                                   [ib](std::size_t i, u64 r) { return (r << ib) | u64(i); });
    const PassList passes = moving_passes(survey.bits, kb);
    if (passes.count == 0) return identity_order(ch, order);
    BulkVector<u64> spare(passes.count >= 2 ? n : 0);

    u64* src = words.data();
    u64* dst = spare.data();
    run_passes(ch, passes, survey, words.data(), ib, [&](unsigned, const std::vector<Row>& rows, unsigned shift,
                                                         std::optional<unsigned> next_shift, bool last) {
        const u64* from = src;
        auto load = [from](std::size_t i) { return from[i]; };
        std::vector<Row> next;
        if (last) {
            radix_scatter(ch, rows, shift, std::nullopt, load, [order, mask](u64 o, std::size_t, u64 w) {
                order[o] = static_cast<std::int64_t>(w & mask);
            });
        } else {
            u64* to = dst;
            next = radix_scatter(ch, rows, shift, next_shift, load, [to](u64 o, std::size_t, u64 w) { to[o] = w; });
            std::swap(src, dst);
        }
        return next;
    });
}

// Relative keys and indices side by side; Index is u32 below 2^32 elements.
// The first pass takes each index from its position; the last writes only
// the indices, into the result.
template <class Index>
void argsort_separate(std::span<const std::int64_t> keys, const Chunks& ch, u64 umin, unsigned kb,
                      std::int64_t* order) {
    const std::size_t n = keys.size();

    BulkVector<u64> k0(n);
    Survey survey = relative_words(keys.data(), umin, 0, (kb + 7) / 8, ch, k0.data(),
                                   [](std::size_t, u64 r) { return r; });
    const PassList passes = moving_passes(survey.bits, kb);
    if (passes.count == 0) return identity_order(ch, order);
    BulkVector<u64> k1(passes.count >= 2 ? n : 0);
    BulkVector<Index> i0(passes.count >= 2 ? n : 0);
    BulkVector<Index> i1(passes.count >= 3 ? n : 0);

    u64* ksrc = k0.data();
    u64* kdst = k1.data();
    Index* isrc = nullptr;  // none before the first pass
    Index* idst = i0.data();
    Index* ispare = i1.data();
    run_passes(ch, passes, survey, k0.data(), 0, [&](unsigned p, const std::vector<Row>& rows, unsigned shift,
                                                     std::optional<unsigned> next_shift, bool last) {
        const u64* from = ksrc;
        const Index* ifrom = isrc;
        auto load = [from](std::size_t i) { return from[i]; };
        std::vector<Row> next;
        if (last) {
            if (p == 0) {
                radix_scatter(ch, rows, shift, std::nullopt, load, [order](u64 o, std::size_t i, u64) {
                    order[o] = static_cast<std::int64_t>(i);
                });
            } else {
                radix_scatter(ch, rows, shift, std::nullopt, load, [order, ifrom](u64 o, std::size_t i, u64) {
                    order[o] = static_cast<std::int64_t>(ifrom[i]);
                });
            }
            return next;
        }
        u64* to = kdst;
        Index* ito = idst;
        if (p == 0) {
            next = radix_scatter(ch, rows, shift, next_shift, load, [to, ito](u64 o, std::size_t i, u64 w) {
                to[o] = w;
                ito[o] = static_cast<Index>(i);
            });
        } else {
            next = radix_scatter(ch, rows, shift, next_shift, load, [to, ito, ifrom](u64 o, std::size_t i, u64 w) {
                to[o] = w;
                ito[o] = ifrom[i];
            });
        }
        std::swap(ksrc, kdst);
        // The index vector just written is the next source; the one read
        // (none after the first pass: the spare) takes the next pass.
        idst = p == 0 ? ispare : isrc;
        isrc = ito;
        return next;
    });
}

}  // namespace

void sort_i64(std::span<std::int64_t> values) {
    if (values.size() <= SORT_PARALLEL_MIN) {
        if (values.size() >= 2) std::sort(values.begin(), values.end());
        return;
    }
    sort_radix(values);
}

BulkVector<std::int64_t> argsort_i64(std::span<const std::int64_t> keys) {
    const std::size_t n = keys.size();
    if (n <= SORT_PARALLEL_MIN) return argsort_small(keys);
    const Chunks ch = chunks_of(n);
    const KeyRange range = key_range(keys.data(), ch);
    const unsigned ib = bit_length(static_cast<u64>(n - 1));
    const unsigned kb = bit_length(range.umax - range.umin);
    BulkVector<std::int64_t> order(n);
    if (kb == 0 || range.ascending) {
        identity_order(ch, order.data());
    } else if (range.strictly_descending) {
        for_elements(ch, [&order, n](std::size_t i) { order[i] = static_cast<std::int64_t>(n - 1 - i); });
    } else if (ib + kb <= 64) {
        argsort_packed(keys, ch, range.umin, ib, kb, order.data());
    } else if (n <= std::numeric_limits<u32>::max()) {
        argsort_separate<u32>(keys, ch, range.umin, kb, order.data());
    } else {
        argsort_separate<u64>(keys, ch, range.umin, kb, order.data());
    }
    return order;
}

// ---------------------------------------------------------------------------
// The element types of the Python sorts

namespace {

// Signed keys that order as the numbers do: -0.0 and +0.0 share key 0,
// every NaN takes the largest key, after +inf.
inline std::int64_t float_key(double x) noexcept {
    if (std::isnan(x)) return std::numeric_limits<std::int64_t>::max();
    const double y = x + 0.0;  // -0.0 becomes +0.0, nothing else changes
    const std::int64_t w = std::bit_cast<std::int64_t>(y);
    return w >= 0 ? w : w ^ std::numeric_limits<std::int64_t>::max();
}

// The element-wise conversions, in pieces of at least SORT_CHUNK.
template <class Body>
void convert(std::size_t n, Body&& body) {
    parallel_chunks(n, chunks_of(n).len, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) body(i);
    });
}

void widen_i32(const std::int32_t* from, std::int64_t* keys, std::size_t n) {
    convert(n, [&](std::size_t i) { keys[i] = from[i]; });
}

void narrow_i32(const std::int64_t* keys, std::int32_t* to, std::size_t n) {
    convert(n, [&](std::size_t i) { to[i] = static_cast<std::int32_t>(keys[i]); });
}

void float_keys(const double* from, std::int64_t* keys, std::size_t n) {
    convert(n, [&](std::size_t i) { keys[i] = float_key(from[i]); });
}

}  // namespace

void sort_i64_shared(std::span<std::int64_t> values) {
    if (values.size() <= SORT_PARALLEL_MIN) {
        // Another thread may write the memory meanwhile; the comparison sort
        // must never see values change under it.
        std::vector<std::int64_t> own(values.begin(), values.end());
        sort_i64(own);
        std::memcpy(values.data(), own.data(), values.size() * sizeof(std::int64_t));
    } else {
        sort_i64(values);
    }
}

void sort_i32(std::span<std::int32_t> values) {
    const std::size_t n = values.size();
    BulkVector<std::int64_t> keys(n);
    widen_i32(values.data(), keys.data(), n);
    sort_i64(std::span<std::int64_t>(keys.data(), n));
    narrow_i32(keys.data(), values.data(), n);
}

BulkVector<std::int64_t> argsort_i32(std::span<const std::int32_t> values) {
    const std::size_t n = values.size();
    BulkVector<std::int64_t> keys(n);
    widen_i32(values.data(), keys.data(), n);
    return argsort_i64(std::span<const std::int64_t>(keys.data(), n));
}

BulkVector<std::int64_t> argsort_f64(std::span<const double> values) {
    const std::size_t n = values.size();
    BulkVector<std::int64_t> keys(n);
    float_keys(values.data(), keys.data(), n);
    return argsort_i64(std::span<const std::int64_t>(keys.data(), n));
}

}  // namespace qn
