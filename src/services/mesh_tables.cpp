#include "mesh_tables.hpp"

#include "parallel.hpp"
#include "sort.hpp"

#include <algorithm>
#include <atomic>

namespace qn {

namespace {

// Least piece lengths: per-corner steps, per-edge steps (and the face
// pairs), per-point steps.
constexpr std::size_t CORNER_PIECE = 16384;
constexpr std::size_t EDGE_PIECE = 4096;
constexpr std::size_t POINT_PIECE = 4096;
// Above this length a per-point list is sorted by std::sort, so a point on
// very many faces costs n log n, not n^2.
constexpr std::uint64_t LONG_LIST = 32;
constexpr std::uint64_t HUGE_LIST = 1u << 16;
// How many edges ahead the edge records fetch their faces.
constexpr std::size_t FACE_LOOKAHEAD = 16;
// The chunk of the parallel running sums.
constexpr std::size_t SUM_CHUNK = 16384;
// Edges per chunk of the face pairs with a marked face.
constexpr std::size_t PAIR_CHUNK = 16384;

// Each entry of `values` becomes the sum of it and all before it: chunk
// sums, their running sum on one thread, then each chunk from its start.
void running_sum(BulkVector<std::uint64_t>& values) {
    const std::size_t count = values.size();
    if (loops_alone() || count < 4 * POINT_PIECE) {
        for (std::size_t i = 1; i < count; ++i) values[i] += values[i - 1];
        return;
    }
    const std::vector<std::uint64_t> base = chunk_starts(count, SUM_CHUNK, [&](std::size_t lo, std::size_t hi) {
        std::uint64_t total = 0;
        for (std::size_t i = lo; i < hi; ++i) total += values[i];
        return total;
    });
    parallel_chunks(count, SUM_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint64_t total = base[c];
        for (std::size_t i = lo; i < hi; ++i) values[i] = total += values[i];
    });
}

// visit(p, begin, end) for each p of [lo, hi), values[begin, end) being
// those of the ascending `values` in [p * step, (p + 1) * step). It starts
// at a binary search and walks on, comparing with a bound that grows by
// `step` (a value below p * step has its upper part, value / step, below p:
// no division is needed).
template <class Visit>
void walk_runs(std::span<const std::uint64_t> values, std::uint64_t step, std::size_t lo, std::size_t hi,
               Visit&& visit) {
    std::uint64_t bound = step * lo;
    std::size_t at = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), bound) - values.begin());
    for (std::size_t p = lo; p < hi; ++p) {
        bound += step;
        std::size_t end = at;
        while (end < values.size() && values[end] < bound) ++end;
        visit(p, at, end);
        at = end;
    }
}

// first[p] for p <= n: the index of the first of the ascending `values`
// that is at least p * step (the size where none is).
template <class T>
void first_at_least(std::span<const std::uint64_t> values, std::uint64_t step, std::uint64_t n,
                    BulkVector<T>& first) {
    first.resize(n + 1);
    parallel_for(0, n + 1, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        walk_runs(values, step, lo, hi, [&](std::size_t p, std::size_t begin, std::size_t) {
            first[p] = static_cast<T>(begin);
        });
    });
}

// Per-point lists of 32-bit values from the (point << 32 | value) words of
// all entries, sorted: the lists are runs of the sorted words, each
// ascending, and the offsets are found in one pass over the points, each
// piece of points starting at a binary search. For entries far fewer than
// the points (a few faces of a large mesh), where the passes of counting,
// summing and sorting per point would cost more than the entries.
template <class Each>
void sorted_lists(std::size_t items, std::size_t piece, std::uint64_t n, Each each,
                  BulkVector<std::uint64_t>& offsets, BulkVector<std::uint32_t>& list) {
    std::vector<std::uint64_t> words = ordered_collect<std::uint64_t>(items, piece, [&](std::size_t i, auto&& put) {
        each(i, [&](std::uint32_t p, std::uint32_t value) { put((static_cast<std::uint64_t>(p) << 32) | value); });
    });
    parallel_sort(words.begin(), words.end(), std::less<std::uint64_t>());
    list.resize(words.size());
    parallel_for(0, words.size(), POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) list[i] = static_cast<std::uint32_t>(words[i]);
    });
    first_at_least<std::uint64_t>(words, std::uint64_t(1) << 32, n, offsets);
}

// Past this many points per entry, per-point lists of 32-bit values are
// built by sorting the entries.
constexpr std::uint64_t SPARSE_LISTS = 4;

// Sorts one per-point list, unless it is longer than HUGE_LIST (false then).
// Lists are mostly short (a point's valence): insertion sort, which also
// passes over a list that arrived in order at once; a long list (one point
// on many faces) is sorted in n log n.
template <class T>
bool sort_list(T* first, T* last) {
    const std::uint64_t length = static_cast<std::uint64_t>(last - first);
    if (length > HUGE_LIST) return false;
    if (length > LONG_LIST) {
        std::sort(first, last);
        return true;
    }
    for (T* i = first + (first != last); i < last; ++i) {
        const T v = *i;
        T* j = i;
        for (; j > first && *(j - 1) > v; --j) *j = *(j - 1);
        *j = v;
    }
    return true;
}

// Sorts the per-point lists [list + begin(p), list + end(p)) of the points
// p < n and hands each sorted one to finish(p, first, last): a list up to
// HUGE_LIST long on the thread of its piece of points, a longer one after
// them on the whole pool.
template <class T, class Begin, class End, class Finish>
void sort_lists(std::uint64_t n, T* list, Begin begin, End end, Finish finish) {
    const std::vector<std::uint64_t> huge =
        ordered_collect<std::uint64_t>(n, POINT_PIECE, [&](std::size_t p, auto&& put) {
            T* first = list + begin(p);
            T* last = list + end(p);
            if (sort_list(first, last)) finish(p, first, last);
            else put(p);
        });
    for (const std::uint64_t p : huge) {
        parallel_sort(list + begin(p), list + end(p), std::less<T>());
        finish(p, list + begin(p), list + end(p));
    }
}

// Points per block of the list building: a block's offsets and entries
// stay in a core's cache while its lists are laid out.
constexpr unsigned BLOCK_SHIFT = 10;
// Most pieces of items and most blocks of points of one list building: the
// per-piece, per-block counts stay small for any mesh.
constexpr std::size_t MOST_PIECES = 256;
constexpr std::size_t MOST_BLOCKS = 4096;
// Blocks per task of the passes that place each piece in each block.
constexpr std::size_t SUM_BLOCKS = 64;
// Feature pairs per piece of their lookups: each is a binary search over
// all keys.
constexpr std::size_t PAIR_PIECE = 256;
// Pieces of items per thread of the pool in a staging by blocks: enough to
// even out the threads' shares, few enough that the per-piece counts stay
// small.
constexpr std::size_t PIECES_PER_THREAD = 4;

// The blocks of points and the pieces of items of one staging by blocks.
struct BlockPlan {
    unsigned shift = BLOCK_SHIFT;  // points per block: 1 << shift
    std::size_t blocks = 0, piece = 0, pieces = 0;
};

// Blocks of at least 1 << BLOCK_SHIFT points, at most MOST_BLOCKS of them;
// pieces of at least `least_piece` items, a few per thread of the pool. The
// pieces only decide where entries are staged, never the lists made of them.
BlockPlan plan_blocks(std::size_t items, std::size_t least_piece, std::uint64_t n) {
    BlockPlan plan;
    while (((n + (std::uint64_t(1) << plan.shift) - 1) >> plan.shift) > MOST_BLOCKS) ++plan.shift;
    plan.blocks = static_cast<std::size_t>((n + (std::uint64_t(1) << plan.shift) - 1) >> plan.shift);
    const std::size_t threads = static_cast<std::size_t>(std::max(1, pool_concurrency()));
    const std::size_t wanted = std::min(MOST_PIECES, PIECES_PER_THREAD * threads);
    plan.piece = std::max({least_piece, std::size_t(1), (items + wanted - 1) / wanted});
    plan.pieces = items == 0 ? 0 : (items + plan.piece - 1) / plan.piece;
    return plan;
}

// How the entries of bucket_lists come: in no order; or, items visited in
// order, each list's entries ascending (no list is sorted then).
enum class Arrival { ANY, ASCENDING };

// The step sort_lists takes for each point once its list is in order:
// none.
struct NoFinish {
    template <class T>
    void operator()(std::uint64_t, T*, T*) const noexcept {}
};

// The lists of bucket_lists on a pool of more than one thread. The points fall
// in blocks of consecutive ids: each fixed piece of items counts its
// entries per block, then writes them to its own run of each block's
// stretch (no two threads share a counter or a cache line, and no atomics
// are needed). A block's stretch is where its lists end up: the entries
// are staged in `list` itself, their points beside them, and each block
// then lays out its lists from a copy of its stretch, in cache, and sorts
// them (unless `ascending`: the layout keeps the order of the pieces and
// of the items in each).
template <class Each>
void block_lists(std::size_t items, std::size_t piece, std::uint64_t n, Each each, BulkVector<std::uint64_t>& offsets,
                 BulkVector<std::uint32_t>& list, bool ascending) {
    const BlockPlan plan = plan_blocks(items, piece, n);
    const unsigned shift = plan.shift;
    const std::size_t blocks = plan.blocks, pieces = plan.pieces;
    piece = plan.piece;
    // at[c * blocks + b]: piece c's entries in block b, then where they go.
    BulkVector<std::uint64_t> at(pieces * blocks);
    parallel_chunks(items, piece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint64_t* count = at.data() + c * blocks;
        std::fill(count, count + blocks, 0);
        for (std::size_t i = lo; i < hi; ++i) each(i, [&](std::uint32_t p, std::uint32_t) { ++count[p >> shift]; });
    });
    // Block b's stretch holds the entries of piece 0 in it, then of piece
    // 1, and so on: the blocks' totals and then their pieces' places are
    // taken for runs of blocks in parallel, each pass reading the counts
    // row by row, and only the few block starts are summed on one thread.
    std::vector<std::uint64_t> block_start(blocks + 1, 0);
    parallel_for(0, blocks, SUM_BLOCKS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = 0; c < pieces; ++c)
            for (std::size_t b = lo; b < hi; ++b) block_start[b + 1] += at[c * blocks + b];
    });
    for (std::size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
    std::vector<std::uint64_t> place(block_start.begin(), block_start.end() - 1);
    parallel_for(0, blocks, SUM_BLOCKS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = 0; c < pieces; ++c)
            for (std::size_t b = lo; b < hi; ++b) {
                const std::uint64_t count = at[c * blocks + b];
                at[c * blocks + b] = place[b];
                place[b] += count;
            }
    });
    const std::uint64_t total = block_start[blocks];
    BulkVector<std::uint32_t> points(total);
    list.resize(total);
    parallel_chunks(items, piece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint64_t* cursor = at.data() + c * blocks;
        for (std::size_t i = lo; i < hi; ++i)
            each(i, [&](std::uint32_t p, std::uint32_t value) {
                const std::uint64_t to = cursor[p >> shift]++;
                points[to] = p;
                list[to] = value;
            });
    });
    offsets.resize(n + 1);
    offsets[n] = total;
    std::vector<std::uint8_t> has_huge(blocks, 0);
    parallel_for(0, blocks, 1, [&](std::size_t block_lo, std::size_t block_hi) {
        std::vector<std::uint64_t> cursor(std::size_t(1) << shift);
        std::vector<std::uint32_t> stretch;
        for (std::size_t b = block_lo; b < block_hi; ++b) {
            const std::uint64_t p0 = std::uint64_t(b) << shift;
            const std::uint64_t begin = block_start[b], end = block_start[b + 1];
            const std::size_t points_here = static_cast<std::size_t>(std::min<std::uint64_t>(n - p0, cursor.size()));
            std::fill(cursor.begin(), cursor.begin() + static_cast<std::ptrdiff_t>(points_here), 0);
            for (std::uint64_t i = begin; i < end; ++i) ++cursor[points[i] - p0];
            std::uint64_t run = begin;
            for (std::size_t q = 0; q < points_here; ++q) {
                offsets[p0 + q] = run;
                const std::uint64_t length = cursor[q];
                cursor[q] = run;
                run += length;
            }
            stretch.assign(list.begin() + static_cast<std::ptrdiff_t>(begin),
                           list.begin() + static_cast<std::ptrdiff_t>(end));
            for (std::uint64_t i = begin; i < end; ++i) list[cursor[points[i] - p0]++] = stretch[i - begin];
            if (ascending) continue;
            // A very long list is noted by its block, and sorted below on
            // the whole pool.
            for (std::size_t q = 0; q < points_here; ++q)
                if (!sort_list(list.data() + offsets[p0 + q], list.data() + cursor[q])) has_huge[b] = 1;
        }
    });
    for (std::size_t b = 0; b < blocks; ++b) {
        if (has_huge[b] == 0) continue;
        const std::uint64_t p_end = std::min<std::uint64_t>(n, std::uint64_t(b + 1) << shift);
        for (std::uint64_t p = std::uint64_t(b) << shift; p < p_end; ++p)
            if (offsets[p + 1] - offsets[p] > HUGE_LIST)
                parallel_sort(list.data() + offsets[p], list.data() + offsets[p + 1], std::less<std::uint32_t>());
    }
}

// Per-point lists of values on this thread: `each(i, visit)` calls
// visit(point, value) for every entry that item i adds; the counts and
// cursors are plain, and each list keeps the order its entries came in.
template <class T, class Each>
void counted_lists(std::size_t items, std::uint64_t n, Each each, BulkVector<std::uint64_t>& offsets,
                   BulkVector<T>& list) {
    offsets.assign(n + 1, 0);
    for (std::size_t i = 0; i < items; ++i) each(i, [&](std::uint32_t p, T) { ++offsets[p + 1]; });
    running_sum(offsets);
    list.resize(offsets[n]);
    // offsets[p] serves as p's cursor, ending at the start of p + 1; one
    // shift puts the starts back.
    for (std::size_t i = 0; i < items; ++i) each(i, [&](std::uint32_t p, T value) { list[offsets[p]++] = value; });
    for (std::uint64_t p = n; p > 0; --p) offsets[p] = offsets[p - 1];
    offsets[0] = 0;
}

// Per-point lists of 32-bit values: `each(i, visit)` calls visit(point,
// value) for every entry that item i adds; every list comes out ascending,
// so the lists never depend on the order the entries arrived in. On a pool
// of one thread the lists are counted; on more the items go to block_lists.
template <class Each>
void bucket_lists(std::size_t items, std::size_t piece, std::uint64_t n, Each each,
                  BulkVector<std::uint64_t>& offsets, BulkVector<std::uint32_t>& list, std::size_t entries_per_item,
                  Arrival arrival = Arrival::ANY) {
    if (n > SPARSE_LISTS * entries_per_item * items) {
        sorted_lists(items, piece, n, each, offsets, list);
        return;
    }
    if (!loops_alone() && items >= 2 * piece) {
        block_lists(items, piece, n, each, offsets, list, arrival == Arrival::ASCENDING);
        return;
    }
    counted_lists<std::uint32_t>(items, n, each, offsets, list);
    if (arrival == Arrival::ASCENDING) return;
    sort_lists(
        n, list.data(), [&](std::uint64_t p) { return offsets[p]; }, [&](std::uint64_t p) { return offsets[p + 1]; },
        NoFinish{});
}

// The pairs of faces that follow each other in an edge's half-edge list
// and that keep(lower, higher) holds, in edge order.
template <class Mark>
std::vector<FacePair> face_pairs(const EdgeTable& table, Mark keep) {
    const std::size_t edges = table.keys.size();
    // visit(pair) for the kept pairs of the edges [lo, hi), in order.
    auto pairs_of = [&](std::size_t lo, std::size_t hi, auto&& visit) {
        for (std::size_t e = lo; e < hi; ++e)
            for (std::uint32_t j = table.starts[e] + 1; j < table.starts[e + 1]; ++j) {
                const std::uint32_t lower = table.half_edges[j - 1] / 3;
                const std::uint32_t higher = table.half_edges[j] / 3;
                if (keep(lower, higher)) visit(face_pair(lower, higher));
            }
    };
    std::vector<FacePair> out;
    if (edges == 0) return out;
    if (loops_alone()) {
        // On one thread a single pass appends the pairs as they come.
        pairs_of(0, edges, [&](FacePair pair) { out.push_back(pair); });
        return out;
    }
    // Each fixed chunk of edges counts its pairs, then writes them from its
    // place among all: no list per chunk and no copy.
    const std::vector<std::uint64_t> at = chunk_starts(edges, PAIR_CHUNK, [&](std::size_t lo, std::size_t hi) {
        std::uint64_t count = 0;
        pairs_of(lo, hi, [&](FacePair) { ++count; });
        return count;
    });
    resize_advised(out, static_cast<std::size_t>(at.back()));
    parallel_chunks(edges, PAIR_CHUNK, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        FacePair* to = out.data() + at[c];
        pairs_of(lo, hi, [&](FacePair pair) { *to++ = pair; });
    });
    return out;
}

// Per point, the other end of every pair ends(i), i < count, at either end.
template <class Ends>
VertexNeighbours neighbour_lists(std::size_t count, std::uint64_t n, Ends ends) {
    VertexNeighbours vn;
    bucket_lists(
        count, EDGE_PIECE, n,
        [&](std::size_t i, auto&& visit) {
            const IdPair p = ends(i);
            visit(p[0], p[1]);
            visit(p[1], p[0]);
        },
        vn.offsets, vn.neighbours, 2);
    return vn;
}

// record(p[0], p[1]) for the ends p = ends(e) of every flagged edge e (of
// those below min(flags.size(), edges)) in edge order, then record(p[1],
// p[0]) for them in the same order.
template <class Ends, class Record>
void record_both_ways(std::size_t edges, std::span<const std::uint8_t> flags, Ends ends, Record record) {
    const std::size_t marked = std::min(flags.size(), edges);
    const std::vector<std::uint32_t> flagged =
        ordered_indices(marked, EDGE_PIECE, [&](std::size_t e) { return flags[e] != 0; });
    for (int way = 0; way < 2; ++way)
        for (const std::uint32_t e : flagged) {
            const IdPair p = ends(e);
            record(p[way], p[1 - way]);
        }
}

// The relaxation's feature neighbours from the ends (higher, lower) of
// each of `edges` edges.
template <class Ends>
FeatureNeighbours relaxation_neighbours(std::size_t edges, std::span<const std::uint8_t> flags, std::uint64_t n,
                                        Ends ends) {
    FeatureNeighbours fn;
    fn.first.assign(n, NO_POINT);
    fn.second.assign(n, NO_POINT);
    std::vector<std::uint8_t> count(n, 0);
    auto record = [&](std::uint32_t at, std::uint32_t value) {
        if (count[at] == 0) fn.first[at] = value;
        else if (count[at] == 1) fn.second[at] = value;
        if (count[at] < 255) ++count[at];
    };
    record_both_ways(edges, flags, ends, record);
    return fn;
}

// The point classes from the face count and ends of each of `edges` edges.
template <class FaceCount, class Ends>
std::vector<std::uint8_t> classes_of(std::size_t edges, std::span<const std::uint8_t> flags,
                                     std::span<const std::uint8_t> fixed, std::uint64_t n, FaceCount face_count,
                                     Ends ends) {
    // Feature edges and edges of more than two faces are few: found in one
    // parallel pass (as 2e + 1 for an edge of more than two faces, else 2e),
    // counted on one thread. The classes hold the feature edges at each
    // point (stopping at 3) until they become the classes.
    const std::size_t marked = std::min(flags.size(), edges);
    const std::vector<std::uint64_t> found =
        ordered_collect<std::uint64_t>(edges, EDGE_PIECE, [&](std::size_t e, auto&& put) {
            if (face_count(e) > 2) put(2 * static_cast<std::uint64_t>(e) + 1);
            else if (e < marked && flags[e] != 0) put(2 * static_cast<std::uint64_t>(e));
        });
    std::vector<std::uint8_t> classes(n, 0);
    for (const std::uint64_t x : found) {
        const std::size_t e = static_cast<std::size_t>(x >> 1);
        if (e >= marked || flags[e] == 0) continue;
        for (const std::uint32_t p : ends(e))
            if (classes[p] < 3) ++classes[p];
    }
    const std::size_t marks = std::min<std::size_t>(fixed.size(), n);
    parallel_for(0, n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) {
            const std::uint8_t count = classes[p];
            classes[p] = (p < marks && fixed[p] != 0) ? CORNER : count == 0 ? SMOOTH : count == 2 ? LINE : CORNER;
        }
    });
    for (const std::uint64_t x : found)
        if (x & 1) {
            const IdPair p = ends(static_cast<std::size_t>(x >> 1));
            classes[p[0]] = classes[p[1]] = CORNER;
        }
    return classes;
}

// The ends (lower, higher) of the edge of a key below n^2 (< 2^62) in a
// table of n points, without a division: a double reciprocal gives the
// lower end to within one, which one step corrects.
class KeyEnds {
public:
    explicit KeyEnds(std::uint64_t n) noexcept : n_(n), inverse_(1.0 / static_cast<double>(n)) {}
    IdPair operator()(std::uint64_t key) const noexcept {
        std::uint64_t lower = static_cast<std::uint64_t>(static_cast<double>(key) * inverse_);
        if (lower * n_ > key) --lower;
        else if (key - lower * n_ >= n_) ++lower;
        return {static_cast<std::uint32_t>(lower), static_cast<std::uint32_t>(key - lower * n_)};
    }

private:
    std::uint64_t n_;
    double inverse_;
};

// Flags the edge of each of `rows` pairs, ends(i) giving the ends of row
// i: the rows are looked up in parallel pieces, and as a flag only ever
// goes to 1, they may set theirs in any order.
template <class Ends>
void mark_pairs(const EdgeTable& table, std::size_t rows, Ends ends, std::vector<std::uint8_t>& flags) {
    const bool alone = loops_alone();
    parallel_for(0, rows, PAIR_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const IdPair p = ends(i);
            // An id beyond the mesh or a point twice names no edge; the key
            // would otherwise alias another edge's.
            if (p[0] == p[1] || p[0] >= table.n || p[1] >= table.n) continue;
            const auto e = find_edge(table, p[0], p[1]);
            if (!e) continue;
            if (alone) flags[*e] = 1;
            else std::atomic_ref<std::uint8_t>(flags[*e]).store(1, std::memory_order_relaxed);
        }
    });
}

std::vector<std::uint8_t> border_and_fold_flags(const EdgeTable& table) {
    std::vector<std::uint8_t> flags;
    resize_advised(flags, table.size());
    parallel_for(0, table.size(), EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
            const EdgeRecord& r = table.edges[e];
            flags[e] = (r.face_count == 2 && r.oriented == 1) ? 0 : 1;
        }
    });
    return flags;
}

// Where each run of equal keys in skey[0, corners) starts, and the corner
// count after the last run, into `starts` (whose memory stays): the runs
// counted per fixed chunk, then each chunk's starts written from its
// offset.
void run_starts(const BulkVector<std::uint64_t>& skey, std::size_t corners, BulkVector<std::uint32_t>& starts) {
    auto starts_run = [&](std::size_t i) { return i == 0 || i == corners || skey[i] != skey[i - 1]; };
    const std::vector<std::uint64_t> at = chunk_starts(corners + 1, CORNER_PIECE, [&](std::size_t lo, std::size_t hi) {
        std::uint64_t count = 0;
        for (std::size_t i = lo; i < hi; ++i) count += starts_run(i) ? 1 : 0;
        return count;
    });
    starts.resize(at.back());
    parallel_chunks(corners + 1, CORNER_PIECE, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint64_t out = at[c];
        for (std::size_t i = lo; i < hi; ++i)
            if (starts_run(i)) starts[out++] = static_cast<std::uint32_t>(i);
    });
}


// The records of the table's edges from their half-edges.
void edge_records(std::span<const Face> faces, EdgeTable& table) {
    const std::size_t edges = table.keys.size();
    table.edges.resize(edges);
    parallel_for(0, edges, EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
            const std::uint32_t start = table.starts[e];
            // The faces are read in no order: the ones of an edge a little
            // ahead are fetched meanwhile.
            if (e + FACE_LOOKAHEAD < edges) {
                const std::uint32_t ahead = table.starts[e + FACE_LOOKAHEAD];
                __builtin_prefetch(&faces[table.half_edges[ahead] / 3]);
                __builtin_prefetch(&faces[table.half_edges[table.starts[e + FACE_LOOKAHEAD + 1] - 1] / 3]);
            }
            table.edges[e] = edge_record(faces, {table.half_edges.data() + start, table.starts[e + 1] - start});
        }
    });
}

// Stages one 32-bit word per entry by the block of its point: each(i,
// visit) calls visit(point, word) for the entries of item i. Each piece of
// items counts its entries per block; base(totals) turns the blocks' totals
// into where each block's stretch begins in `dest` (the blocks' stretches
// apart); then each piece writes its words to its own run of each stretch,
// in item order, the pieces in order (no two threads share a counter and
// no atomics are needed). Returns the blocks' totals.
template <class Each, class Base>
std::vector<std::uint64_t> stage_by_block(const BlockPlan& plan, std::size_t items, Each each, Base base,
                                          std::uint32_t* dest) {
    const std::size_t blocks = plan.blocks, pieces = plan.pieces;
    const unsigned shift = plan.shift;
    BulkVector<std::uint32_t> at(pieces * blocks);
    parallel_chunks(items, plan.piece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint32_t* count = at.data() + c * blocks;
        std::fill(count, count + blocks, 0u);
        for (std::size_t i = lo; i < hi; ++i) each(i, [&](std::uint32_t p, std::uint32_t) { ++count[p >> shift]; });
    });
    std::vector<std::uint64_t> totals(blocks, 0);
    for (std::size_t c = 0; c < pieces; ++c) {
        const std::uint32_t* count = at.data() + c * blocks;
        for (std::size_t b = 0; b < blocks; ++b) totals[b] += count[b];
    }
    std::vector<std::uint64_t> place = base(totals);
    // Runs stay 32-bit: the cursors count from the block's start.
    std::vector<std::uint64_t> start(place);
    for (std::size_t c = 0; c < pieces; ++c) {
        std::uint32_t* count = at.data() + c * blocks;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint32_t here = count[b];
            count[b] = static_cast<std::uint32_t>(place[b] - start[b]);
            place[b] += here;
        }
    }
    parallel_chunks(items, plan.piece, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint32_t* cursor = at.data() + c * blocks;
        for (std::size_t i = lo; i < hi; ++i)
            each(i, [&](std::uint32_t p, std::uint32_t word) {
                const std::size_t b = p >> shift;
                dest[start[b] + cursor[b]++] = word;
            });
    });
    return totals;
}

// The starts of consecutive stretches of the given lengths, and the total
// after the last.
std::vector<std::uint64_t> stretch_starts(const std::vector<std::uint64_t>& lengths) {
    std::vector<std::uint64_t> at(lengths.size() + 1, 0);
    for (std::size_t b = 0; b < lengths.size(); ++b) at[b + 1] = at[b] + lengths[b];
    return at;
}

// The ends (lower, higher) of the half-edge of corner c.
inline IdPair corner_ends(std::span<const Face> faces, std::uint32_t c) noexcept {
    const Face& f = faces[c / 3];
    const std::uint32_t k = c % 3;
    const std::uint32_t v = f[k], w = f[k == 2 ? 0 : k + 1];
    return {v < w ? v : w, v < w ? w : v};
}

// The scratch of one thread's blocks.
struct BlockScratch {
    std::vector<std::uint64_t> words, sorted;
    std::vector<std::uint32_t> local, start, cursor;
};

// Block b's half-edges, staged as corner ids in half_edges[begin, end) in
// any order, put in key order, ties by corner id: the entries (higher end
// << 32 | corner id) are laid out by lower end in cache and each short list
// sorted there. Returns the block's edges, or none when a list is longer
// than HUGE_LIST and `whole_pool` is false (nothing is written then); with
// `whole_pool` such a list is sorted on the whole pool.
std::optional<std::uint64_t> order_block_half_edges(std::span<const Face> faces, std::uint32_t* half_edges,
                                                    std::uint64_t p0, std::size_t points_here, std::uint64_t begin,
                                                    std::uint64_t end, bool whole_pool, BlockScratch& s) {
    const std::size_t size = static_cast<std::size_t>(end - begin);
    s.words.resize(size);
    s.sorted.resize(size);
    s.local.resize(size);
    s.start.assign(points_here + 1, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t c = half_edges[begin + i];
        // The faces are read in no order: the ones a little ahead are
        // fetched meanwhile.
        if (i + FACE_LOOKAHEAD < size) __builtin_prefetch(&faces[half_edges[begin + i + FACE_LOOKAHEAD] / 3]);
        const IdPair e = corner_ends(faces, c);
        const auto q = static_cast<std::uint32_t>(e[0] - p0);
        s.local[i] = q;
        s.words[i] = (static_cast<std::uint64_t>(e[1]) << 32) | c;
        ++s.start[q + 1];
    }
    for (std::size_t q = 0; q < points_here; ++q) {
        if (!whole_pool && s.start[q + 1] > HUGE_LIST) return std::nullopt;
        s.start[q + 1] += s.start[q];
    }
    s.cursor.assign(s.start.begin(), s.start.end() - 1);
    for (std::size_t i = 0; i < size; ++i) s.sorted[s.cursor[s.local[i]]++] = s.words[i];
    std::uint64_t edges = 0;
    for (std::size_t q = 0; q < points_here; ++q) {
        std::uint64_t* first = s.sorted.data() + s.start[q];
        std::uint64_t* last = s.sorted.data() + s.start[q + 1];
        if (!sort_list(first, last)) parallel_sort(first, last, std::less<std::uint64_t>());
        std::uint64_t higher = ~std::uint64_t(0);
        for (const std::uint64_t* i = first; i < last; ++i) {
            edges += (*i >> 32) != higher ? 1 : 0;
            higher = *i >> 32;
        }
    }
    for (std::size_t i = 0; i < size; ++i) half_edges[begin + i] = static_cast<std::uint32_t>(s.sorted[i]);
    return edges;
}

// Whether a table of `corners` half-edges and n points is built by blocks
// of points: on a pool of more than one thread, for enough faces to share
// out, and unless there are far more points than half-edges (a few faces
// of a large mesh), where per-point lists would cost more than sorting the
// keys. On one thread the lists of all points at once read the faces once,
// in order, where the blocks read them twice, in no order.
inline bool by_blocks(std::size_t corners, std::uint64_t n) {
    return corners >= 6 * (CORNER_PIECE / 3) && n <= 2 * corners && !loops_alone();
}

// The half-edges, starts and keys of a table of n <= 2 * corners points,
// and its records when `records`: the half-edges are staged by the block
// of their lower ends, as corner ids, where their block's half-edges end
// up; each block puts its own in order in cache (one with a list longer
// than HUGE_LIST after the others, on the whole pool) and counts its
// edges; then each block writes its edges' starts, keys and records from
// its place among all edges.
void edge_table_by_blocks(std::span<const Face> faces, std::uint64_t n, EdgeTable& table, bool records) {
    const std::size_t corners = 3 * faces.size();
    const BlockPlan plan = plan_blocks(faces.size(), CORNER_PIECE / 3, n);
    table.half_edges.resize(corners);
    std::uint32_t* half_edges = table.half_edges.data();
    const std::vector<std::uint64_t> lengths = stage_by_block(
        plan, faces.size(),
        [&](std::size_t f, auto&& visit) {
            const Face& row = faces[f];
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t v = row[k], w = row[k == 2 ? 0 : k + 1];
                visit(v < w ? v : w, 3 * static_cast<std::uint32_t>(f) + k);
            }
        },
        [](const std::vector<std::uint64_t>& totals) {
            std::vector<std::uint64_t> at = stretch_starts(totals);
            at.pop_back();
            return at;
        },
        half_edges);
    const std::vector<std::uint64_t> block_start = stretch_starts(lengths);
    const std::size_t blocks = plan.blocks;
    auto points_in = [&](std::size_t b) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(n - (std::uint64_t(b) << plan.shift),
                                                                 std::uint64_t(1) << plan.shift));
    };
    std::vector<std::uint64_t> block_edges(blocks, 0);
    std::vector<std::uint8_t> has_huge(blocks, 0);
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        BlockScratch scratch;
        for (std::size_t b = lo; b < hi; ++b) {
            const auto edges = order_block_half_edges(faces, half_edges, std::uint64_t(b) << plan.shift, points_in(b),
                                                      block_start[b], block_start[b + 1], false, scratch);
            if (edges) block_edges[b] = *edges;
            else has_huge[b] = 1;
        }
    });
    for (std::size_t b = 0; b < blocks; ++b)
        if (has_huge[b] != 0) {
            BlockScratch scratch;
            block_edges[b] = *order_block_half_edges(faces, half_edges, std::uint64_t(b) << plan.shift, points_in(b),
                                                     block_start[b], block_start[b + 1], true, scratch);
        }
    const std::vector<std::uint64_t> edge_start = stretch_starts(block_edges);
    const std::size_t edges = static_cast<std::size_t>(edge_start[blocks]);
    table.starts.resize(edges + 1);
    table.keys.resize(edges);
    if (records) table.edges.resize(edges);
    else table.edges.clear();
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
            std::uint64_t e = edge_start[b];
            const std::uint64_t end = block_start[b + 1];
            std::uint64_t key = ~std::uint64_t(0), run = block_start[b];
            auto close = [&](std::uint64_t at) {
                if (records)
                    table.edges[e - 1] = edge_record(faces, {half_edges + run, static_cast<std::size_t>(at - run)});
            };
            for (std::uint64_t i = block_start[b]; i < end; ++i) {
                if (i + FACE_LOOKAHEAD < end) __builtin_prefetch(&faces[half_edges[i + FACE_LOOKAHEAD] / 3]);
                const IdPair ends = corner_ends(faces, half_edges[i]);
                const std::uint64_t here = n * ends[0] + ends[1];
                if (here == key) continue;
                if (e > edge_start[b]) close(i);
                key = here;
                run = i;
                table.starts[e] = static_cast<std::uint32_t>(i);
                table.keys[e] = key;
                ++e;
            }
            if (e > edge_start[b]) close(end);
        }
    });
    table.starts[edges] = static_cast<std::uint32_t>(corners);
}

// The neighbour lists of a table's n points by blocks of points, on a
// pool of more than one thread. A point's list is its lower neighbours,
// then its higher ones: the higher are the edges keyed from it, in key
// order; the lower are staged as edge ids by the block of their higher
// ends, where the block's lists end up, pieces of edges in order, each in
// edge order, so each point's lower neighbours come ascending. Each block
// then lays out its lists from a copy of its stretch, in cache.
void neighbours_by_blocks(const EdgeTable& table, std::uint64_t n, VertexNeighbours& vn) {
    const std::span<const std::uint64_t> keys(table.keys.data(), table.keys.size());
    const std::size_t edges = keys.size();
    const KeyEnds ends(n);
    const BlockPlan plan = plan_blocks(edges, EDGE_PIECE, n);
    const std::size_t blocks = plan.blocks;
    // The edges keyed from block b's points are keys[keyed[b], keyed[b + 1]).
    std::vector<std::uint64_t> keyed(blocks + 1, edges);
    parallel_for(0, blocks, SUM_BLOCKS, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b)
            keyed[b] = static_cast<std::uint64_t>(
                std::lower_bound(keys.begin(), keys.end(), n * (std::uint64_t(b) << plan.shift)) - keys.begin());
    });
    vn.neighbours.resize(2 * edges);
    vn.offsets.resize(n + 1);
    vn.offsets[n] = 2 * edges;
    std::uint32_t* list = vn.neighbours.data();
    std::vector<std::uint64_t> stretch;
    const std::vector<std::uint64_t> lower = stage_by_block(
        plan, edges,
        [&](std::size_t e, auto&& visit) { visit(ends(keys[e])[1], static_cast<std::uint32_t>(e)); },
        [&](const std::vector<std::uint64_t>& totals) {
            std::vector<std::uint64_t> at(blocks + 1, 0);
            for (std::size_t b = 0; b < blocks; ++b) at[b + 1] = at[b] + totals[b] + (keyed[b + 1] - keyed[b]);
            stretch = at;
            at.pop_back();
            return at;
        },
        list);
    parallel_for(0, blocks, 1, [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint32_t> staged, local;
        std::vector<std::uint64_t> cursor, higher;
        for (std::size_t b = lo; b < hi; ++b) {
            const std::uint64_t p0 = std::uint64_t(b) << plan.shift;
            const auto points_here =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - p0, std::uint64_t(1) << plan.shift));
            const std::uint64_t begin = stretch[b];
            const auto size = static_cast<std::size_t>(lower[b]);
            staged.assign(list + begin, list + begin + size);
            local.resize(size);
            cursor.assign(points_here, 0);
            for (std::size_t i = 0; i < size; ++i) {
                const IdPair pq = ends(keys[staged[i]]);
                const auto q = static_cast<std::uint32_t>(pq[1] - p0);
                local[i] = q;
                staged[i] = pq[0];
                ++cursor[q];
            }
            // higher[q]: where the edges keyed from p0 + q begin.
            higher.resize(points_here + 1);
            higher[points_here] = keyed[b + 1];
            std::uint64_t e = keyed[b];
            for (std::size_t q = 0; q < points_here; ++q) {
                higher[q] = e;
                const std::uint64_t bound = n * (p0 + q + 1);
                while (e < keyed[b + 1] && keys[e] < bound) ++e;
            }
            std::uint64_t run = begin;
            for (std::size_t q = 0; q < points_here; ++q) {
                vn.offsets[p0 + q] = run;
                const std::uint64_t lows = cursor[q];
                cursor[q] = run - begin;
                run += lows;
                const std::uint64_t base = n * (p0 + q);
                for (std::uint64_t k = higher[q]; k < higher[q + 1]; ++k)
                    list[run++] = static_cast<std::uint32_t>(keys[k] - base);
            }
            for (std::size_t i = 0; i < size; ++i) list[begin + cursor[local[i]]++] = staged[i];
        }
    });
}

}  // namespace

void build_edge_table(std::span<const Face> faces, std::uint64_t n, EdgeTable& table, EdgeTableBuffers& buffers,
                      bool records) {
    table.n = n;
    const std::size_t corners = 3 * faces.size();
    if (corners == 0) {
        table.half_edges.clear();
        table.starts.assign(1, 0);
        table.keys.clear();
        table.edges.clear();
        return;
    }
    if (by_blocks(corners, n)) {
        edge_table_by_blocks(faces, n, table, records);
        return;
    }
    if (n > 2 * corners) {
        // Far more points than half-edges (a few faces of a large mesh):
        // per-point lists would cost more than sorting the keys.
        BulkVector<std::int64_t> key(corners);
        parallel_for(0, corners, CORNER_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t c = lo; c < hi; ++c) {
                const Face& f = faces[c / 3];
                const std::size_t k = c % 3;
                key[c] = static_cast<std::int64_t>(edge_key(n, f[k], f[(k + 1) % 3]));
            }
        });
        const BulkVector<std::int64_t> order = argsort_i64(key);
        BulkVector<std::uint64_t>& skey = buffers.ends;
        table.half_edges.resize(corners);
        skey.resize(corners);
        parallel_for(0, corners, CORNER_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                table.half_edges[i] = static_cast<std::uint32_t>(order[i]);
                skey[i] = static_cast<std::uint64_t>(key[static_cast<std::size_t>(order[i])]);
            }
        });
        run_starts(skey, corners, table.starts);
        const std::size_t edges = table.starts.size() - 1;
        table.keys.resize(edges);
        parallel_for(0, edges, EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t e = lo; e < hi; ++e) table.keys[e] = skey[table.starts[e]];
        });
    } else {
        // On one thread, or for too few faces to share out. Keys ascend
        // with (lower end, higher end): the half-edges go to their lower
        // ends, and each end's short list, held as (higher end << 32 |
        // corner id), sorts them by higher end, ties by corner id. Once a
        // point's list is in order its corner ids are the half-edges there,
        // and its runs of one higher end (its edges) are counted.
        BulkVector<std::uint64_t>& offsets = buffers.offsets;
        BulkVector<std::uint64_t>& ends = buffers.ends;
        BulkVector<std::uint32_t>& runs = buffers.runs;
        runs.resize(n);
        table.half_edges.resize(corners);
        counted_lists<std::uint64_t>(
            faces.size(), n,
            [&](std::size_t f, auto&& visit) {
                const Face& row = faces[f];
                for (std::uint32_t k = 0; k < 3; ++k) {
                    const std::uint32_t v = row[k], w = row[(k + 1) % 3];
                    const std::uint32_t lo = v < w ? v : w, hi = v < w ? w : v;
                    visit(lo, (static_cast<std::uint64_t>(hi) << 32) | (3 * static_cast<std::uint32_t>(f) + k));
                }
            },
            offsets, ends);
        sort_lists(
            n, ends.data(), [&](std::uint64_t p) { return offsets[p]; }, [&](std::uint64_t p) { return offsets[p + 1]; },
            [&](std::uint64_t p, std::uint64_t* first, std::uint64_t* last) {
                std::uint32_t* out = table.half_edges.data() + (first - ends.data());
                std::uint32_t count = 0;
                std::uint64_t higher = ~std::uint64_t(0);
                for (std::uint64_t* i = first; i < last; ++i, ++out) {
                    *out = static_cast<std::uint32_t>(*i);
                    count += (*i >> 32) != higher ? 1 : 0;
                    higher = *i >> 32;
                }
                runs[p] = count;
            });
        // Each fixed chunk of points writes the starts and keys of its edges
        // from its place among all edges.
        const std::vector<std::uint64_t> at = chunk_starts(n, POINT_PIECE, [&](std::size_t lo, std::size_t hi) {
            std::uint64_t total = 0;
            for (std::size_t p = lo; p < hi; ++p) total += runs[p];
            return total;
        });
        const std::size_t edges = static_cast<std::size_t>(at.back());
        table.starts.resize(edges + 1);
        table.keys.resize(edges);
        parallel_chunks(n, POINT_PIECE, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            std::uint64_t e = at[c];
            for (std::size_t p = lo; p < hi; ++p) {
                std::uint64_t higher = ~std::uint64_t(0);
                for (std::uint64_t i = offsets[p]; i < offsets[p + 1]; ++i) {
                    if ((ends[i] >> 32) == higher) continue;
                    higher = ends[i] >> 32;
                    table.starts[e] = static_cast<std::uint32_t>(i);
                    table.keys[e] = n * p + higher;
                    ++e;
                }
            }
        });
        table.starts[edges] = static_cast<std::uint32_t>(corners);
    }
    if (records) edge_records(faces, table);
    else table.edges.clear();
}

void corner_edges(const EdgeTable& table, BulkVector<std::uint32_t>& edge_of) {
    edge_of.resize(table.half_edges.size());
    parallel_for(0, table.keys.size(), EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e)
            for (std::uint32_t i = table.starts[e]; i < table.starts[e + 1]; ++i)
                edge_of[table.half_edges[i]] = static_cast<std::uint32_t>(e);
    });
}

EdgeTable build_edge_table(std::span<const Face> faces, std::uint64_t n) {
    EdgeTable table;
    if (by_blocks(3 * faces.size(), n)) {
        table.n = n;
        edge_table_by_blocks(faces, n, table, true);
        return table;
    }
    {
        // The working buffers, as large as the records, are gone before
        // the records are made.
        EdgeTableBuffers buffers;
        build_edge_table(faces, n, table, buffers, false);
    }
    edge_records(faces, table);
    return table;
}

std::optional<std::size_t> find_edge(const EdgeTable& table, std::uint32_t v, std::uint32_t w) noexcept {
    const std::uint64_t key = edge_key(table.n, v, w);
    std::size_t size = table.keys.size();
    if (size == 0) return std::nullopt;
    std::size_t lo = 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        if (table.keys[lo + half] <= key) lo += half;
        size -= half;
    }
    if (table.keys[lo] == key) return lo;
    return std::nullopt;
}

void edges_by_point(const EdgeTable& table, EdgesByPoint& by_point) {
    // The keys of the edges whose lower end is below p are those below n p.
    first_at_least<std::uint32_t>(table.keys, table.n, table.n, by_point.first);
}

EdgesByPoint edges_by_point(const EdgeTable& table) {
    EdgesByPoint by_point;
    edges_by_point(table, by_point);
    return by_point;
}

std::optional<std::size_t> find_edge(const EdgeTable& table, const EdgesByPoint& by_point, std::uint32_t v,
                                     std::uint32_t w) noexcept {
    const std::uint32_t lo = v < w ? v : w;
    const std::uint64_t key = edge_key(table.n, v, w);
    const auto begin = table.keys.begin() + by_point.first[lo];
    const auto end = table.keys.begin() + by_point.first[lo + 1];
    const auto at = std::lower_bound(begin, end, key);
    if (at != end && *at == key) return static_cast<std::size_t>(at - table.keys.begin());
    return std::nullopt;
}

std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const IdPair> pairs) {
    std::vector<std::uint8_t> flags = border_and_fold_flags(table);
    mark_pairs(table, pairs.size(), [&](std::size_t i) { return pairs[i]; }, flags);
    return flags;
}

std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const Face> faces,
                                             std::span<const IdPair> pairs) {
    const std::size_t edges = table.keys.size();
    std::vector<std::uint8_t> flags;
    resize_advised(flags, edges);
    parallel_for(0, edges, EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
            const std::uint32_t first = table.starts[e];
            if (table.starts[e + 1] - first != 2) {
                flags[e] = 1;
                continue;
            }
            // Two half-edges on one edge run opposite ways when the second
            // starts where the first ends.
            const std::uint32_t c0 = table.half_edges[first], c1 = table.half_edges[first + 1];
            flags[e] = faces[c1 / 3][c1 % 3] == faces[c0 / 3][(c0 % 3 + 1) % 3] ? 0 : 1;
        }
    });
    mark_pairs(table, pairs.size(), [&](std::size_t i) { return pairs[i]; }, flags);
    return flags;
}

std::vector<std::uint8_t> mark_feature_edges(const EdgeTable& table, std::span<const std::uint64_t> packed) {
    std::vector<std::uint8_t> flags = border_and_fold_flags(table);
    mark_pairs(
        table, packed.size(),
        [&](std::size_t i) {
            return IdPair{static_cast<std::uint32_t>(packed[i] & 0xFFFFFFFFu), static_cast<std::uint32_t>(packed[i] >> 32)};
        },
        flags);
    return flags;
}

std::vector<std::uint8_t> classify_points(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                          std::span<const std::uint8_t> fixed, std::uint64_t n) {
    return classes_of(
        table.size(), flags, fixed, n, [&](std::size_t e) { return table.edges[e].face_count; },
        [&](std::size_t e) { return IdPair{table.edges[e].a, table.edges[e].b}; });
}

std::vector<std::uint8_t> classify_points_by_keys(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                  std::span<const std::uint8_t> fixed, std::uint64_t n) {
    return classes_of(
        table.keys.size(), flags, fixed, n, [&](std::size_t e) { return table.starts[e + 1] - table.starts[e]; },
        [ends = KeyEnds(table.n), &table](std::size_t e) { return ends(table.keys[e]); });
}

FeatureNeighbours collapse_feature_neighbours(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                              std::uint64_t n) {
    FeatureNeighbours fn;
    fn.first.assign(n, NO_POINT);
    fn.second.assign(n, NO_POINT);
    fn.count.assign(n, 0);
    auto record = [&](std::uint32_t at, std::uint32_t value) {
        if (fn.count[at] == 0) fn.first[at] = value;
        else if (fn.count[at] == 1) fn.second[at] = value;
        ++fn.count[at];
    };
    record_both_ways(table.size(), flags, [&](std::size_t e) { return IdPair{table.edges[e].a, table.edges[e].b}; },
                     record);
    return fn;
}

FeatureNeighbours relaxation_feature_neighbours(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                std::uint64_t n) {
    return relaxation_neighbours(table.size(), flags, n, [&](std::size_t e) {
        const EdgeRecord& r = table.edges[e];
        return IdPair{std::max(r.a, r.b), std::min(r.a, r.b)};
    });
}

FeatureNeighbours relaxation_feature_neighbours_by_keys(const EdgeTable& table, std::span<const std::uint8_t> flags,
                                                        std::uint64_t n) {
    const KeyEnds ends(table.n);
    return relaxation_neighbours(table.keys.size(), flags, n, [&](std::size_t e) {
        const IdPair p = ends(table.keys[e]);
        return IdPair{p[1], p[0]};
    });
}

VertexNeighbours vertex_neighbours(const EdgeTable& table, std::uint64_t n) {
    if ((table.size() != table.keys.size() && !table.edges.empty()) || n != table.n)
        return neighbour_lists(table.size(), n, [&](std::size_t e) {
            return IdPair{table.edges[e].a, table.edges[e].b};
        });
    // The list of p is its lower neighbours, then its higher ones: the
    // higher are the edges keyed from p, in key order; the lower come in
    // ascending order when the points hand themselves to their higher
    // neighbours in point order. On one thread that order is kept and no
    // list is sorted; on more the lists go by blocks of points.
    VertexNeighbours vn;
    BulkVector<std::uint64_t>& offsets = vn.offsets;
    BulkVector<std::uint32_t>& list = vn.neighbours;
    const std::span<const std::uint64_t> keys(table.keys.data(), table.keys.size());
    // visit(p, begin, end) for the points of [lo, hi), the edges keyed from
    // p being keys[begin, end).
    auto points_edges = [&](std::size_t lo, std::size_t hi, auto&& visit) { walk_runs(keys, n, lo, hi, visit); };
    offsets.resize(n + 1);
    if (loops_alone() || keys.size() < 2 * EDGE_PIECE) {
        std::fill(offsets.begin(), offsets.end(), 0);
        points_edges(0, n, [&](std::size_t p, std::size_t begin, std::size_t end) {
            offsets[p + 1] += end - begin;
            for (std::size_t e = begin; e < end; ++e) ++offsets[keys[e] - n * p + 1];
        });
        running_sum(offsets);
        list.resize(offsets[n]);
        // offsets[p] serves as p's cursor, at the start of its higher part
        // once the points below are through and at the start of p + 1
        // after; one shift puts the starts back.
        points_edges(0, n, [&](std::size_t p, std::size_t begin, std::size_t end) {
            for (std::size_t e = begin; e < end; ++e) {
                const std::uint64_t q = keys[e] - n * p;
                list[offsets[p]++] = static_cast<std::uint32_t>(q);
                list[offsets[q]++] = static_cast<std::uint32_t>(p);
            }
        });
        for (std::uint64_t p = n; p > 0; --p) offsets[p] = offsets[p - 1];
        offsets[0] = 0;
        return vn;
    }
    neighbours_by_blocks(table, n, vn);
    return vn;
}

VertexNeighbours vertex_neighbours(std::span<const IdPair> rows, std::uint64_t n) {
    return neighbour_lists(rows.size(), n, [&](std::size_t i) { return rows[i]; });
}

VertexFaces vertex_faces(std::span<const Face> faces, std::uint64_t n) {
    VertexFaces vf;
    bucket_lists(
        faces.size(), EDGE_PIECE, n,
        [&](std::size_t f, auto&& visit) {
            for (int k = 0; k < 3; ++k) visit(faces[f][k], static_cast<std::uint32_t>(f));
        },
        vf.offsets, vf.face_ids, 3, Arrival::ASCENDING);
    return vf;
}

std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table) {
    // Edge e with its half-edges from starts[e] gives its pairs from
    // starts[e] - e on: each edge gives one pair fewer than its half-edges.
    const std::size_t edges = table.keys.size();
    std::vector<FacePair> pairs;
    if (edges == 0) return pairs;
    resize_advised(pairs, table.starts[edges] - edges);
    parallel_for(0, edges, EDGE_PIECE, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e)
            for (std::uint32_t j = table.starts[e] + 1; j < table.starts[e + 1]; ++j)
                pairs[j - e - 1] = face_pair(table.half_edges[j - 1] / 3, table.half_edges[j] / 3);
    });
    return pairs;
}

std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table, std::span<const std::uint32_t> marks) {
    constexpr std::uint32_t unmarked = 0xFFFFFFFFu;
    return face_pairs(table, [&](std::uint32_t lower, std::uint32_t higher) {
        return marks[lower] != unmarked || marks[higher] != unmarked;
    });
}

std::vector<FacePair> adjacent_face_pairs(const EdgeTable& table, std::span<const std::int32_t> marks) {
    return face_pairs(table, [&](std::uint32_t lower, std::uint32_t higher) {
        return marks[lower] != -1 || marks[higher] != -1;
    });
}

}  // namespace qn
