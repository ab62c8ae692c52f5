#include "edt.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qn {

namespace {

// ---------------------------------------------------------------------------
// Line envelope kernel
//
// A site is a position of the line whose record holds a feature (component 0
// not NO_FEATURE); its component along the line always equals its position.
// Records are kept as 32-bit integers: every component lies in [-1, side).

// The envelope, one array per field so that every entry is written and read
// back a scalar at a time (a site assembled as a whole and copied into its
// slot makes wide loads of narrow stores, which stall the scan). Entry k
// holds what the scans need of the k-th site again, computed once when it
// is pushed. The entry below an entry never changes while the entry is on
// the stack, so the pair terms of a removal test that belong to the lower
// site (`a`, `u`) are kept in the upper one. Positions are held as doubles:
// integers below 2^31, and the difference of two converted positions is
// exact.
template <int N>
struct Envelope {
    double* pos;              // the site's component along the line, its position
    double* r;                // R: the off-line part of its squared distances (+0.0 in 1-D)
    double* a;                // (pos - pos below), times the spacing along the line
    double* u;                // R of the site below
    double* term[N];          // off-line squares (plain) or terms (fused); the pass axis unused
    std::int32_t* rec[N];     // the whole record, for the results

    // Doubles and 32-bit integers an envelope of n entries takes.
    static constexpr std::size_t doubles_per_entry = 4 + (N > 1 ? N : 0);
    static constexpr std::size_t ints_per_entry = N;

    Envelope(double* d, std::int32_t* ints, std::size_t n) noexcept {
        pos = d;
        r = d + n;
        a = d + 2 * n;
        u = d + 3 * n;
        for (int j = 0; j < N; ++j) {
            term[j] = N > 1 ? d + (4 + j) * n : nullptr;
            rec[j] = ints + j * n;
        }
    }
};

// Z: the off-line terms of the axes after D are zero. A pass along D meets
// sites whose components after D are still the line's own coordinates (those
// axes have not been passed yet), so with finite spacings there each of
// those terms is 0 times a spacing, squared: +0.0, or fma(+-0, +-0, acc),
// which leaves acc as it is. A squared distance is then R plus the term
// along the line, exactly as the sum in axis order gives it, and the terms
// need not be kept (always so on the last axis).
template <int N, int D, FtVariant V, bool Z>
struct LineMath {
    static constexpr bool sampled = V != FtVariant::UNSAMPLED;
    static constexpr bool fused = V == FtVariant::SAMPLED_FUSED;
    static constexpr bool keeps_terms = N > 1 && !Z;

    static double scaled(double t, const double* spacing, int axis) {
        if constexpr (sampled) t = t * spacing[axis];
        return t;
    }

    // R(f): the squared terms of the other axes against the line's own
    // coordinates, summed in ascending axis order, into terms[j] and the
    // result. The coordinate differences are exact: both sides are below
    // 2^31 in size.
    static double prepare(const std::int32_t* f, const std::int64_t* line, const double* spacing, double* terms) {
        double acc = 0.0;
        bool first = true;
        for (int j = 0; j < N; ++j) {
            if (j == D) continue;
            double t = scaled(static_cast<double>(std::int64_t{f[j]} - line[j]), spacing, j);
            if constexpr (fused) {
                terms[j] = t;
                acc = std::fma(t, t, acc);
            } else {
                double q = t * t;
                terms[j] = q;
                acc = first ? q : acc + q;
            }
            first = false;
        }
        return acc;
    }

    // The squared distance of entry k of an envelope (positions `pos`,
    // off-line parts `r`, terms `term`) to position i (given as a double),
    // all axes in ascending order. With the terms after D zero (Z) the
    // off-line part is exactly the sum of the axes before D, so R is reused.
    static double distance_at(const double* pos, const double* r, double* const* term, std::size_t k, double i,
                              const double* spacing) {
        double t = scaled(pos[k] - i, spacing, D);
        if constexpr (N == 1) {
            if constexpr (fused) return std::fma(t, t, 0.0);
            else return t * t;
        } else if constexpr (Z) {
            if constexpr (fused) return std::fma(t, t, r[k]);
            else return r[k] + t * t;
        } else {
            double acc = 0.0;
            for (int j = 0; j < N; ++j) {
                double v = j == D ? t : term[j][k];
                if constexpr (fused) {
                    acc = std::fma(v, v, acc);
                } else {
                    double q = j == D ? t * t : v;
                    acc = j == 0 ? q : acc + q;
                }
            }
            return acc;
        }
    }

    static double distance(const Envelope<N>& e, std::size_t k, double i, const double* spacing) {
        return distance_at(e.pos, e.r, e.term, k, i, spacing);
    }

    // The same for entry k of a lane's envelope.
    template <class LS>
    static double entry_distance(const LS& ls, std::size_t k, double i, const double* spacing) {
        return distance_at(ls.e_pos, ls.e_r, ls.e_term, k, i, spacing);
    }

    // Whether entry k, the top of the envelope, leaves it when a site at
    // `pos` with off-line part w arrives; a NaN removes it too.
    static bool removes(const Envelope<N>& e, std::size_t k, double pos, double w, const double* spacing) {
        const double a = e.a[k];
        const double b = scaled(pos - e.pos[k], spacing, D);
        const double c = b + a;
        const double u = e.u[k], v = e.r[k];
        double x;
        if constexpr (fused) x = std::fma(-(a * b), c, std::fma(-a, w, std::fma(c, v, -(u * b))));
        else x = ((c * v - b * u) - a * w) - (a * b) * c;
        return !(x <= 0.0);
    }
};

// One line along axis D. `io` gives the line's records and takes its
// results; `line` holds the line's coordinates on the other axes; `env`
// has room for `len` entries.
template <int N, int D, FtVariant V, bool Z, class IO>
void voronoi_line(IO& io, std::size_t len, const Envelope<N>& env, const std::int64_t* line,
                  const double* spacing) {
    using M = LineMath<N, D, V, Z>;
    std::ptrdiff_t top = -1;
    for (std::size_t i = 0; i < len; ++i) {
        if (!io.is_site(i)) continue;
        std::int32_t f[N];
        io.load(i, f);
        double terms[N];
        const double w = M::prepare(f, line, spacing, terms);
        const double pos = static_cast<double>(f[D]);
        while (top >= 1 && M::removes(env, static_cast<std::size_t>(top), pos, w, spacing)) --top;
        const std::size_t k = static_cast<std::size_t>(++top);
        env.pos[k] = pos;
        env.r[k] = w;
        if (k > 0) {
            env.a[k] = M::scaled(pos - env.pos[k - 1], spacing, D);
            env.u[k] = env.r[k - 1];
        }
        for (int j = 0; j < N; ++j) {
            if (M::keeps_terms && j != D) env.term[j][k] = terms[j];
            env.rec[j][k] = f[j];
        }
    }
    if (top < 0) {
        io.no_site(len);
        return;
    }
    // Ties keep the current site, the one at the lower position.
    const std::size_t last = static_cast<std::size_t>(top);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const double at = static_cast<double>(i);
        double d = M::distance(env, cursor, at, spacing);
        while (cursor < last) {
            double next = M::distance(env, cursor + 1, at, spacing);
            if (d <= next) break;
            ++cursor;
            d = next;
        }
        std::int32_t f[N];
        for (int j = 0; j < N; ++j) f[j] = env.rec[j][cursor];
        io.store(i, f);
    }
}

// ---------------------------------------------------------------------------
// Several lines at once
//
// The scans of one line are chains of data-dependent steps: whether the top
// of the envelope goes, whether the cursor moves on. Taken as branches they
// are mispredicted about once a site, and each step waits for the one
// before. Here each scan of a line is instead one loop of uniform steps (a
// removal or a push; a move of the cursor or a result), chosen without a
// branch, and FT_LANES lines take their steps side by side, so the steps of
// one line fill the wait of another. Every line sees exactly the operations
// of voronoi_line, in the same order.

inline constexpr std::size_t FT_LANES = 4;
// Longer lines go one at a time: the lanes' scratch grows with the length.
inline constexpr std::size_t FT_LANES_MAX_LEN = 8192;

// Per lane: the line's sites in order (entry s of lane l at s * FT_LANES +
// l, one spare entry past the last site), the envelope (entry k at
// (k + 1) * FT_LANES + l: entry -1 is a spare that the steps of an empty
// envelope read and never use) and, per position, the site index chosen.
template <int N>
struct LaneScratch {
    static constexpr std::size_t L = FT_LANES;
    // Doubles and 32-bit integers per position and lane.
    static constexpr std::size_t doubles_per_entry = 2 + 2 * N + 4;
    static constexpr std::size_t ints_per_entry = N + 2;

    double* s_pos;            // the site's position
    double* s_w;              // its R
    double* s_term[N];        // its off-line terms (as in Envelope), not needed on the last axis
    std::int32_t* s_rec[N];   // its record
    double* e_pos;            // envelope: position, R, a, u and terms as in Envelope
    double* e_r;
    double* e_a;
    double* e_u;
    double* e_term[N];
    std::int32_t* e_site;     // the entry's site index
    std::int32_t* chosen;     // per position: the index of the site it receives

    // `d` and `ints` hold at least (len + 2) * L entries of each array.
    LaneScratch(double* d, std::int32_t* ints, std::size_t len) noexcept {
        const std::size_t n = (len + 2) * L;
        s_pos = d;
        s_w = d + n;
        e_pos = d + 2 * n;
        e_r = d + 3 * n;
        e_a = d + 4 * n;
        e_u = d + 5 * n;
        for (int j = 0; j < N; ++j) {
            s_term[j] = d + (6 + j) * n;
            e_term[j] = d + (6 + N + j) * n;
            s_rec[j] = ints + j * n;
        }
        e_site = ints + N * n;
        chosen = ints + (N + 1) * n;
    }
};

// Takes one line's sites into the lane's entries; returns how many.
template <int N, int D, FtVariant V, bool Z, class IO>
std::size_t gather_sites(const IO& io, std::size_t len, const LaneScratch<N>& ls, std::size_t l,
                         const std::int64_t* line, const double* spacing) {
    using M = LineMath<N, D, V, Z>;
    constexpr std::size_t L = FT_LANES;
    std::size_t n = 0;
    for (std::size_t i = 0; i < len; ++i) {
        std::int32_t f[N];
        io.load(i, f);
        double terms[N] = {};
        const double w = M::prepare(f, line, spacing, terms);
        const std::size_t at = n * L + l;
        ls.s_pos[at] = static_cast<double>(f[D]);
        ls.s_w[at] = w;
        for (int j = 0; j < N; ++j) {
            if (M::keeps_terms && j != D) ls.s_term[j][at] = terms[j];
            ls.s_rec[j][at] = f[j];
        }
        n += io.is_site(i) ? 1 : 0;
    }
    // The spare entry, read by the steps of a lane that is done.
    const std::size_t at = n * L + l;
    ls.s_pos[at] = 0.0;
    ls.s_w[at] = 0.0;
    for (int j = 0; j < N; ++j) {
        if (M::keeps_terms && j != D) ls.s_term[j][at] = 0.0;
        ls.s_rec[j][at] = 0;
    }
    return n;
}

// Without a spacing, on sides up to EXACT_SIDE_LIMIT, every quantity of
// both scans is an integer below 2^53 (R below 2^33, removal terms below
// 2^51), so both scans are exact. The breakpoints of the envelope then never
// decrease (each entry passed the removal test against its neighbours), and
// the squared distances of entries k and k + 1 (positions p < p', parts R,
// R') compare the other way exactly at the positions i > x_k = ((p'^2 - p^2)
// + (R' - R)) / (2 (p' - p)): the cursor of the second scan leaves entry k
// at floor(x_k) + 1, and entry k takes the positions from where entry k - 1
// ends up to there, a run at a time. The quotient is taken in doubles: its
// numerator is an integer below 2^53, so it is rounded by less than the
// least distance 1 / (2 (p' - p)) from an inexact quotient to an integer,
// and its floor is exact.
inline constexpr std::uint64_t EXACT_SIDE_LIMIT = std::uint64_t{1} << 16;

bool exact_scans(const GridShape& g, bool sampled) {
    if (sampled) return false;
    for (int a = 0; a < g.ndim; ++a)
        if (g.sides[a] > EXACT_SIDE_LIMIT) return false;
    return true;
}

// Lane l's results by runs, from its envelope of top + 1 >= 1 entries. Runs
// are mostly a position or two long: rather than a loop per run, each entry
// marks the position where its run starts (a spare past the line for an
// empty run at the end), and a position takes the largest entry marked at or
// before it. Starts never decrease, so that is the entry whose run holds it.
template <int N, class IO>
void fill_runs(IO& io, std::size_t len, const LaneScratch<N>& ls, std::size_t l, std::size_t top) {
    constexpr std::size_t L = FT_LANES;
    std::int32_t* mark = ls.chosen;  // position p at p * L + l, one spare past the end
    for (std::size_t p = 0; p < len; ++p) mark[p * L + l] = 0;
    const double end = static_cast<double>(len);
    for (std::size_t k = 0; k < top; ++k) {
        const std::size_t e = (k + 1) * L + l;
        const double p = ls.e_pos[e], q = ls.e_pos[e + L];
        const double x = ((q * q - p * p) + (ls.e_r[e + L] - ls.e_r[e])) / (2.0 * (q - p));
        // floor(x) + 1, clamped to [0, len + 1] (len + 1: a spare, never
        // read) without branches. x is an integer or lies at least about
        // 2^-17 from one, so adding 1 (rounded by at most 2^-36 here) moves
        // it past no integer, and the conversion truncates as floor does.
        const double y = std::min(std::max(x, -1.0), end) + 1.0;
        const std::size_t start = static_cast<std::size_t>(static_cast<std::int64_t>(y));
        mark[start * L + l] = static_cast<std::int32_t>(k + 1);
    }
    std::int32_t owner = 0;
    for (std::size_t p = 0; p < len; ++p) {
        owner = std::max(owner, mark[p * L + l]);
        const std::size_t fi = static_cast<std::size_t>(ls.e_site[(static_cast<std::size_t>(owner) + 1) * L + l]) * L + l;
        std::int32_t f[N];
        for (int j = 0; j < N; ++j) f[j] = ls.s_rec[j][fi];
        io.store(p, f);
    }
}

// The scans of FT_LANES lines along axis D, each of length len; `io[l]`
// gives line l's records and takes its results, `line[l]` its coordinates.
// `exact`: exact_scans holds for the grid.
template <int N, int D, FtVariant V, bool Z, class IO>
void voronoi_lanes(IO* io, std::size_t len, const LaneScratch<N>& ls, const std::int64_t (*line)[3],
                   const double* spacing, bool exact) {
    using M = LineMath<N, D, V, Z>;
    constexpr std::size_t L = FT_LANES;
    constexpr bool keep_terms = M::keeps_terms;
    std::size_t n[L], s[L];
    std::ptrdiff_t top[L];
    for (std::size_t l = 0; l < L; ++l) {
        n[l] = gather_sites<N, D, V, Z>(io[l], len, ls, l, line[l], spacing);
        s[l] = 0;
        top[l] = -1;
        // The entry below the envelope, which a step reads (and does not
        // use) while the envelope is empty.
        ls.e_pos[l] = ls.e_r[l] = ls.e_a[l] = ls.e_u[l] = 0.0;
    }
    // First scan: a step of a lane with sites left removes the top entry
    // when the removal test says so (two entries at least), else pushes its
    // next site. Entries are written whatever the step: above the top they
    // are never read.
    //
    // The removal value x = ((c v - b u) - a w) - (a b) c waits on the
    // entry a step before may have pushed, through six operations in a row.
    // Where the scans are exact (see exact_scans) it equals a (v - w) + b (v
    // - u) - (a b) c, every term below 2^51, whose chain is four long: its
    // sign, all the step uses, is the same.
    const auto first_scan = [&](auto exact_form) {
    for (;;) {
        std::size_t busy = 0;
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t live = s[l] < n[l] ? 1 : 0;
            busy |= live;
            const std::size_t fi = s[l] * L + l;
            const double pos = ls.s_pos[fi], w = ls.s_w[fi];
            const std::size_t q = static_cast<std::size_t>(top[l] + 1) * L + l;  // the top entry
            const double a = ls.e_a[q];
            const double b = M::scaled(pos - ls.e_pos[q], spacing, D);
            const double c = b + a;
            const double u = ls.e_u[q], v = ls.e_r[q];
            double x;
            if constexpr (decltype(exact_form)::value) x = (a * (v - w) + b * (v - u)) - (a * b) * c;
            else if constexpr (M::fused) x = std::fma(-(a * b), c, std::fma(-a, w, std::fma(c, v, -(u * b))));
            else x = ((c * v - b * u) - a * w) - (a * b) * c;
            const std::size_t pop = live & (top[l] >= 1 ? 1 : 0) & (x <= 0.0 ? 0 : 1);
            const std::size_t push = live & (pop ^ 1);
            const std::size_t k = q + L;  // the entry above the top
            ls.e_pos[k] = pos;
            ls.e_r[k] = w;
            ls.e_a[k] = b;
            ls.e_u[k] = v;
            ls.e_site[k] = static_cast<std::int32_t>(s[l]);
            if constexpr (keep_terms)
                for (int j = 0; j < N; ++j)
                    if (j != D) ls.e_term[j][k] = ls.s_term[j][fi];
            top[l] += static_cast<std::ptrdiff_t>(push) - static_cast<std::ptrdiff_t>(pop);
            s[l] += push;
        }
        if (busy == 0) break;
    }
    };
    if constexpr (!M::sampled && Z) {
        if (exact) {
            first_scan(std::true_type{});
            for (std::size_t l = 0; l < L; ++l) {
                if (top[l] < 0) io[l].no_site(len);
                else fill_runs<N>(io[l], len, ls, l, static_cast<std::size_t>(top[l]));
            }
            return;
        }
    }
    first_scan(std::false_type{});
    // Second scan: a step of a lane with positions left moves the cursor on
    // when the next entry is nearer, else gives the position its result.
    std::size_t i[L], cursor[L];
    for (std::size_t l = 0; l < L; ++l) {
        i[l] = top[l] < 0 ? len : 0;  // a line without a site is done
        cursor[l] = 0;
        // A spare entry past the top, so the step may read one entry ahead.
        const std::size_t k = static_cast<std::size_t>(top[l] + 2) * L + l;
        ls.e_pos[k] = 0.0;
        ls.e_r[k] = 0.0;
        if constexpr (keep_terms)
            for (int j = 0; j < N; ++j)
                if (j != D) ls.e_term[j][k] = 0.0;
    }
    for (;;) {
        std::size_t busy = 0;
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t live = i[l] < len ? 1 : 0;
            busy |= live;
            const double at = static_cast<double>(i[l]);
            const std::size_t e = (cursor[l] + 1) * L + l;
            const double d = M::entry_distance(ls, e, at, spacing);
            const double next = M::entry_distance(ls, e + L, at, spacing);
            const std::size_t more = static_cast<std::size_t>(top[l]) > cursor[l] ? 1 : 0;
            const std::size_t move = live & more & (d <= next ? 0 : 1);
            ls.chosen[i[l] * L + l] = ls.e_site[e];
            cursor[l] += move;
            i[l] += live & (move ^ 1);
        }
        if (busy == 0) break;
    }
    for (std::size_t l = 0; l < L; ++l) {
        if (top[l] < 0) {
            io[l].no_site(len);
            continue;
        }
        for (std::size_t p = 0; p < len; ++p) {
            const std::size_t fi = static_cast<std::size_t>(ls.chosen[p * L + l]) * L + l;
            std::int32_t f[N];
            for (int j = 0; j < N; ++j) f[j] = ls.s_rec[j][fi];
            io[l].store(p, f);
        }
    }
}

// ---------------------------------------------------------------------------
// Line access. The envelope caches the records it refers to, so results may
// overwrite the records they were computed from.

// A line of a gathered block of nl lines, laid out as the grid has them:
// component c of line k at position i at (i * N + c) * nl + k.
template <int N>
struct BlockLine {
    std::int32_t* rec;  // rec + k
    std::size_t nl;

    bool is_site(std::size_t i) const { return rec[i * N * nl] >= 0; }
    void load(std::size_t i, std::int32_t* f) const {
        for (int c = 0; c < N; ++c) f[c] = rec[(i * N + c) * nl];
    }
    void store(std::size_t i, const std::int32_t* f) {
        for (int c = 0; c < N; ++c) rec[(i * N + c) * nl] = f[c];
    }
    void no_site(std::size_t) {}
};

// A line of consecutive cells, read from `out` and written back in place.
template <int N, class Index>
struct OutLine {
    Index* at;  // component 0 of the line's first cell
    std::size_t cells;

    bool is_site(std::size_t i) const { return at[i] >= 0; }
    void load(std::size_t i, std::int32_t* f) const {
        for (int c = 0; c < N; ++c) f[c] = at[c * cells + i];
    }
    void store(std::size_t i, const std::int32_t* f) {
        for (int c = 0; c < N; ++c) at[c * cells + i] = static_cast<Index>(f[c]);
    }
    void no_site(std::size_t) {}
};

// A line of consecutive cells along axis 0, read from `free`.
template <int N, class Index>
struct FreeLine {
    const std::uint8_t* free;
    Index* at;
    std::size_t cells;
    const std::int64_t* line;

    bool is_site(std::size_t i) const { return free[i] == 0; }
    void load(std::size_t i, std::int32_t* f) const {
        f[0] = static_cast<std::int32_t>(i);
        for (int c = 1; c < N; ++c) f[c] = static_cast<std::int32_t>(line[c]);
    }
    void store(std::size_t i, const std::int32_t* f) {
        for (int c = 0; c < N; ++c) at[c * cells + i] = static_cast<Index>(f[c]);
    }
    void no_site(std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) at[i] = static_cast<Index>(NO_FEATURE);
        for (int c = 1; c < N; ++c)
            for (std::size_t i = 0; i < len; ++i) at[c * cells + i] = 0;
    }
};

// ---------------------------------------------------------------------------
// Passes

struct FtPass {
    std::size_t axis;
    std::size_t line_len;
    std::size_t stride;            // cells between neighbours along the axis
    std::size_t block_lines;
    std::size_t blocks_per_outer;
    std::size_t items;
    std::size_t min_len;
    // Components 1 to N - 1 of the records are implied, not stored: they are
    // the cell's own coordinates where component 0 holds a site, else 0
    // (see first_pass_item). Set on the passes before and after that state.
    bool implied_coords;
};

FtPass plan_pass(const GridShape& g, int d) {
    FtPass p{};
    p.axis = static_cast<std::size_t>(d);
    p.line_len = g.sides[d];
    std::size_t outer = 1;
    for (int a = 0; a < d; ++a) outer *= g.sides[a];
    p.stride = 1;
    for (int a = d + 1; a < g.ndim; ++a) p.stride *= g.sides[a];
    p.block_lines = std::min(p.stride, FT_BLOCK_LINES);
    p.blocks_per_outer = (p.stride + p.block_lines - 1) / p.block_lines;
    p.items = p.blocks_per_outer * outer;
    std::size_t m = p.block_lines * p.line_len;
    p.min_len = m <= FT_LEAF_CELLS ? std::max<std::size_t>(1, FT_LEAF_CELLS / m) : 1;
    return p;
}

// The most pieces of a pass that can run at once.
std::size_t max_pieces(const FtPass& p) { return p.items < 2 * p.min_len ? 1 : p.items / p.min_len; }

// Gathered lines are laid out this many records apart beyond their length,
// so the lines of a block do not share cache sets when the length is a
// power of two.
constexpr std::size_t LINE_PAD = 16;

// The coordinates of line t (first + k) of outer index q, on every axis but
// D: the axes before D from q, the axes after D from t, both in C order.
template <int N, int D>
void line_coordinates(const GridShape& g, std::size_t q, std::size_t t, std::int64_t* line) {
    for (int a = D - 1; a >= 0; --a) {
        line[a] = static_cast<std::int64_t>(q % g.sides[a]);
        q /= g.sides[a];
    }
    for (int a = N - 1; a > D; --a) {
        line[a] = static_cast<std::int64_t>(t % g.sides[a]);
        t /= g.sides[a];
    }
    line[D] = 0;
}

// How many positions ahead a block's runs are fetched.
constexpr std::size_t PREFETCH_AHEAD = 8;

// Asks for the cache lines of a run of n elements.
template <class T>
inline void prefetch_run(const T* run, std::size_t n, bool for_write) {
    const char* first = reinterpret_cast<const char*>(run);
    const char* last = reinterpret_cast<const char*>(run + n) - 1;
    for (const char* line = first; line <= last; line += 64) {
        if (for_write) __builtin_prefetch(line, 1, 3);
        else __builtin_prefetch(line, 0, 3);
    }
    if (for_write) __builtin_prefetch(last, 1, 3);
    else __builtin_prefetch(last, 0, 3);
}

// What one piece of a pass needs, in elements.
struct ScratchSizes {
    std::size_t records = 0;   // a gathered block (BlockLine), or the first pass's lines of `pitch` results
    std::size_t envelope = 0;  // the longest line
    std::size_t lanes = 0;     // the longest line treated FT_LANES at a time (0: none)
    std::size_t flags = 0;     // first pass without removals: a block's free bytes
    std::size_t sites = 0;     // first pass without removals: the longest line
};

// Buffers are left uninitialised: every entry read was written for the
// current item first. Their pages are then first touched by the threads
// that use them, in parallel, instead of being cleared up front.
template <int N>
struct Scratch {
    std::int32_t* records = nullptr;
    double* envelope_doubles = nullptr;
    std::int32_t* envelope_ints = nullptr;
    double* lane_doubles = nullptr;
    std::int32_t* lane_ints = nullptr;
    std::uint8_t* flags = nullptr;
    std::int32_t* sites = nullptr;
    std::unique_ptr<std::byte[]> memory;  // only in a scratch of its own (see ScratchLease)
};

// Scratch for the pieces that can run at once, taken before any pass so
// that running out of memory leaves `out` untouched. A piece claims a free
// slot for its lifetime; there are never more pieces running than slots.
// All slots share one allocation: one call of the allocator rather than one
// per buffer and slot, which the calling thread would make alone.
template <int N>
class ScratchSlots {
public:
    ScratchSlots(std::size_t count, const ScratchSizes& sizes)
        : slots_(count), busy_(new std::atomic<bool>[count]), sizes_(sizes), slot_bytes_(layout(nullptr)),
          memory_(new std::byte[count * slot_bytes_]) {
        for (std::size_t i = 0; i < count; ++i) {
            layout(&slots_[i], memory_.get() + i * slot_bytes_);
            busy_[i].store(false, std::memory_order_relaxed);
        }
    }

    Scratch<N>* claim() noexcept {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            bool expected = false;
            if (busy_[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) return &slots_[i];
        }
        return nullptr;
    }
    void give_back(Scratch<N>* s) noexcept {
        busy_[static_cast<std::size_t>(s - slots_.data())].store(false, std::memory_order_release);
    }
    // Gives s buffers of its own.
    void fill(Scratch<N>& s) const {
        s.memory.reset(new std::byte[slot_bytes_]);
        layout(&s, s.memory.get());
    }

private:
    std::size_t lane_entries() const noexcept { return sizes_.lanes > 0 ? (sizes_.lanes + 2) * FT_LANES : 0; }

    // Points s's buffers into `at` (when s is given) and returns the bytes
    // they take, each buffer starting on a cache line.
    std::size_t layout(Scratch<N>* s, std::byte* at = nullptr) const noexcept {
        std::size_t used = 0;
        auto take = [&](auto*& p, std::size_t count) {
            using T = std::remove_reference_t<decltype(*p)>;
            if (s != nullptr) p = reinterpret_cast<T*>(at + used);
            used += (count * sizeof(T) + 63) / 64 * 64;
        };
        Scratch<N> unused;
        Scratch<N>& t = s != nullptr ? *s : unused;
        const std::size_t n = lane_entries();
        take(t.envelope_doubles, sizes_.envelope * Envelope<N>::doubles_per_entry);
        take(t.lane_doubles, n * LaneScratch<N>::doubles_per_entry);
        take(t.records, sizes_.records);
        take(t.envelope_ints, sizes_.envelope * Envelope<N>::ints_per_entry);
        take(t.lane_ints, n * LaneScratch<N>::ints_per_entry);
        take(t.sites, sizes_.sites);
        take(t.flags, sizes_.flags);
        return std::max<std::size_t>(used, 64);
    }

    std::vector<Scratch<N>> slots_;
    std::unique_ptr<std::atomic<bool>[]> busy_;
    ScratchSizes sizes_;
    std::size_t slot_bytes_;
    std::unique_ptr<std::byte[]> memory_;
};

template <int N>
class ScratchLease {
public:
    explicit ScratchLease(ScratchSlots<N>& slots) : slots_(slots), held_(slots.claim()) {
        if (held_ == nullptr) {
            // Not expected: a pool never runs more pieces than it has threads.
            own_ = std::make_unique<Scratch<N>>();
            slots.fill(*own_);
        }
    }
    ~ScratchLease() {
        if (held_ != nullptr) slots_.give_back(held_);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch<N>& get() { return held_ != nullptr ? *held_ : *own_; }

private:
    ScratchSlots<N>& slots_;
    Scratch<N>* held_;
    std::unique_ptr<Scratch<N>> own_;
};

// ---------------------------------------------------------------------------
// First pass without removals
//
// In the first pass every site of a line has the line's own coordinates on
// the other axes, so each off-line term is 0 times a spacing. With finite
// spacings there every R is +0.0, and with a non-negative spacing along the
// line small enough that a, b and c stay finite, every removal value E is
// -(a * b) * c plus signed zeros, never above 0 (fused or not): the
// envelope is then every site in order, and the squared distance of a site
// is the square of its term along the line (the +0.0 squares add nothing,
// and fma(t, t, +0.0) is t * t). The pass then needs only the positions of
// the sites, which is what this form keeps; it gives exactly the results of
// the general kernel.

// A spacing along the line up to this keeps 2^32 times it finite.
constexpr double FIRST_PASS_SPACING_LIMIT = 1e290;

template <class Index>
bool first_pass_keeps_sites(const FtWork<Index>& w) {
    if (!w.sampled) return true;
    for (int j = 1; j < w.shape.ndim; ++j)
        if (!std::isfinite(w.sampling[j])) return false;
    const double s0 = w.sampling[0];
    return s0 >= 0.0 && s0 <= FIRST_PASS_SPACING_LIMIT;  // false for NaN
}

template <bool Sampled>
inline double first_pass_distance(std::int32_t site, std::size_t i, double s0) {
    double t = static_cast<double>(std::int64_t{site} - static_cast<std::int64_t>(i));
    if constexpr (Sampled) t = t * s0;
    return t * t;
}

// The second scan over the n > 0 site positions of a line: nearest[i] gets
// the position of the site chosen for position i, ties to the lower one.
template <bool Sampled>
void nearest_sites(const std::int32_t* sites, std::size_t n, std::size_t len, double s0, std::int32_t* nearest) {
    const std::size_t last = n - 1;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < len; ++i) {
        double d = first_pass_distance<Sampled>(sites[cursor], i, s0);
        while (cursor < last) {
            double next = first_pass_distance<Sampled>(sites[cursor + 1], i, s0);
            if (d <= next) break;
            ++cursor;
            d = next;
        }
        nearest[i] = sites[cursor];
    }
}

// Without a spacing every squared distance (p - i)^2 is an exact integer
// while |p - i| < 2^26, so the scan above picks, between consecutive sites
// p < q, p up to position floor((p + q) / 2) and q after it: the line can
// be filled run by run. Lines up to this length qualify.
constexpr std::size_t MIDPOINT_FILL_MAX_LEN = std::size_t{1} << 26;
// Runs up to this length are written with one fixed-width store; the line
// buffers have LINE_PAD spare entries for the overshoot, which the next run
// writes over.
constexpr std::size_t SHORT_RUN = 8;
static_assert(SHORT_RUN <= LINE_PAD);

void nearest_by_midpoints(const std::int32_t* sites, std::size_t n, std::size_t len, std::int32_t* nearest) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t site = sites[k];
        const std::size_t end = k + 1 < n ? (static_cast<std::size_t>(site) + sites[k + 1]) / 2 + 1 : len;
        std::int32_t* run = nearest + i;
        if (end - i <= SHORT_RUN) {
            for (std::size_t m = 0; m < SHORT_RUN; ++m) run[m] = site;
        } else {
            std::fill(run, nearest + end, site);
        }
        i = end;
    }
}

template <int N, bool Sampled, class Index>
void first_pass_item(const FtWork<Index>& w, std::size_t cells, const FtPass& p, Scratch<N>& s, std::size_t u) {
    const std::size_t len = p.line_len;
    const std::size_t first = (u % p.blocks_per_outer) * p.block_lines;
    const std::size_t nl = std::min(p.stride - first, p.block_lines);
    const std::size_t base = (u / p.blocks_per_outer) * p.stride * len + first;
    const double s0 = w.sampling[0];
    std::int32_t* sites = s.sites;
    std::int32_t* nearest = s.records;
    const std::size_t pitch = len + LINE_PAD;

    // The block's free bytes position-major, runs of nl bytes; a single
    // line of consecutive cells is read where it is.
    const std::uint8_t* flags = w.free + base;
    if (p.stride > 1) {
        std::uint8_t* copy = s.flags;
        const std::uint8_t* src = w.free + base;
        for (std::size_t j = 0; j < len; ++j, src += p.stride) {
            if (j + PREFETCH_AHEAD < len) prefetch_run(src + PREFETCH_AHEAD * p.stride, nl, false);
            std::memcpy(copy + j * nl, src, nl);
        }
        flags = copy;
    }

    bool has_site[FT_BLOCK_LINES];
    std::int64_t lines[FT_BLOCK_LINES][3];
    for (std::size_t k = 0; k < nl; ++k) {
        line_coordinates<N, 0>(w.shape, 0, first + k, lines[k]);
        std::size_t n = 0;
        for (std::size_t j = 0; j < len; ++j) {
            sites[n] = static_cast<std::int32_t>(j);
            n += flags[j * nl + k] == 0 ? 1 : 0;
        }
        has_site[k] = n > 0;
        std::int32_t* line_out = nearest + k * pitch;
        if (n > 0 && !Sampled && len <= MIDPOINT_FILL_MAX_LEN) nearest_by_midpoints(sites, n, len, line_out);
        else if (n > 0) nearest_sites<Sampled>(sites, n, len, s0, line_out);
        else std::fill(line_out, line_out + len, static_cast<std::int32_t>(NO_FEATURE));
    }

    // Component 0 is the chosen position, the others the line's own
    // coordinates (0 on a line without a site), the same at every position:
    // copied from a row made once, not chosen cell by cell.
    Index rows[N][FT_BLOCK_LINES];
    for (int c = 1; c < N; ++c)
        for (std::size_t k = 0; k < nl; ++k) rows[c][k] = has_site[k] ? static_cast<Index>(lines[k][c]) : Index{0};
    // Where the next pass implies them, only component 0 is written: the
    // other two thirds of the writes of the pass, and of the reads of the
    // next, are saved.
    const int stored = p.implied_coords ? 1 : N;
    for (std::size_t j = 0; j < len; ++j) {
        Index* dst = w.out + base + j * p.stride;
        if (p.stride > 1 && j + PREFETCH_AHEAD < len)
            for (int c = 0; c < stored; ++c) prefetch_run(dst + c * cells + PREFETCH_AHEAD * p.stride, nl, true);
        for (std::size_t k = 0; k < nl; ++k) dst[k] = static_cast<Index>(nearest[k * pitch + j]);
        for (int c = 1; c < stored; ++c) std::memcpy(dst + c * cells, rows[c], nl * sizeof(Index));
    }
}

// Whether a pass treats FT_LANES of its lines at a time.
bool uses_lanes(const FtPass& p) {
    return p.line_len <= FT_LANES_MAX_LEN && (p.stride == 1 ? p.items : p.block_lines) >= FT_LANES;
}

template <int N, int D, FtVariant V, bool Z, class Index>
void ft_item(const FtWork<Index>& w, std::size_t cells, const FtPass& p, Scratch<N>& s, std::size_t u) {
    const std::size_t len = p.line_len;
    const std::size_t q = u / p.blocks_per_outer;
    const std::size_t first = (u % p.blocks_per_outer) * p.block_lines;
    const std::size_t nl = std::min(p.stride - first, p.block_lines);
    const std::size_t base = q * p.stride * len + first;
    const double* spacing = w.sampling.data();
    const Envelope<N> envelope(s.envelope_doubles, s.envelope_ints, len);

    std::int64_t lines[FT_BLOCK_LINES][3];
    for (std::size_t k = 0; k < nl; ++k) line_coordinates<N, D>(w.shape, q, first + k, lines[k]);

    if (p.stride == 1) {
        if constexpr (D == 0) {
            FreeLine<N, Index> io{w.free + base, w.out + base, cells, lines[0]};
            voronoi_line<N, D, V, Z>(io, len, envelope, lines[0], spacing);
        } else {
            OutLine<N, Index> io{w.out + base, cells};
            voronoi_line<N, D, V, Z>(io, len, envelope, lines[0], spacing);
        }
        return;
    }

    // Lines of a block lie side by side: at each position the nl lines
    // occupy nl consecutive cells, so gather and scatter copy whole runs,
    // which the block keeps as they are (see BlockLine). The runs of two
    // positions lie `stride` cells apart, too far for the hardware
    // prefetchers, so the runs a few positions ahead are fetched by hand.
    std::int32_t* rec = s.records;
    if constexpr (D == 0) {
        const std::uint8_t* src = w.free + base;
        for (std::size_t j = 0; j < len; ++j, src += p.stride) {
            if (j + PREFETCH_AHEAD < len) prefetch_run(src + PREFETCH_AHEAD * p.stride, nl, false);
            std::int32_t* r = rec + j * N * nl;
            for (std::size_t k = 0; k < nl; ++k) {
                const bool site = src[k] == 0;
                r[k] = site ? static_cast<std::int32_t>(j) : static_cast<std::int32_t>(NO_FEATURE);
                for (int c = 1; c < N; ++c) r[c * nl + k] = site ? static_cast<std::int32_t>(lines[k][c]) : 0;
            }
        }
    } else if (D == 1 && p.implied_coords) {
        // Component c of a site found by the first pass is the cell's own
        // coordinate on axis c: the position j along this axis, the line's
        // coordinate on the others.
        std::int32_t own[N][FT_BLOCK_LINES];
        for (int c = 1; c < N; ++c)
            for (std::size_t k = 0; k < nl; ++k) own[c][k] = static_cast<std::int32_t>(lines[k][c]);
        for (std::size_t j = 0; j < len; ++j) {
            const Index* src = w.out + base + j * p.stride;
            if (j + PREFETCH_AHEAD < len) prefetch_run(src + PREFETCH_AHEAD * p.stride, nl, false);
            std::int32_t* r = rec + j * N * nl;
            for (std::size_t k = 0; k < nl; ++k) r[k] = src[k];
            for (int c = 1; c < N; ++c) {
                const std::int32_t* at = c == D ? nullptr : own[c];
                const std::int32_t along = static_cast<std::int32_t>(j);
                for (std::size_t k = 0; k < nl; ++k) {
                    const std::int32_t site = r[k] == static_cast<std::int32_t>(NO_FEATURE) ? 0 : -1;
                    r[c * nl + k] = (at == nullptr ? along : at[k]) & site;
                }
            }
        }
    } else {
        for (std::size_t j = 0; j < len; ++j)
            for (int c = 0; c < N; ++c) {
                const Index* src = w.out + c * cells + base + j * p.stride;
                if (j + PREFETCH_AHEAD < len) prefetch_run(src + PREFETCH_AHEAD * p.stride, nl, false);
                std::int32_t* r = rec + (j * N + c) * nl;
                for (std::size_t k = 0; k < nl; ++k) r[k] = src[k];
            }
    }
    std::size_t k = 0;
    if (uses_lanes(p)) {
        const LaneScratch<N> ls(s.lane_doubles, s.lane_ints, len);
        for (; k + FT_LANES <= nl; k += FT_LANES) {
            BlockLine<N> io[FT_LANES];
            for (std::size_t l = 0; l < FT_LANES; ++l) io[l] = BlockLine<N>{rec + k + l, nl};
            voronoi_lanes<N, D, V, Z>(io, len, ls, lines + k, spacing, exact_scans(w.shape, w.sampled));
        }
    }
    for (; k < nl; ++k) {
        BlockLine<N> io{rec + k, nl};
        voronoi_line<N, D, V, Z>(io, len, envelope, lines[k], spacing);
    }
    for (std::size_t j = 0; j < len; ++j)
        for (int c = 0; c < N; ++c) {
            Index* dst = w.out + c * cells + base + j * p.stride;
            if (j + PREFETCH_AHEAD < len) prefetch_run(dst + PREFETCH_AHEAD * p.stride, nl, true);
            const std::int32_t* r = rec + (j * N + c) * nl;
            for (std::size_t k = 0; k < nl; ++k) dst[k] = static_cast<Index>(r[k]);
        }
}

// Items u0 to u0 + FT_LANES - 1 of a pass whose lines are runs of
// consecutive cells (one line per item), treated side by side.
template <int N, int D, FtVariant V, bool Z, class Index>
void ft_lane_items(const FtWork<Index>& w, std::size_t cells, const FtPass& p, Scratch<N>& s, std::size_t u0) {
    const std::size_t len = p.line_len;
    const LaneScratch<N> ls(s.lane_doubles, s.lane_ints, len);
    std::int64_t lines[FT_LANES][3];
    using IO = std::conditional_t<D == 0, FreeLine<N, Index>, OutLine<N, Index>>;
    IO io[FT_LANES];
    for (std::size_t l = 0; l < FT_LANES; ++l) {
        const std::size_t base = (u0 + l) * len;
        line_coordinates<N, D>(w.shape, u0 + l, 0, lines[l]);
        if constexpr (D == 0) io[l] = IO{w.free + base, w.out + base, cells, lines[l]};
        else io[l] = IO{w.out + base, cells};
    }
    voronoi_lanes<N, D, V, Z>(io, len, ls, lines, w.sampling.data(), exact_scans(w.shape, w.sampled));
}

template <int N, int D, FtVariant V, bool Z, class Index>
void ft_pass_as(const FtWork<Index>& w, std::size_t cells, const FtPass& p, ScratchSlots<N>& slots) {
    const bool lanes = p.stride == 1 && uses_lanes(p);
    parallel_for(0, p.items, p.min_len, [&](std::size_t lo, std::size_t hi) {
        ScratchLease<N> lease(slots);
        std::size_t u = lo;
        if (lanes)
            for (; u + FT_LANES <= hi; u += FT_LANES) ft_lane_items<N, D, V, Z>(w, cells, p, lease.get(), u);
        for (; u < hi; ++u) ft_item<N, D, V, Z>(w, cells, p, lease.get(), u);
    });
}

// Whether the off-line terms of the axes after D vanish (see LineMath):
// their spacings are finite, or there are none.
template <int N, int D, FtVariant V, class Index>
bool later_terms_vanish(const FtWork<Index>& w) {
    if constexpr (V != FtVariant::UNSAMPLED)
        for (int j = D + 1; j < N; ++j)
            if (!std::isfinite(w.sampling[j])) return false;
    return true;
}

template <int N, int D, FtVariant V, class Index>
void ft_pass(const FtWork<Index>& w, std::size_t cells, const FtPass& p, ScratchSlots<N>& slots) {
    if constexpr (D == N - 1 || V == FtVariant::UNSAMPLED) {
        ft_pass_as<N, D, V, true>(w, cells, p, slots);
    } else {
        if (later_terms_vanish<N, D, V>(w)) ft_pass_as<N, D, V, true>(w, cells, p, slots);
        else ft_pass_as<N, D, V, false>(w, cells, p, slots);
    }
}

template <int N, FtVariant V, class Index>
void first_pass(const FtWork<Index>& w, std::size_t cells, const FtPass& p, ScratchSlots<N>& slots,
                bool keeps_sites) {
    if (!keeps_sites) {
        ft_pass<N, 0, V>(w, cells, p, slots);
        return;
    }
    parallel_for(0, p.items, p.min_len, [&](std::size_t lo, std::size_t hi) {
        ScratchLease<N> lease(slots);
        for (std::size_t u = lo; u < hi; ++u)
            first_pass_item<N, V != FtVariant::UNSAMPLED>(w, cells, p, lease.get(), u);
    });
}

template <int N, FtVariant V, class Index>
void ft_passes(const FtWork<Index>& w, std::size_t cells) {
    const bool keeps_sites = first_pass_keeps_sites(w);
    FtPass plans[N];
    std::size_t pieces = 1;
    ScratchSizes sizes;
    for (int d = 0; d < N; ++d) {
        const FtPass& p = plans[d] = plan_pass(w.shape, d);
        pieces = std::max(pieces, max_pieces(p));
        const std::size_t block = p.block_lines * (p.line_len + LINE_PAD);
        if (d == 0 && keeps_sites) {
            sizes.records = std::max(sizes.records, block);
            sizes.flags = p.block_lines * p.line_len;
            sizes.sites = p.line_len;
            continue;
        }
        sizes.envelope = std::max(sizes.envelope, p.line_len);
        if (uses_lanes(p)) sizes.lanes = std::max(sizes.lanes, p.line_len);
        if (p.stride > 1) sizes.records = std::max(sizes.records, block * N);
    }
    // The second pass implies the first pass's components 1 to N - 1 when
    // it gathers its lines in blocks (see ft_item).
    if constexpr (N == 3)
        if (keeps_sites && plans[1].stride > 1) plans[0].implied_coords = plans[1].implied_coords = true;
    const std::size_t threads = static_cast<std::size_t>(std::max(1, pool_concurrency()));
    ScratchSlots<N> slots(std::min(pieces, threads), sizes);
    first_pass<N, V>(w, cells, plans[0], slots, keeps_sites);
    if constexpr (N > 1) ft_pass<N, 1, V>(w, cells, plans[1], slots);
    if constexpr (N > 2) ft_pass<N, 2, V>(w, cells, plans[2], slots);
}

template <int N, class Index>
void ft_by_variant(const FtWork<Index>& w, std::size_t cells) {
    if (!w.sampled) ft_passes<N, FtVariant::UNSAMPLED>(w, cells);
    else if (w.fused) ft_passes<N, FtVariant::SAMPLED_FUSED>(w, cells);
    else ft_passes<N, FtVariant::SAMPLED_PLAIN>(w, cells);
}

// ---------------------------------------------------------------------------
// Distances

// v - c in wrapping 32-bit arithmetic (values outside the grid may be far
// from the cell), as a double.
inline double wrapped_difference(std::int32_t v, std::uint32_t c) {
    std::uint32_t d = static_cast<std::uint32_t>(v) - c;
    return static_cast<double>(static_cast<std::int32_t>(d));
}

template <bool S>
inline double square_term(std::int32_t v, std::uint32_t c, double spacing) {
    double x = wrapped_difference(v, c);
    if constexpr (S) x = x * spacing;
    return x * x;
}

// Cells are computed a run at a time into a small buffer, so that the
// squares and sums vectorise and the square roots go two at a time (the
// compiler keeps std::sqrt scalar while it may set errno); the run then
// goes to `out`, with streaming stores when `out` is far larger than the
// caches: its lines are not read back here, and fetching them before the
// writes would cost a third of the memory traffic.
constexpr std::size_t DISTANCE_RUN = 256;
constexpr std::size_t STREAM_OUT_BYTES = std::size_t{64} << 20;

inline void square_roots(double* v, std::size_t n) {
    std::size_t k = 0;
#if defined(__SSE2__)
    for (; k + 2 <= n; k += 2) _mm_storeu_pd(v + k, _mm_sqrt_pd(_mm_loadu_pd(v + k)));
#endif
    for (; k < n; ++k) v[k] = std::sqrt(v[k]);
}

// float32 gets the float64 root rounded once.
template <class Real>
void store_run(const double* r, std::size_t n, Real* out, bool stream) {
    std::size_t k = 0;
#if defined(__SSE2__)
    if (stream) {
        constexpr std::size_t lanes = 16 / sizeof(Real);
        for (; k < n && reinterpret_cast<std::uintptr_t>(out + k) % 16 != 0; ++k) out[k] = static_cast<Real>(r[k]);
        for (; k + lanes <= n; k += lanes) {
            if constexpr (std::is_same_v<Real, double>) {
                _mm_stream_pd(out + k, _mm_loadu_pd(r + k));
            } else {
                __m128 lo = _mm_cvtpd_ps(_mm_loadu_pd(r + k));
                __m128 hi = _mm_cvtpd_ps(_mm_loadu_pd(r + k + 2));
                _mm_stream_ps(out + k, _mm_movelh_ps(lo, hi));
            }
        }
    }
#else
    (void)stream;
#endif
    for (; k < n; ++k) out[k] = static_cast<Real>(r[k]);
}

// Cells [lo, hi): the coordinates of lo by one set of divisions, then
// counted up a run of the last axis at a time. Sides are below 2^31, so
// coordinates fit 32 bits.
template <int N, bool S, class Index, class Real>
void distance_chunk(const DistanceWork<Index, Real>& w, std::size_t cells, std::size_t lo, std::size_t hi,
                    bool stream) {
    const Index* v0 = w.indices;
    const Index* v1 = w.indices + cells;
    const Index* v2 = w.indices + 2 * cells;
    const double s0 = w.sampling[0], s1 = w.sampling[1], s2 = w.sampling[2];
    const std::uint64_t n1 = N > 1 ? w.shape.sides[1] : 1, n2 = N > 2 ? w.shape.sides[2] : 1;
    const std::uint64_t last_side = N == 1 ? hi : N == 2 ? n1 : n2;
    std::uint32_t c0 = 0, c1 = 0;
    if constexpr (N == 2) {
        c0 = static_cast<std::uint32_t>(lo / n1);
    } else if constexpr (N == 3) {
        c0 = static_cast<std::uint32_t>(lo / (n1 * n2));
        c1 = static_cast<std::uint32_t>((lo / n2) % n1);
    }
    std::uint64_t along = N == 1 ? lo : lo % last_side;  // the coordinate on the last axis
    double buf[DISTANCE_RUN];
    std::size_t x = lo;
    while (x < hi) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({hi - x, last_side - along, DISTANCE_RUN}));
        const std::uint32_t a = static_cast<std::uint32_t>(along);
        if constexpr (N == 1) {
            for (std::size_t k = 0; k < n; ++k) buf[k] = square_term<S>(v0[x + k], a + k, s0);
        } else if constexpr (N == 2) {
            for (std::size_t k = 0; k < n; ++k)
                buf[k] = square_term<S>(v0[x + k], c0, s0) + square_term<S>(v1[x + k], a + k, s1);
        } else {
            for (std::size_t k = 0; k < n; ++k)
                buf[k] = (square_term<S>(v0[x + k], c0, s0) + square_term<S>(v1[x + k], c1, s1)) +
                         square_term<S>(v2[x + k], a + k, s2);
        }
        square_roots(buf, n);
        store_run(buf, n, w.out + x, stream);
        x += n;
        along += n;
        if (N > 1 && along == last_side) {
            along = 0;
            if constexpr (N == 2) {
                ++c0;
            } else if (++c1 == n1) {
                c1 = 0;
                ++c0;
            }
        }
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();  // streaming stores are weakly ordered
#endif
}

template <int N, bool S, class Index, class Real>
void distances_of(const DistanceWork<Index, Real>& w, std::size_t cells) {
    const bool stream = cells * sizeof(Real) >= STREAM_OUT_BYTES;
    parallel_chunks(cells, DISTANCE_CHUNK_CELLS, [&](std::size_t, std::size_t lo, std::size_t hi) {
        distance_chunk<N, S>(w, cells, lo, hi, stream);
    });
}

}  // namespace

template <class Index>
void feature_transform(const FtWork<Index>& w) {
    const std::size_t cells = w.shape.cells();
    if (cells == 0) return;
    switch (w.shape.ndim) {
    case 1:
        ft_by_variant<1>(w, cells);
        break;
    case 2:
        ft_by_variant<2>(w, cells);
        break;
    default:
        ft_by_variant<3>(w, cells);
        break;
    }
}

template void feature_transform<std::int32_t>(const FtWork<std::int32_t>&);
template void feature_transform<std::int16_t>(const FtWork<std::int16_t>&);

template <class Index, class Real>
void distances_from_features(const DistanceWork<Index, Real>& w) {
    const std::size_t cells = w.shape.cells();
    if (cells == 0) return;
    switch (w.shape.ndim) {
    case 1:
        w.sampled ? distances_of<1, true>(w, cells) : distances_of<1, false>(w, cells);
        break;
    case 2:
        w.sampled ? distances_of<2, true>(w, cells) : distances_of<2, false>(w, cells);
        break;
    default:
        w.sampled ? distances_of<3, true>(w, cells) : distances_of<3, false>(w, cells);
        break;
    }
}

template void distances_from_features<std::int32_t, double>(const DistanceWork<std::int32_t, double>&);
template void distances_from_features<std::int32_t, float>(const DistanceWork<std::int32_t, float>&);
template void distances_from_features<std::int16_t, double>(const DistanceWork<std::int16_t, double>&);
template void distances_from_features<std::int16_t, float>(const DistanceWork<std::int16_t, float>&);

}  // namespace qn
