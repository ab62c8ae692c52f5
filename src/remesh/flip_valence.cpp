#include "flip_valence.hpp"

#include "buffers.hpp"
#include "carried_edges.hpp"
#include "hash_tables.hpp"
#include "parallel.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <utility>

namespace qn::flip_parts {

namespace {

// Valences below this keep every valence score an exact even integer in
// float64, so that priorities order as (score, edge key) whatever the
// candidate count: the added part of a priority, below 1e-6, never reaches
// the next score.
constexpr std::int64_t EXACT_VALENCE = std::int64_t(1) << 20;

// A round keeping more flips than one per this many faces (and more than
// REBUILD_LEAST) builds the state of the next round anew instead of
// updating it: an update costs per kept flip about what a build, which
// scores the edges in place and keeps neighbourhoods for its candidates
// only, costs per two or three hundred faces, on one thread and on many.
constexpr std::size_t REBUILD_SHARE = 250;
constexpr std::size_t REBUILD_LEAST = 1024;
// The per-edge arrays keep room for one made edge per this many edges of
// the build before they grow.
constexpr std::size_t EXTRA_ROOM = 4;
// Least piece of the update's loops: a round's update is small, and a
// piece must outweigh waking a worker.
constexpr std::size_t UPDATE_PIECE = 512;
// Least piece of the update's loops over kept flips and their points, each
// item costing some tenths of a microsecond: the later rounds keep a few
// thousand flips, which pieces of UPDATE_PIECE would leave to a thread or
// two.
constexpr std::size_t FLIP_PIECE = 256;
// How many edges ahead a pass over the edges asks for the memory it reads
// at random, and how many flips ahead a pass over the kept flips.
constexpr std::size_t AHEAD = 8;
constexpr std::size_t FLIPS_AHEAD = 4;
// Least piece of the merge of the entries kept and made anew.
constexpr std::size_t MERGE_PIECE = 2048;
// The most faces, and edges, round a point that the update's walk round it
// holds; the faces round a point with more are listed with every point's.
constexpr std::size_t WALK_MOST = 48;

// An accepted candidate: the key of the edge its flip makes, its own key.
struct Entry {
    std::uint64_t new_key, key;
    std::uint32_t id;
};

// The candidate order of a round's flips.
bool entry_before(const Entry& x, const Entry& y) noexcept {
    return x.new_key != y.new_key ? x.new_key < y.new_key : x.key < y.key;
}

}  // namespace

class ValenceRounds::State {
public:
    State(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
          const FlipParams& params, FlipWork& work)
        : points_(points), faces_(faces), params_(params), w_(work), n_(points.size()) {
        pair_keys_.reserve(pairs.size());
        for (const IdPair& p : pairs) pair_keys_.push_back(edge_key(n_, p[0], p[1]));
        std::sort(pair_keys_.begin(), pair_keys_.end());
        reset(false);
    }

    // False when a valence is too large for the (score, key) order; the
    // caller then builds every round from scratch.
    bool exact() const noexcept { return exact_; }

    // One round; `go_on` false when the rounds end.
    HookStatus round(const ToleratedHook& tolerated, double stop_limit, bool& go_on) {
        go_on = false;
        select();
        if (records_.empty()) return HookStatus::ok;
        std::size_t applied = 0;
        if (make_flips(points_, faces_, records_, quads_, params_, tolerated, w_, applied) !=
            HookStatus::ok)
            return HookStatus::failed;
        if (applied == 0) return HookStatus::ok;
        if (stop_limit > static_cast<double>(applied)) return HookStatus::ok;
        // Updating costs per flip what building anew costs per face, many
        // times over. Either gives the same state.
        if (applied > std::max(faces_.size() / REBUILD_SHARE, REBUILD_LEAST)) {
            carry_flips(false);
            release_flip_buffers();
            reset(true);
        } else {
            // Without the hook a flip's verdict follows from its own six
            // faces alone: one put back stays put back until the update
            // reaches it. A rebuild starts without these marks.
            if (!tolerated.present())
                parallel_for(0, records_.size(), UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t j = lo; j < hi; ++j)
                        if (!w_.kept[j]) undone_[records_[j].edge] = 1;
                });
            update();
        }
        go_on = exact_;
        return HookStatus::ok;
    }

private:
    // The state of the current faces, built from scratch, or with
    // `carried` from the edges and valences into which the kept flips have
    // been carried (carry_flips): a flip trades its edge for one that did
    // not exist and leaves the face count of every other edge as it was, so
    // the counts and the border marks of a recount would be these, and the
    // live edges, those of the build and those made since, are the table of
    // the current faces. Every edge is then scored and claimed anew in the
    // memory of the last round.
    void reset(bool carried) {
        if (!carried) {
            // The table without the records (the state reads its edges
            // from the faces).
            EdgeTableBuffers buffers;
            build_edge_table(faces_, n_, base_, buffers, false);
            base_count_ = static_cast<std::uint32_t>(base_.keys.size());
        } else {
            order_made();
        }
        const std::size_t ids = carried ? alive_.size() : base_count_;
        entries_.clear();
        std::atomic<bool> large{false};
        if (!carried) {
            // The scores read a point's valence less its target, one 32-bit
            // entry in place of a count and a border mark (a valence is
            // below the edge count, which is below 2^31).
            valences(base_, w_);
            dev_.resize(n_);
            parallel_for(0, n_, PIECE * 16, [&](std::size_t lo, std::size_t hi) {
                bool seen = false;
                for (std::size_t v = lo; v < hi; ++v) {
                    seen |= w_.valence[v] >= EXACT_VALENCE;
                    dev_[v] = static_cast<std::int32_t>(w_.valence[v] - target(static_cast<std::uint32_t>(v)));
                }
                if (seen) large.store(true, std::memory_order_relaxed);
            });
            drop(w_.valence);
        } else {
            parallel_for(0, n_, PIECE * 16, [&](std::size_t lo, std::size_t hi) {
                bool seen = false;
                for (std::size_t v = lo; v < hi; ++v) seen |= valence(static_cast<std::uint32_t>(v)) >= EXACT_VALENCE;
                if (seen) large.store(true, std::memory_order_relaxed);
            });
        }
        exact_ = !large.load();
        if (!exact_) return;
        if (!carried) {
            // The edge of every corner (the carrying keeps them after).
            w_.edge_of.resize(3 * faces_.size());
            parallel_for(0, base_count_, PIECE, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t e = lo; e < hi; ++e) {
                    // The corners of an edge lie far apart: their entries
                    // are asked for ahead.
                    const auto id = static_cast<std::uint32_t>(e);
                    if (e + AHEAD < hi) prefetch_corners(corners_of(id + AHEAD));
                    for (std::uint32_t c : corners_of(id)) w_.edge_of[c] = id;
                }
            });
            // Room for the edges the later rounds make, so that the first
            // of them does not move every per-edge array to fresh pages: a
            // reservation touches no page.
            const std::size_t room = base_count_ + base_count_ / EXTRA_ROOM;
            for (auto* v : {&alive_, &undone_, &changed_, &edge_mark_}) v->reserve(room);
            score_.reserve(room);
            hood_slot_.reserve(room);
            parallel_fill(alive_, base_count_, std::uint8_t(1));
            score_.resize(base_count_);
            hood_slot_.resize(base_count_);
        }
        // The scores, and the candidates in id order (then in key order,
        // which the claims read).
        if (loops_alone()) {
            score_by_faces(ids);
        } else {
            // The scoring of an edge waits on its faces' rows, then on
            // their points: both are asked for ahead.
            candidates_ = ordered_indices(ids, PIECE, [&](std::size_t e) {
                if (e + 2 * AHEAD < ids) prefetch_rows(static_cast<std::uint32_t>(e + 2 * AHEAD));
                if (e + AHEAD < ids) prefetch_points(static_cast<std::uint32_t>(e + AHEAD));
                return score(static_cast<std::uint32_t>(e));
            });
        }
        if (carried) key_order();
        // Only the candidates have neighbourhoods. Each waits on a chain of
        // reads: where its corner list begins, the list, the corner edges
        // of its faces, where their lists begin, those lists; each link is
        // asked for ahead.
        const std::size_t count = candidates_.size();
        hoods_.resize(count);
        parallel_for(0, count, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) {
                if (k + 5 * AHEAD < hi) prefetch_start(candidates_[k + 5 * AHEAD]);
                if (k + 4 * AHEAD < hi) prefetch_list(candidates_[k + 4 * AHEAD]);
                if (k + 3 * AHEAD < hi) prefetch_side_edges(candidates_[k + 3 * AHEAD]);
                if (k + 2 * AHEAD < hi) prefetch_side_starts(candidates_[k + 2 * AHEAD]);
                if (k + AHEAD < hi) prefetch_side_lists(candidates_[k + AHEAD]);
                hood_slot_[candidates_[k]] = static_cast<std::uint32_t>(k);
                neighbourhood(candidates_[k]);
            }
        });
        // The other marks of the edges, and those of the points and faces,
        // are clear between rounds (an update clears what it sets).
        if (!carried) {
            for (auto* v : {&undone_, &changed_, &edge_mark_}) parallel_fill(*v, ids, std::uint8_t(0));
            edges_by_point(base_, by_point_);
        } else {
            parallel_fill(undone_, ids, std::uint8_t(0));
        }
        first_claims();
        // Few candidates hold all their faces, and only those go on to
        // their tests, whose reads (corner list, face rows, points) lie far
        // apart: the holders are listed first, then tested with each read
        // asked for ahead.
        const std::vector<std::uint32_t> holders =
            ordered_collect<std::uint32_t>(count, PIECE, [&](std::size_t k, auto&& put) {
                if (k + AHEAD < count) prefetch_hood(owner_, hoods_[k + AHEAD], false);
                if (holds_all(candidates_[k], hoods_[k])) put(candidates_[k]);
            });
        drop(candidates_);
        const std::size_t held = holders.size();
        // Some tens of thousands hold theirs, each test costing a tenth of
        // a microsecond or more: small pieces spread them over the threads.
        entries_ = ordered_collect<Entry>(held, FLIP_PIECE, [&](std::size_t i, auto&& put) {
            if (i + 3 * AHEAD < held) prefetch_start(holders[i + 3 * AHEAD]);
            if (i + 2 * AHEAD < held) prefetch_list(holders[i + 2 * AHEAD]);
            if (i + AHEAD < held) prefetch_faces(holders[i + AHEAD]);
            if (i + AHEAD / 2 < held) prefetch_tests(holders[i + AHEAD / 2]);
            Entry made;
            if (passes(holders[i], made)) put(made);
        });
        // Keys are distinct, so the order is total and the unstable sort
        // schedule-free.
        parallel_sort(entries_.begin(), entries_.end(), entry_before);
        if (!carried) {
            parallel_fill(point_mark_, n_, std::uint8_t(0));
            parallel_fill(face_mark_, faces_.size(), std::uint8_t(0));
        }
    }

    // The buffers of a round's flips, sized for a round that builds anew:
    // kept, they would stay beside the new state through the rounds after
    // it, which keep far fewer flips.
    void release_flip_buffers() noexcept {
        drop(w_.saved);
        drop(w_.kept);
        drop(w_.fold_cosines);
        drop(w_.fold_across);
        drop(records_);
        drop(quads_);
        drop(kept_ids_);
        drop(new_ids_);
    }

    // The kept flips carried into the edges and valences; with `update`
    // the ids of the edges they make hashed for the finds of the update (a
    // build to follow lists them by key).
    void carry_flips(bool update) {
        kept_ids_ = ordered_indices(records_.size(), UPDATE_PIECE, [&](std::size_t j) { return w_.kept[j] != 0; });
        const std::size_t count = kept_ids_.size();
        made_edges(count, update);
        const bool alone = loops_alone();
        parallel_for(0, count, FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (i + 3 * FLIPS_AHEAD < hi) prefetch_flip(kept_ids_[i + 3 * FLIPS_AHEAD]);
                if (i + 2 * FLIPS_AHEAD < hi) prefetch_sides(kept_ids_[i + 2 * FLIPS_AHEAD]);
                if (i + FLIPS_AHEAD < hi) prefetch_side_corners(kept_ids_[i + FLIPS_AHEAD]);
                carry(kept_ids_[i], new_ids_[i], alone);
            }
        });
    }

    // The corner edges that the build writes for a corner list, into the
    // cache.
    [[gnu::always_inline]] void prefetch_corners(std::span<const std::uint32_t> list) const noexcept {
        __builtin_prefetch(&w_.edge_of[list.front()], 1);
        __builtin_prefetch(&w_.edge_of[list.back()], 1);
    }

    std::int64_t target(std::uint32_t p) const noexcept { return valence_target(w_, p); }
    std::int64_t valence(std::uint32_t p) const noexcept { return dev_[p] + target(p); }

    std::uint64_t key_of(std::uint32_t id) const noexcept {
        return id < base_count_ ? base_.keys[id] : extra_keys_[id - base_count_];
    }
    std::span<std::uint32_t> corners_of(std::uint32_t id) noexcept {
        if (id < base_count_)
            return {base_.half_edges.data() + base_.starts[id], base_.starts[id + 1] - base_.starts[id]};
        return {extra_corners_[id - base_count_].data(), 2};
    }
    std::span<const std::uint32_t> corners_of(std::uint32_t id) const noexcept {
        return const_cast<State*>(this)->corners_of(id);
    }
    // A candidate's neighbourhood.
    FlipNeighbourhood& hood(std::uint32_t id) noexcept { return hoods_[hood_slot_[id]]; }
    const FlipNeighbourhood& hood(std::uint32_t id) const noexcept { return hoods_[hood_slot_[id]]; }
    // The first-round edge between v and w, or NONE.
    std::uint32_t base_edge(std::uint32_t v, std::uint32_t w) const noexcept {
        const auto e = find_edge(base_, by_point_, v, w);
        return e ? static_cast<std::uint32_t>(*e) : NONE;
    }
    // The live edge between v and w, or NONE.
    std::uint32_t lookup(std::uint32_t v, std::uint32_t w) const noexcept {
        const std::uint32_t e = base_edge(v, w);
        if (e != NONE) return alive_[e] ? e : NONE;
        // Until the first round's flips no edge is made, and the tests of
        // every candidate ask.
        if (extra_keys_.empty()) return NONE;
        const std::uint32_t made = made_edge(edge_key(n_, v, w));
        return made != NONE && alive_[made] ? made : NONE;
    }
    // The id of a made edge by its key, live or dead, or NONE: those made
    // up to the last build by the lists of the made edges at each lower
    // end, those made since by the hashed ids.
    std::uint32_t made_edge(std::uint64_t key) const noexcept {
        if (!extra_order_.empty()) {
            const std::uint64_t lower = key / n_;
            for (std::uint32_t k = made_first_[lower]; k < made_first_[lower + 1]; ++k)
                if (extra_order_[k].key == key) return extra_order_[k].id;
        }
        if (recent_ids_.empty()) return NONE;
        const auto it = recent_ids_.find(key);
        return it == recent_ids_.end() ? NONE : it->second;
    }
    bool feature(std::uint64_t key) const noexcept {
        return std::binary_search(pair_keys_.begin(), pair_keys_.end(), key);
    }
    // The edge's record as the table of the current faces has it.
    EdgeRecord record(std::uint32_t id) const noexcept { return edge_record(faces_, corners_of(id)); }
    // The face across the edge of `corner` from the corner's face: the
    // other face of a two-face edge, else NONE.
    std::uint32_t across(std::uint32_t corner) const noexcept {
        const std::uint32_t from = corner / 3;
        const auto list = corners_of(w_.edge_of[corner]);
        const std::uint32_t first = list[0] / 3;
        if (first != from) return first;
        return list.size() == 2 ? list[1] / 3 : NONE;
    }

    // The face rows of first-round edge e's first two half-edges and the
    // faces across their corners (as the build reads them), into the
    // cache. (Written without loops: the compiler drops a loop that only
    // prefetches.)
    [[gnu::always_inline]] void prefetch_rows(std::uint32_t e) const noexcept {
        const auto list = corners_of(e);
        __builtin_prefetch(&faces_[list[0] / 3]);
        if (list.size() > 1) __builtin_prefetch(&faces_[list[1] / 3]);
    }
    // The valences of the points of those faces, into the cache.
    [[gnu::always_inline]] void prefetch_points(std::uint32_t e) const noexcept {
        const auto list = corners_of(e);
        const Face& f = faces_[list[0] / 3];
        __builtin_prefetch(&dev_[f[0]]);
        __builtin_prefetch(&dev_[f[1]]);
        __builtin_prefetch(&dev_[f[2]]);
        if (list.size() < 2) return;
        const Face& g = faces_[list[1] / 3];
        for (int k = 0; k < 3; ++k) __builtin_prefetch(&dev_[g[k]]);
    }

    // The per-edge entries that scoring edge e reads, into the cache.
    [[gnu::always_inline]] void prefetch_edge(std::uint32_t e) const noexcept {
        __builtin_prefetch(&score_[e]);
        __builtin_prefetch(&hood_slot_[e]);
        __builtin_prefetch(&alive_[e]);
        if (e >= base_count_) return;
        __builtin_prefetch(&base_.starts[e]);
        __builtin_prefetch(&base_.keys[e]);
    }
    // Where edge e's corner list begins, and its neighbourhood; then the
    // list; then (prefetch_faces) the rows it names: the three steps of
    // reading the record and neighbourhood of an edge met out of order.
    [[gnu::always_inline]] void prefetch_start(std::uint32_t e) const noexcept {
        __builtin_prefetch(&hood_slot_[e]);
        if (e < base_count_) __builtin_prefetch(&base_.starts[e]);
    }
    [[gnu::always_inline]] void prefetch_list(std::uint32_t e) const noexcept {
        if (e < base_count_) __builtin_prefetch(&base_.half_edges[base_.starts[e]]);
        else __builtin_prefetch(&extra_corners_[e - base_count_]);
    }
    // The rows of edge e's first two faces, into the cache.
    [[gnu::always_inline]] void prefetch_faces(std::uint32_t e) const noexcept {
        const auto list = corners_of(e);
        __builtin_prefetch(&faces_[list[0] / 3]);
        if (list.size() > 1) __builtin_prefetch(&faces_[list[1] / 3]);
    }

    // For the neighbourhood of candidate e: the corner edges of its two
    // faces, then where their corner lists begin, then the lists.
    [[gnu::always_inline]] void prefetch_side_edges(std::uint32_t e) const noexcept {
        const auto list = corners_of(e);
        __builtin_prefetch(&w_.edge_of[list[0] - list[0] % 3]);
        __builtin_prefetch(&w_.edge_of[list[1] - list[1] % 3]);
    }
    [[gnu::always_inline]] void prefetch_side_starts(std::uint32_t e) const noexcept {
        const auto sides = side_edges(e);
        for (int i = 0; i < 4; ++i) prefetch_start_of(sides[i]);
    }
    [[gnu::always_inline]] void prefetch_side_lists(std::uint32_t e) const noexcept {
        const auto sides = side_edges(e);
        for (int i = 0; i < 4; ++i) prefetch_list(sides[i]);
    }
    // The edges of the other corners of edge e's first two faces.
    std::array<std::uint32_t, 4> side_edges(std::uint32_t e) const noexcept {
        const auto list = corners_of(e);
        return {w_.edge_of[next_corner(list[0], 1)], w_.edge_of[next_corner(list[0], 2)],
                w_.edge_of[next_corner(list[1], 1)], w_.edge_of[next_corner(list[1], 2)]};
    }
    [[gnu::always_inline]] void prefetch_start_of(std::uint32_t e) const noexcept {
        if (e < base_count_) __builtin_prefetch(&base_.starts[e]);
        else __builtin_prefetch(&extra_corners_[e - base_count_]);
    }

    // What the tests of candidate e read beyond its face rows (asked for
    // before): its four points and where the edges of the lower of c and d
    // begin.
    [[gnu::always_inline]] void prefetch_tests(std::uint32_t e) const noexcept {
        const EdgeRecord r = record(e);
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        __builtin_prefetch(&points_[r.a]);
        __builtin_prefetch(&points_[r.b]);
        __builtin_prefetch(&points_[r.opposite]);
        __builtin_prefetch(&points_[d]);
        __builtin_prefetch(&by_point_.first[std::min(r.opposite, d)]);
    }

    // The owner and corner edges of face f, into the cache.
    [[gnu::always_inline]] void prefetch_face(std::uint32_t f) const noexcept {
        __builtin_prefetch(&owner_[f]);
        __builtin_prefetch(&w_.edge_of[3 * f]);
    }
    // What claiming face f reads first: its owner's state and the corner
    // lists of its edges.
    [[gnu::always_inline]] void prefetch_claim(std::uint32_t f) const noexcept {
        const std::uint32_t e = owner_[f];
        if (e != NONE) {
            __builtin_prefetch(&changed_[e]);
            __builtin_prefetch(&hood_slot_[e]);
        }
        const std::uint32_t* sides = &w_.edge_of[3 * f];
        if (sides[0] < base_count_) __builtin_prefetch(&base_.starts[sides[0]]);
        if (sides[1] < base_count_) __builtin_prefetch(&base_.starts[sides[1]]);
        if (sides[2] < base_count_) __builtin_prefetch(&base_.starts[sides[2]]);
    }

    // The entries of `per_face` for the faces of neighbourhood `ids`, into
    // the cache (none reads as the first face, which is never none). A
    // build reads its candidates' neighbourhoods in candidate order, the
    // k-th at hoods_[k], not through their slots.
    template <class T>
    [[gnu::always_inline]] void prefetch_hood(const BulkVector<T>& per_face, const FlipNeighbourhood& ids,
                                              bool write) const noexcept {
        for (int i = 0; i < 6; ++i) {
            const T* at = per_face.data() + (ids[i] == NONE ? ids[0] : ids[i]);
            if (write) __builtin_prefetch(at, 1);
            else __builtin_prefetch(at, 0);
        }
    }

    // The candidate state of one edge: its score (0 for no candidate) and
    // neighbourhood.
    // An edge without a neighbourhood that becomes a candidate takes the
    // next free one (the places of the neighbourhoods are free; what they
    // hold is not).
    void evaluate(std::uint32_t id, bool had, std::atomic<std::uint32_t>& next) noexcept {
        if (!score(id)) return;
        if (!had) hood_slot_[id] = next.fetch_add(1, std::memory_order_relaxed);
        neighbourhood(id);
    }
    // Every edge scored on one thread, the candidates listed in id order.
    // A score is the sum of a part from each face: from a face (x, y, z) its
    // edge x -> y takes dev(x) + dev(y) - 2 - 2 dev(z), so that an edge
    // a -> b with faces opposite c and d sums to 2 (dev(a) + dev(b) - dev(c)
    // - dev(d)) - 4, its valence gain. The faces, read in order, add their
    // parts to their edges' scores; the edges, read in order, then keep the
    // sums of the candidates, which alone need the tests of their records.
    // That reads each face row once in order instead of two at random per
    // edge. (On more threads the sums would need atomic adds, which cost
    // more than the random reads they spare.)
    void score_by_faces(std::size_t ids) {
        std::fill_n(score_.begin(), ids, std::int32_t(0));
        for (std::size_t f = 0, m = faces_.size(); f < m; ++f) {
            if (f + AHEAD < m) {
                const std::uint32_t* ahead = &w_.edge_of[3 * (f + AHEAD)];
                __builtin_prefetch(&score_[ahead[0]], 1);
                __builtin_prefetch(&score_[ahead[1]], 1);
                __builtin_prefetch(&score_[ahead[2]], 1);
            }
            const Face& row = faces_[f];
            const std::int32_t d[3] = {dev_[row[0]], dev_[row[1]], dev_[row[2]]};
            for (int k = 0; k < 3; ++k)
                add_part(score_[w_.edge_of[3 * f + k]], d[k] + d[(k + 1) % 3] - 2 - 2 * d[(k + 2) % 3]);
        }
        // The live two-face edges whose sums pass MIN_SCORE (at least 1),
        // in one pass over the edges in order, then those whose records let
        // them be candidates, their rows asked for ahead.
        static_assert(MIN_SCORE > 0.0 && MIN_SCORE < 1.0);
        candidates_.clear();
        for (std::size_t e = 0; e < ids; ++e) {
            const auto id = static_cast<std::uint32_t>(e);
            const std::int32_t sum = score_[id];
            const std::uint32_t faces = id < base_count_ ? base_.starts[id + 1] - base_.starts[id] : 2;
            const bool maybe = (alive_[id] != 0) & (sum >= 1) & (faces == 2);
            score_[id] = maybe ? sum : 0;
            if (maybe) candidates_.push_back(id);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0, count = candidates_.size(); i < count; ++i) {
            if (i + AHEAD < count) prefetch_rows(candidates_[i + AHEAD]);
            const std::uint32_t id = candidates_[i];
            if (candidate_record(id, record(id))) candidates_[kept++] = id;
            else score_[id] = 0;
        }
        candidates_.resize(kept);
    }
    // The sums wrap instead of overflowing: only those of two-face edges,
    // which fit, are kept.
    static void add_part(std::int32_t& sum, std::int32_t part) noexcept {
        sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(part));
    }
    // Whether r, the record of edge id, lets it be a candidate.
    bool candidate_record(std::uint32_t id, const EdgeRecord& r) const noexcept {
        // Without pairs no key is read.
        if (r.oriented != 1 || (!pair_keys_.empty() && feature(key_of(id)))) return false;
        return r.opposite != static_cast<std::uint32_t>(r.other_opposite);
    }

    // Its score alone; whether it is a candidate.
    bool score(std::uint32_t id) noexcept {
        score_[id] = 0;
        if (!alive_[id]) return false;
        const EdgeRecord r = record(id);
        if (!candidate_record(id, r)) return false;
        const std::uint32_t a = r.a, b = r.b, c = r.opposite;
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        auto dev = [&](std::uint32_t v) -> std::int64_t { return dev_[v]; };
        const std::int64_t gain = valence_gain(dev(a), dev(b), dev(c), dev(d));
        if (!(static_cast<double>(gain) > MIN_SCORE)) return false;
        score_[id] = static_cast<std::int32_t>(gain);
        return true;
    }
    // The neighbourhood of candidate id: the first face runs a -> b -> c
    // from its corner of the edge, the second b -> a -> d from its own.
    void neighbourhood(std::uint32_t id) noexcept {
        const auto list = corners_of(id);
        const std::uint32_t first = list[0], second = list[1];
        FlipNeighbourhood& ids = hood(id);
        ids[0] = first / 3;
        ids[1] = second / 3;
        ids[2] = across(next_corner(second, 1));  // a -> d
        ids[3] = across(next_corner(first, 2));   // c -> a
        ids[4] = across(next_corner(second, 2));  // d -> b
        ids[5] = across(next_corner(first, 1));   // b -> c
    }
    static std::uint32_t next_corner(std::uint32_t corner, std::uint32_t by) noexcept {
        return corner - corner % 3 + (corner % 3 + by) % 3;
    }

    // Whether candidate x outranks candidate y (NONE: no candidate).
    bool outranks(std::uint32_t x, std::uint32_t y) const noexcept {
        if (y == NONE) return true;
        if (score_[x] != score_[y]) return score_[x] > score_[y];
        return key_of(x) > key_of(y);
    }

    // The claims of a built round: per face the largest score, then the
    // largest edge (the largest key) of that score. The candidates come in
    // key order, so one maximum of (score, place in that order) over the
    // candidates holding a face gives both.
    void first_claims() {
        const std::size_t m = faces_.size(), count = candidates_.size();
        BulkVector<std::uint64_t>& best = w_.best;
        parallel_fill(best, m, std::uint64_t(0));
        const bool alone = loops_alone();
        parallel_for(0, count, PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) {
                if (k + AHEAD < hi) prefetch_hood(best, hoods_[k + AHEAD], true);
                const std::uint32_t e = candidates_[k];
                const std::uint64_t mine = std::uint64_t(static_cast<std::uint32_t>(score_[e])) << 32 | k;
                for (std::uint32_t f : hoods_[k])
                    if (f != NONE) raise_slot(best[f], mine, alone, std::greater<std::uint64_t>());
            }
        });
        owner_.resize(m);
        parallel_for(0, m, PIECE * 16, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t f = lo; f < hi; ++f)
                owner_[f] = best[f] == 0 ? NONE : candidates_[static_cast<std::uint32_t>(best[f])];
        });
        drop(best);
    }

    // The candidates, listed in id order, into key order: those of the build
    // come in it (their ids ascend with their keys), the made ones are
    // taken in key order from the made edges (order_made has just listed
    // them all) and merged in (keys are distinct).
    void key_order() {
        const auto split = std::lower_bound(candidates_.begin(), candidates_.end(), base_count_);
        const auto built = static_cast<std::size_t>(split - candidates_.begin());
        const std::size_t made = candidates_.size() - built;
        if (made == 0) return;
        auto by_key = [&](std::uint32_t x, std::uint32_t y) { return key_of(x) < key_of(y); };
        const std::vector<std::uint32_t> extra =
            ordered_collect<std::uint32_t>(extra_order_.size(), PIECE, [&](std::size_t i, auto&& put) {
                if (score_[extra_order_[i].id] > 0) put(extra_order_[i].id);
            });
        std::vector<std::uint32_t> all(candidates_.size());
        parallel_merge(candidates_.begin(), built, extra.begin(), made, all.begin(), by_key, MERGE_PIECE);
        candidates_ = std::move(all);
    }

    // The made edges of ids [base_count_ + extra_order_.size(), alive_.size())
    // placed into extra_order_.
    void order_made() {
        const std::size_t from = base_count_ + extra_order_.size(), to = alive_.size();
        if (from == to) return;
        // The new ones are listed and sorted apart, then merged with the
        // others into a fresh list: growing the list in place would copy it,
        // and write the new places, on one thread.
        BulkVector<MadeEdge> fresh(to - from);
        parallel_for(0, to - from, FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const auto id = static_cast<std::uint32_t>(from + i);
                fresh[i] = {key_of(id), id};
            }
        });
        auto by_key = [](const MadeEdge& x, const MadeEdge& y) { return x.key < y.key; };
        parallel_sort(fresh.begin(), fresh.end(), by_key);
        if (extra_order_.empty()) {
            extra_order_ = std::move(fresh);
        } else {
            BulkVector<MadeEdge> merged(extra_order_.size() + fresh.size());
            parallel_merge(extra_order_.begin(), extra_order_.size(), fresh.begin(), fresh.size(), merged.begin(),
                           by_key, MERGE_PIECE);
            drop(fresh);
            extra_order_ = std::move(merged);
        }
        // Where the made edges of each lower end begin in extra_order_.
        made_first_.resize(n_ + 1);
        parallel_for(0, n_ + 1, PIECE, [&](std::size_t lo, std::size_t hi) {
            auto below = [&](const MadeEdge& x, std::uint64_t key) { return x.key < key; };
            auto at = std::lower_bound(extra_order_.begin(), extra_order_.end(), lo * n_, below);
            for (std::size_t v = lo; v < hi; ++v) {
                while (at != extra_order_.end() && at->key < v * n_) ++at;
                made_first_[v] = static_cast<std::uint32_t>(at - extra_order_.begin());
            }
        });
        recent_ids_.clear();
    }

    // The candidate that claims face f: of the candidates whose
    // neighbourhood holds it (an edge of f, or an edge of a face on an edge
    // of f), the one that outranks the others. Each of those edges is
    // offered once per face it lies on; the order of the offers is free, the
    // order of the candidates being total.
    std::uint32_t claimant(std::uint32_t f) const noexcept {
        std::uint32_t best = NONE;
        auto offer = [&](std::uint32_t e) {
            if (score_[e] <= 0 || e == best) return;
            const FlipNeighbourhood& ids = hood(e);
            if (std::find(ids.begin(), ids.end(), f) == ids.end()) return;
            if (outranks(e, best)) best = e;
        };
        const std::uint32_t* own = &w_.edge_of[3 * f];
        for (int k = 0; k < 3; ++k) offer(own[k]);
        for (int k = 0; k < 3; ++k)
            for (std::uint32_t cc : corners_of(own[k])) {
                const std::uint32_t g = cc / 3;
                if (g == f) continue;
                for (int j = 0; j < 3; ++j)
                    if (w_.edge_of[3 * g + j] != own[k]) offer(w_.edge_of[3 * g + j]);
            }
        return best;
    }

    // Whether candidate `id` passes its tests; then `entry` gets its entry.
    bool acceptable(std::uint32_t id, Entry& entry) const noexcept { return holds_all(id) && passes(id, entry); }

    // Whether `id` is a candidate that holds every face of its
    // neighbourhood.
    bool holds_all(std::uint32_t id) const noexcept { return score_[id] > 0 && holds_all(id, hood(id)); }
    // Whether candidate `id` with neighbourhood `ids` holds every face of it.
    bool holds_all(std::uint32_t id, const FlipNeighbourhood& ids) const noexcept {
        for (std::uint32_t f : ids)
            if (f != NONE && owner_[f] != id) return false;
        return true;
    }

    // The tests of a candidate that holds its faces; then `entry` gets its
    // entry.
    bool passes(std::uint32_t id, Entry& entry) const noexcept {
        const EdgeRecord r = record(id);
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        if (lookup(r.opposite, d) != NONE) return false;
        if (!flip_shape_ok(points_, r.a, r.b, r.opposite, d, params_)) return false;
        entry = {edge_key(n_, r.opposite, d), key_of(id), id};
        return true;
    }

    // The round's flips: the accepted candidates by new edge key, then by
    // edge key (the candidate order), one per new edge, less those known to
    // be put back.
    void select() {
        const std::vector<std::uint32_t> firsts = ordered_indices(entries_.size(), UPDATE_PIECE, [&](std::size_t i) {
            return (i == 0 || entries_[i].new_key != entries_[i - 1].new_key) && !undone_[entries_[i].id];
        });
        records_.resize(firsts.size());
        quads_.resize(firsts.size());
        auto id_at = [&](std::size_t j) { return entries_[firsts[j]].id; };
        parallel_for(0, firsts.size(), FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                if (j + 3 * AHEAD < hi) prefetch_start(id_at(j + 3 * AHEAD));
                if (j + 2 * AHEAD < hi) prefetch_list(id_at(j + 2 * AHEAD));
                if (j + AHEAD < hi) prefetch_faces(id_at(j + AHEAD));
                const std::uint32_t id = id_at(j);
                records_[j] = {id, hood(id)};
                quads_[j] = record(id);
            }
        });
    }

    void shift_valences(const EdgeRecord& r, bool alone) noexcept {
        for (std::uint32_t p : {r.a, r.b}) add_to<std::int32_t>(dev_[p], -1, alone);
        for (std::uint32_t p : {r.opposite, static_cast<std::uint32_t>(r.other_opposite)})
            add_to<std::int32_t>(dev_[p], 1, alone);
    }

    // Ids for the new edges of the kept flips, new_ids_[i] for kept flip i:
    // the first-round edge of its key, else the id its key took when first
    // made (kept, dead or alive, from then on), else the next id. The keys
    // of a round's flips are distinct, so the next ids go to the keys met
    // first in flip order, whatever the schedule. Only with `keep` do the
    // next ids go into the hashed ids, which only the finds of later rounds
    // read: without it a build follows, which lists them by key.
    void made_edges(std::size_t count, bool keep) {
        auto key_made = [&](std::size_t i) {
            const EdgeRecord& r = quads_[kept_ids_[i]];
            return edge_key(n_, r.opposite, static_cast<std::uint32_t>(r.other_opposite));
        };
        new_ids_.resize(count);
        // Finds only: the table is not changed while this runs.
        parallel_for(0, count, FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const EdgeRecord& r = quads_[kept_ids_[i]];
                std::uint32_t id = base_edge(r.opposite, static_cast<std::uint32_t>(r.other_opposite));
                if (id == NONE) id = made_edge(key_made(i));
                new_ids_[i] = id;
            }
        });
        const std::vector<std::uint32_t> fresh =
            ordered_indices(count, FLIP_PIECE, [&](std::size_t i) { return new_ids_[i] == NONE; });
        if (fresh.empty()) return;
        const std::size_t first = alive_.size(), made = fresh.size();
        if (keep) {
            recent_ids_.make_room(made);
            for (std::size_t k = 0; k < made; ++k) recent_ids_.try_emplace(key_made(fresh[k]), first + k);
        }
        extra_keys_.resize(extra_keys_.size() + made);
        extra_corners_.resize(extra_corners_.size() + made);
        for (auto* v : {&alive_, &undone_, &changed_, &edge_mark_}) v->resize(first + made);
        score_.resize(first + made);
        hood_slot_.resize(first + made);
        parallel_for(0, made, FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) {
                const std::size_t id = first + k;
                new_ids_[fresh[k]] = static_cast<std::uint32_t>(id);
                extra_keys_[id - base_count_] = key_made(fresh[k]);
                alive_[id] = undone_[id] = changed_[id] = edge_mark_[id] = 0;
                score_[id] = 0;
            }
        });
    }

    // What carrying flip j reads at random, into the cache: its two faces'
    // rows and corner edges and its points' valences, then (with those
    // rows read) the keys and corner-list offsets of their edges.
    [[gnu::always_inline]] void prefetch_flip(std::uint32_t j) const noexcept {
        const FlipNeighbourhood& ids = records_[j].ids;
        const EdgeRecord& r = quads_[j];
        for (int i = 0; i < 2; ++i) {
            __builtin_prefetch(&faces_[ids[i]]);
            __builtin_prefetch(&w_.edge_of[3 * ids[i]]);
        }
        __builtin_prefetch(&dev_[r.a]);
        __builtin_prefetch(&dev_[r.b]);
        __builtin_prefetch(&dev_[r.opposite]);
        __builtin_prefetch(&dev_[static_cast<std::uint32_t>(r.other_opposite)]);
    }
    [[gnu::always_inline]] void prefetch_sides(std::uint32_t j) const noexcept {
        const FlipNeighbourhood& ids = records_[j].ids;
        for (int i = 0; i < 6; ++i) {
            const std::uint32_t e = w_.edge_of[3 * ids[i / 3] + i % 3];
            if (e >= base_count_) {
                __builtin_prefetch(&extra_keys_[e - base_count_]);
                __builtin_prefetch(&extra_corners_[e - base_count_]);
                continue;
            }
            __builtin_prefetch(&base_.keys[e]);
            __builtin_prefetch(&base_.starts[e]);
        }
    }
    // Then (with where their lists begin read) the corner lists of the side
    // edges of the first round.
    [[gnu::always_inline]] void prefetch_side_corners(std::uint32_t j) const noexcept {
        const FlipNeighbourhood& ids = records_[j].ids;
        for (int i = 0; i < 6; ++i) {
            const std::uint32_t e = w_.edge_of[3 * ids[i / 3] + i % 3];
            if (e < base_count_) __builtin_prefetch(&base_.half_edges[base_.starts[e]], 1);
        }
    }

    // Carries kept flip j (the flips own their faces and side edges) into
    // the edge records: the new edge alive with its two corners, the side
    // edges with their new corners, the corners' edges, the valences.
    void carry(std::size_t j, std::uint32_t id, bool alone) noexcept {
        const std::uint32_t f0 = records_[j].ids[0], f1 = records_[j].ids[1];
        const EdgeRecord& r = quads_[j];
        const std::uint32_t c = r.opposite;
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        const std::uint32_t old_edge = records_[j].edge;
        alive_[old_edge] = 0;
        // A flip's new edge did not exist, so a base edge made again was
        // flipped away before and had two half-edges.
        alive_[id] = 1;
        carry_flip_corners(
            faces_, n_, f0, f1, old_edge, id, edge_key(n_, c, d), std::span<std::uint32_t>(w_.edge_of),
            [&](std::uint32_t e) { return key_of(e); }, [&](std::uint32_t e) { return corners_of(e); });
        shift_valences(r, alone);
    }

    // The points of the kept flips, each once with a face it now lies on:
    // face f0 of a flip is now (a, d, c), f1 (d, b, c).
    void touched_points() {
        const bool alone = loops_alone();
        points_touched_ = ordered_collect<PointFace>(kept_ids_.size(), FLIP_PIECE, [&](std::size_t i, auto&& put) {
            const std::size_t j = kept_ids_[i];
            const EdgeRecord& r = quads_[j];
            const std::uint32_t f0 = records_[j].ids[0], f1 = records_[j].ids[1];
            const PointFace ends[4] = {{r.a, f0}, {static_cast<std::uint32_t>(r.other_opposite), f0}, {r.b, f1},
                                       {r.opposite, f1}};
            for (const PointFace& pf : ends)
                if (set_if_clear(point_mark_[pf[0]], 1, alone)) put(pf);
        });
    }

    // The faces round point p, from face `from` on it, into `out`: the walk
    // crosses every edge at p to all the faces on it. Each face round p has
    // two edges at p, so once the walk has met as many edges as p's valence
    // it has met every face; false when it met fewer (p's faces are not all
    // joined across its edges) or more than WALK_MOST faces or edges.
    bool faces_round(std::uint32_t p, std::uint32_t from, std::array<std::uint32_t, WALK_MOST>& out,
                     std::size_t& count) const noexcept {
        std::array<std::uint32_t, WALK_MOST> edges;
        std::size_t met = 0;
        count = 0;
        out[count++] = from;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t g = out[i];
            const Face& row = faces_[g];
            const int k = row[0] == p ? 0 : row[1] == p ? 1 : 2;
            // The corners of g whose edges end at p: k (p -> next) and the
            // one before it (previous -> p).
            for (const std::uint32_t corner : {3 * g + k, 3 * g + (k + 2) % 3}) {
                const std::uint32_t e = w_.edge_of[corner];
                if (std::find(edges.begin(), edges.begin() + met, e) != edges.begin() + met) continue;
                if (met == WALK_MOST) return false;
                edges[met++] = e;
                for (const std::uint32_t c : corners_of(e)) {
                    const std::uint32_t h = c / 3;
                    if (std::find(out.begin(), out.begin() + count, h) != out.begin() + count) continue;
                    if (count == WALK_MOST) return false;
                    out[count++] = h;
                }
            }
        }
        return static_cast<std::int64_t>(met) == valence(p);
    }

    void mark_edge(std::uint32_t e) {
        if (!edge_mark_[e]) {
            edge_mark_[e] = 1;
            edges_touched_.push_back(e);
        }
    }

    // Carries the kept flips into the state.
    void update() {
        points_touched_.clear();
        edges_touched_.clear();
        faces_touched_.clear();
        carry_flips(true);
        const std::size_t count = kept_ids_.size();
        for (std::size_t i = 0; i < count; ++i) mark_edge(records_[kept_ids_[i]].edge);
        touched_points();
        // The edges of every face round a touched point. The few points
        // whose walk fails take the faces round them from lists of all
        // points' faces, made only then.
        std::atomic<bool> large{false}, open{false};
        collect_marked(edges_touched_, edge_mark_, points_touched_.size(), FLIP_PIECE, [&](std::size_t i, auto&& mark) {
            const auto [p, from] = points_touched_[i];
            if (valence(p) >= EXACT_VALENCE) large.store(true, std::memory_order_relaxed);
            std::array<std::uint32_t, WALK_MOST> round;
            std::size_t faces = 0;
            if (!faces_round(p, from, round, faces)) {
                // Marked for the pass below (p is listed once, so no other
                // thread writes its byte).
                point_mark_[p] = 2;
                open.store(true, std::memory_order_relaxed);
                return;
            }
            for (std::size_t r = 0; r < faces; ++r)
                for (int k = 0; k < 3; ++k) mark(w_.edge_of[3 * round[r] + k]);
        });
        if (open.load()) {
            const VertexFaces around = vertex_faces(faces_, n_);
            collect_marked(edges_touched_, edge_mark_, points_touched_.size(), FLIP_PIECE,
                           [&](std::size_t i, auto&& mark) {
                               const std::uint32_t p = points_touched_[i][0];
                               if (point_mark_[p] != 2) return;  // its walk met all its faces
                               for (std::uint32_t f : around.of(p))
                                   for (int k = 0; k < 3; ++k) mark(w_.edge_of[3 * f + k]);
                           });
        }
        parallel_for(0, points_touched_.size(), UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) point_mark_[points_touched_[i][0]] = 0;
        });
        if (large.load()) exact_ = false;
        // Each edge scored anew. Where a candidate's score or neighbourhood
        // changed, the faces of its old and new neighbourhoods may change
        // hands. (Scoring an edge reads no other edge's score.)
        const std::size_t evaluated = edges_touched_.size();
        const std::size_t used = hoods_.size();
        hoods_.resize(used + evaluated);
        std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(used)};
        collect_marked(faces_touched_, face_mark_, evaluated, UPDATE_PIECE, [&](std::size_t i, auto&& mark) {
            // The touched edges come in no order: their entries, then their
            // face rows, are asked for ahead.
            if (i + 2 * AHEAD < evaluated) prefetch_edge(edges_touched_[i + 2 * AHEAD]);
            if (i + AHEAD < evaluated) prefetch_faces(edges_touched_[i + AHEAD]);
            const std::uint32_t e = edges_touched_[i];
            const std::int32_t was_score = score_[e];
            const bool was = was_score > 0;
            FlipNeighbourhood was_hood{};
            if (was) was_hood = hood(e);
            evaluate(e, was, next);
            const bool is = score_[e] > 0;
            if (!was && !is) return;
            if (was && is && was_score == score_[e] && was_hood == hood(e)) return;
            changed_[e] = is && score_[e] >= was_score ? RISEN : FALLEN;
            if (was)
                for (std::uint32_t f : was_hood)
                    if (f != NONE) mark(f);
            if (is)
                for (std::uint32_t f : hood(e))
                    if (f != NONE) mark(f);
        });
        hoods_.resize(next.load());
        // A face whose owner fell in rank or let it go is claimed anew from
        // its whole neighbourhood (marked 2). Any other keeps its owner
        // unless a changed candidate that now holds it outranks that owner:
        // the others holding it rank as they did, below the owner. The order
        // is total, so the atomic maxima give the same owners in any
        // schedule.
        claim_.resize(faces_touched_.size());
        parallel_for(0, faces_touched_.size(), UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                // The touched faces come in no order: their owners and
                // corner edges, then what those lead to, are asked for ahead.
                if (i + 2 * AHEAD < hi) prefetch_face(faces_touched_[i + 2 * AHEAD]);
                if (i + AHEAD < hi) prefetch_claim(faces_touched_[i + AHEAD]);
                const std::uint32_t f = faces_touched_[i];
                const std::uint32_t e = owner_[f];
                claim_[i] = e;
                if (e == NONE || !changed_[e]) continue;
                const FlipNeighbourhood& ids = hood(e);
                if (changed_[e] != RISEN || std::find(ids.begin(), ids.end(), f) == ids.end()) {
                    owner_[f] = claimant(f);
                    face_mark_[f] = 2;
                }
            }
        });
        const bool alone = loops_alone();
        auto better = [&](std::uint32_t e, std::uint32_t seen) { return seen != e && outranks(e, seen); };
        parallel_for(0, evaluated, UPDATE_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint32_t e = edges_touched_[i];
                if (!changed_[e] || score_[e] <= 0) continue;
                for (std::uint32_t f : hood(e))
                    if (f != NONE && face_mark_[f] != 2) raise_slot(owner_[f], e, alone, better);
            }
        });
        collect_marked(edges_touched_, edge_mark_, faces_touched_.size(), UPDATE_PIECE, [&](std::size_t i, auto&& mark) {
            const std::uint32_t f = faces_touched_[i];
            face_mark_[f] = 0;
            if (claim_[i] == owner_[f]) return;
            if (owner_[f] != NONE) mark(owner_[f]);
            if (claim_[i] != NONE) mark(claim_[i]);
        });
        // An untouched edge keeps its faces, its test and its entry; the
        // entries of the touched ones are made anew where they pass.
        const std::vector<Entry> kept = ordered_collect<Entry>(
            entries_.size(), UPDATE_PIECE, [&](std::size_t i, auto&& put) {
                if (!edge_mark_[entries_[i].id]) put(entries_[i]);
            });
        // The tests read none of the bytes that this pass writes.
        std::vector<Entry> passed =
            ordered_collect<Entry>(edges_touched_.size(), UPDATE_PIECE, [&](std::size_t i, auto&& put) {
                const std::uint32_t e = edges_touched_[i];
                edge_mark_[e] = 0;
                undone_[e] = 0;
                changed_[e] = 0;
                Entry made;
                if (acceptable(e, made)) put(made);
            });
        parallel_sort(passed.begin(), passed.end(), entry_before);
        entries_.resize(kept.size() + passed.size());
        parallel_merge(kept.begin(), kept.size(), passed.begin(), passed.size(), entries_.begin(), entry_before,
                       MERGE_PIECE);
    }

    // Appends to `out` the ids that emit(i, mark) marks for i < count (in
    // pieces of at least `piece`), each
    // once, whose byte in `marks` was clear (and is set). The ids of one
    // call are distinct, their order in `out` schedule-dependent: the
    // update reads these lists as sets.
    template <class Emit>
    void collect_marked(std::vector<std::uint32_t>& out, BulkVector<std::uint8_t>& marks, std::size_t count,
                        std::size_t piece, Emit&& emit) {
        const bool alone = loops_alone();
        const std::vector<std::uint32_t> got =
            ordered_collect<std::uint32_t>(count, piece, [&](std::size_t i, auto&& put) {
                emit(i, [&](std::uint32_t x) {
                    if (set_if_clear(marks[x], 1, alone)) put(x);
                });
            });
        out.insert(out.end(), got.begin(), got.end());
    }

    std::span<const Vec3> points_;
    std::span<Face> faces_;
    const FlipParams& params_;
    FlipWork& w_;  // border, edge_of (per corner, an edge id) and the round's kept flips
    std::uint64_t n_;
    bool exact_ = true;

    EdgeTable base_;  // keys and starts of the first round; half_edges kept current; no records
    std::uint32_t base_count_ = 0;
    EdgesByPoint by_point_;  // of the first-round edges
    std::vector<std::uint64_t> extra_keys_;  // edges made later, ids from base_count_
    std::vector<std::array<std::uint32_t, 2>> extra_corners_;
    // The ids of the edges made since the last build, by key.
    SafeTable<absl::flat_hash_map<std::uint64_t, std::uint32_t>> recent_ids_;
    // The made edges up to the last build, by key.
    struct MadeEdge {
        std::uint64_t key;
        std::uint32_t id;
    };
    BulkVector<MadeEdge> extra_order_;
    BulkVector<std::uint32_t> made_first_;   // per point and one more, where its made edges begin there
    // A built round's candidates in key order.
    std::vector<std::uint32_t> candidates_;
    std::vector<std::uint64_t> pair_keys_;

    // Per edge, like score_ and hood_slot_.
    BulkVector<std::uint8_t> alive_;
    // Per edge, made uninitialised and written in parallel; hood_slot_
    // holds a value only where score_ is positive.
    // A score is 2 (dev(a) + dev(b) - dev(c) - dev(d)) - 4, below 2^24 in
    // size while the valences stay below EXACT_VALENCE (and the few flips
    // of the round that finds one above): 32 bits hold it.
    BulkVector<std::int32_t> score_;
    // Per candidate its neighbourhood, in hoods_ at its hood_slot_: a
    // build lays them out in candidate order, an update adds those of the
    // edges it makes candidates.
    BulkVector<std::uint32_t> hood_slot_;
    BulkVector<FlipNeighbourhood> hoods_;
    // Put back in an earlier round, its faces unchanged since: put back
    // again if made, so left out (no hook only).
    BulkVector<std::uint8_t> undone_;
    // In an update: score or neighbourhood changed, the candidate's rank
    // not lower (RISEN) or lower, or no candidate now (FALLEN).
    BulkVector<std::uint8_t> changed_;
    static constexpr std::uint8_t RISEN = 1, FALLEN = 2;
    std::vector<Entry> entries_;  // the accepted candidates, by entry_before
    BulkVector<std::uint32_t> owner_;

    BulkVector<std::uint8_t> point_mark_;  // per point, clear between updates
    BulkVector<std::int32_t> dev_;         // per point, its valence less its target

    BulkVector<FlipRecord> records_;
    BulkVector<EdgeRecord> quads_;

    BulkVector<std::uint8_t> edge_mark_, face_mark_;
    std::vector<std::uint32_t> kept_ids_, new_ids_;
    using PointFace = std::array<std::uint32_t, 2>;  // a point, a face on it
    std::vector<PointFace> points_touched_;
    std::vector<std::uint32_t> edges_touched_, faces_touched_, claim_;
};

ValenceRounds::ValenceRounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                             const FlipParams& params, FlipWork& work)
    : state_(std::make_unique<State>(points, faces, pairs, params, work)) {}

ValenceRounds::~ValenceRounds() = default;

bool ValenceRounds::exact() const noexcept { return state_->exact(); }

HookStatus ValenceRounds::round(const ToleratedHook& tolerated, double stop_limit, bool& go_on) {
    return state_->round(tolerated, stop_limit, go_on);
}

}  // namespace qn::flip_parts
