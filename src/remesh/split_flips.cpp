#include "split_flips.hpp"

#include "buffers.hpp"
#include "carried_edges.hpp"
#include "flip_parts.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace qn {

namespace {

using flip_parts::FlipNeighbourhood;
using flip_parts::FlipRecord;
using flip_parts::FlipWork;
using flip_parts::MIN_SCORE;
using flip_parts::NONE;

// Least pieces: per-edge and per-candidate passes; the update's passes
// over a round's few thousand kept flips, each some tenths of a
// microsecond.
constexpr std::size_t PIECE = 4096;
constexpr std::size_t FLIP_PIECE = 256;
// The per-edge arrays keep room for one made edge per this many edges of
// the build before they grow.
constexpr std::size_t EXTRA_ROOM = 4;

// What a candidate's shape tests gave, kept while its faces stay as they
// are: the tests of most candidates of a curved region fail, round after
// round.
enum Shape : std::uint8_t { UNTESTED, PASSES, FAILS };

// An edge that may flip, with what the rounds read of it.
struct Candidate {
    std::uint64_t key;
    double score;
    FlipNeighbourhood hood;
    std::uint32_t edge;
    std::uint8_t shape;
};

struct Accepted {
    std::uint64_t key;   // of the edge the flip makes
    std::uint32_t index;
    std::uint32_t made;  // the dead id of that edge, or NONE
};

// The marks of an update: an edge scored anew, or a candidate whose
// neighbourhood is made anew.
constexpr std::uint8_t RESCORE = 1, REHOOD = 2;

class DelaunayRounds {
public:
    DelaunayRounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                   std::span<const std::uint8_t> region, const FlipParams& params)
        : points_(points), faces_(faces), region_(region), params_(params) {
        const std::uint64_t n = points.size();
        pair_keys_.reserve(pairs.size());
        for (const IdPair& p : pairs) pair_keys_.push_back(edge_key(n, p[0], p[1]));
        std::sort(pair_keys_.begin(), pair_keys_.end());
        // Without an obtuse corner in the region no edge scores: the first
        // round finds no candidate, and the rounds end.
        if (!note_obtuse()) return;
        edges_.build(faces, n);
        // Ids of the build ascend with their keys.
        const std::size_t built = edges_.built_count();
        candidates_ = ordered_collect<Candidate, BulkVector<Candidate>>(built, PIECE, [&](std::size_t e, auto&& put) {
            Candidate c;
            if (evaluate(static_cast<std::uint32_t>(e), c)) put(c);
        });
        // Room for the edges the later rounds make, so that the first of
        // them does not move these to fresh pages (a reservation touches no
        // page).
        place_.reserve(built + built / EXTRA_ROOM);
        marks_.reserve(built + built / EXTRA_ROOM);
        parallel_fill(place_, built, std::uint32_t(NONE));
        parallel_fill(marks_, built, std::uint8_t(0));
        place_candidates();
    }

    // One round; `go_on` false when the rounds end. With `last` the state
    // is left as the flips leave it.
    HookStatus round(const ToleratedHook& tolerated, bool last, bool& go_on) {
        go_on = false;
        select();
        if (records_.empty()) return HookStatus::ok;
        std::size_t applied = 0;
        if (flip_parts::make_flips(points_, faces_, records_, quads_, params_, tolerated, work_, applied) !=
            HookStatus::ok)
            return HookStatus::failed;
        if (applied == 0) return HookStatus::ok;
        go_on = true;
        if (!last) update();
        return HookStatus::ok;
    }

private:
    // Per corner of the region's faces, whether the angle across its
    // half-edge is obtuse (its corner_dot below zero, or NaN): an edge
    // neither of whose opposite angles is scores no more than zero. Tells
    // whether one is.
    bool note_obtuse() {
        obtuse_.resize(3 * faces_.size());
        std::atomic<bool> any{false};
        parallel_for(0, faces_.size(), PIECE, [&](std::size_t from, std::size_t to) {
            bool here = false;
            for (std::size_t f = from; f < to; ++f) here |= obtuse_corners(static_cast<std::uint32_t>(f));
            if (here) any.store(true, std::memory_order_relaxed);
        });
        return any.load(std::memory_order_relaxed);
    }
    // The marks of face f's corners; whether one is obtuse.
    bool obtuse_corners(std::uint32_t f) noexcept {
        const Face& row = faces_[f];
        bool any = false;
        for (std::uint32_t k = 0; k < 3; ++k) {
            const bool obtuse = region_[f] != 0 && !(corner_dot(points_[row[k]], points_[row[(k + 1) % 3]],
                                                                 points_[row[(k + 2) % 3]]) >= 0.0);
            obtuse_[3 * f + k] = obtuse ? 1 : 0;
            any |= obtuse;
        }
        return any;
    }

    bool feature(std::uint64_t key) const noexcept {
        return std::binary_search(pair_keys_.begin(), pair_keys_.end(), key);
    }

    // Whether live edge `id` is a candidate, as a build scores it: two
    // consistently oriented faces, both in the region, no pair naming it,
    // distinct opposite corners and a score above MIN_SCORE; then `out`
    // holds it, untested.
    bool evaluate(std::uint32_t id, Candidate& out) const noexcept {
        // The tests that read least come first.
        if (!edges_.alive(id)) return false;
        const auto list = edges_.corners(id);
        if (list.size() != 2) return false;
        const std::uint32_t first = list[0], second = list[1];
        if (region_[first / 3] == 0 || region_[second / 3] == 0) return false;
        if (obtuse_[first] == 0 && obtuse_[second] == 0) return false;
        const EdgeRecord r = edges_.record(faces_, id);
        if (r.oriented != 1) return false;
        const std::uint32_t a = r.a, b = r.b, c = r.opposite;
        const auto d = static_cast<std::uint32_t>(r.other_opposite);
        if (c == d) return false;
        const std::uint64_t key = edges_.key(id);
        if (feature(key)) return false;
        const double score = delaunay_score(points_[a], points_[b], points_[c], points_[d]);
        if (!(score > MIN_SCORE)) return false;
        out.key = key;
        out.score = score;
        out.edge = id;
        out.shape = UNTESTED;
        out.hood = hood(id);
        return true;
    }

    // The faces round the flip of candidate `id`.
    FlipNeighbourhood hood(std::uint32_t id) const noexcept {
        const auto list = edges_.corners(id);
        const std::uint32_t first = list[0], second = list[1];
        // The first face runs a -> b -> c from its corner of the edge, the
        // second b -> a -> d from its own.
        auto next = [](std::uint32_t corner, std::uint32_t by) { return corner - corner % 3 + (corner % 3 + by) % 3; };
        return {first / 3,
                second / 3,
                edges_.across(next(second, 1)),   // a -> d
                edges_.across(next(first, 2)),    // c -> a
                edges_.across(next(second, 2)),   // d -> b
                edges_.across(next(first, 1))};   // b -> c
    }

    // Where each candidate's edge stands among them.
    void place_candidates() {
        parallel_for(0, candidates_.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t k = lo; k < hi; ++k) place_[candidates_[k].edge] = static_cast<std::uint32_t>(k);
        });
    }

    // The round's flips: the candidates, in key order, ranked by score
    // plus a share of their place below 1e-6; those that own their
    // neighbourhood and pass the shape tests, whose new edge does not
    // exist, by new edge and then place, one per new edge.
    void select() {
        records_.clear();
        quads_.clear();
        found_.clear();
        const std::size_t count = candidates_.size();
        if (count == 0) return;
        flip_parts::rank_candidates(count, work_, [&](std::size_t k) { return candidates_[k].score; });
        flip_parts::claim_faces(faces_.size(), count, work_,
                                [&](std::size_t k) -> const FlipNeighbourhood& { return candidates_[k].hood; });
        const auto& owner = work_.owner;
        std::vector<Accepted> list = ordered_collect<Accepted>(count, PIECE, [&](std::size_t k, auto&& put) {
            Candidate& cand = candidates_[k];
            for (std::uint32_t f : cand.hood)
                if (f != NONE && owner[f] != k) return;
            const EdgeRecord r = edges_.record(faces_, cand.edge);
            const auto d = static_cast<std::uint32_t>(r.other_opposite);
            if (cand.shape == UNTESTED)
                cand.shape = flip_parts::flip_shape_ok(points_, r.a, r.b, r.opposite, d, params_) ? PASSES : FAILS;
            if (cand.shape != PASSES) return;
            const std::uint32_t made = edges_.find(r.opposite, d);
            if (made != NONE && edges_.alive(made)) return;
            put({edge_key(edges_.n(), r.opposite, d), static_cast<std::uint32_t>(k), made});
        });
        const std::vector<std::uint32_t> firsts = flip_parts::first_per_made_edge(list);
        records_.resize(firsts.size());
        quads_.resize(firsts.size());
        found_.resize(firsts.size());
        parallel_for(0, firsts.size(), FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                const Accepted& chosen = list[firsts[j]];
                const Candidate& cand = candidates_[chosen.index];
                records_[j] = {cand.edge, cand.hood};
                quads_[j] = edges_.record(faces_, cand.edge);
                found_[j] = chosen.made;
            }
        });
    }

    // Carries the kept flips into the table and the candidates. Only the
    // edges of a flipped face change their record or score (and the flipped
    // edge dies): they are scored anew. A candidate on a face across an edge
    // of a flipped face keeps its score and shape, but a face across it may
    // change: its neighbourhood is made anew in place. Every other
    // candidate stays as it was.
    void update() {
        const auto& kept = work_.kept;
        const std::vector<CarriedFlip> flips =
            ordered_collect<CarriedFlip>(records_.size(), FLIP_PIECE, [&](std::size_t j, auto&& put) {
                if (kept[j]) put({records_[j].edge, records_[j].ids[0], records_[j].ids[1], found_[j]});
            });
        edges_.carry(faces_, flips, made_);
        parallel_for(0, flips.size(), FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                obtuse_corners(flips[i].first);
                obtuse_corners(flips[i].second);
            }
        });
        marks_.resize(edges_.ids(), 0);
        place_.resize(edges_.ids(), NONE);
        const bool alone = loops_alone();
        // Both lists come in no order: the scored edges are sorted by key
        // below, and each neighbourhood is written at its own candidate.
        const std::vector<std::uint32_t> rescored =
            ordered_collect<std::uint32_t>(flips.size(), FLIP_PIECE, [&](std::size_t i, auto&& put) {
                auto mark = [&](std::uint32_t e) {
                    if (set_if_clear(marks_[e], RESCORE, alone)) put(e);
                };
                mark(flips[i].edge);
                const std::uint32_t fs[2] = {flips[i].first, flips[i].second};
                for (int j = 0; j < 6; ++j) mark(edges_.edge_of(3 * fs[j / 3] + j % 3));
            });
        const std::vector<std::uint32_t> rehooded =
            ordered_collect<std::uint32_t>(flips.size(), FLIP_PIECE, [&](std::size_t i, auto&& put) {
                const std::uint32_t fs[2] = {flips[i].first, flips[i].second};
                for (int j = 0; j < 6; ++j)
                    for (std::uint32_t c : edges_.corners(edges_.edge_of(3 * fs[j / 3] + j % 3))) {
                        const std::uint32_t g = c / 3;
                        if (g == fs[0] || g == fs[1]) continue;
                        for (std::uint32_t k = 0; k < 3; ++k) {
                            const std::uint32_t e = edges_.edge_of(3 * g + k);
                            if (place_[e] != NONE && set_if_clear(marks_[e], REHOOD, alone)) put(e);
                        }
                    }
            });
        parallel_for(0, rehooded.size(), FLIP_PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                const std::uint32_t e = rehooded[i];
                candidates_[place_[e]].hood = hood(e);
            }
        });
        BulkVector<Candidate> scored =
            ordered_collect<Candidate, BulkVector<Candidate>>(rescored.size(), FLIP_PIECE, [&](std::size_t i, auto&& put) {
                Candidate c;
                if (evaluate(rescored[i], c)) put(c);
            });
        auto by_key = [](const Candidate& x, const Candidate& y) { return x.key < y.key; };
        // Live edges have distinct keys: the order is total.
        parallel_sort(scored.begin(), scored.end(), by_key);
        // The candidates kept go to the spare list, and the merge with the
        // scored ones back into the candidates' own: both keep their memory
        // from round to round.
        keep_untouched();
        candidates_.resize(spare_.size() + scored.size());
        parallel_merge(spare_.begin(), spare_.size(), scored.begin(), scored.size(), candidates_.begin(), by_key,
                       PIECE);
        parallel_for(0, rescored.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                marks_[rescored[i]] = 0;
                place_[rescored[i]] = NONE;
            }
        });
        parallel_for(0, rehooded.size(), PIECE, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) marks_[rehooded[i]] = 0;
        });
        place_candidates();
    }

    // The candidates not scored anew, in order, into spare_: counted per
    // fixed chunk, then each chunk written from its place.
    void keep_untouched() {
        const std::size_t count = candidates_.size();
        auto kept = [&](std::size_t k) { return marks_[candidates_[k].edge] != RESCORE; };
        const std::size_t chunks = (count + PIECE - 1) / PIECE;
        std::vector<std::size_t> at(chunks + 1, 0);
        parallel_chunks(count, PIECE, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            std::size_t here = 0;
            for (std::size_t k = lo; k < hi; ++k) here += kept(k);
            at[c + 1] = here;
        });
        for (std::size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
        spare_.resize(at[chunks]);
        parallel_chunks(count, PIECE, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            std::size_t out = at[c];
            for (std::size_t k = lo; k < hi; ++k)
                if (kept(k)) spare_[out++] = candidates_[k];
        });
    }

    std::span<const Vec3> points_;
    std::span<Face> faces_;
    std::span<const std::uint8_t> region_;
    const FlipParams& params_;
    std::vector<std::uint64_t> pair_keys_;
    CarriedEdges edges_;
    BulkVector<Candidate> candidates_;  // by key
    BulkVector<Candidate> spare_;
    FlipWork work_;
    std::vector<FlipRecord> records_;
    std::vector<EdgeRecord> quads_;
    std::vector<std::uint32_t> found_;  // per record, its Accepted::made
    std::vector<std::uint32_t> made_;
    BulkVector<std::uint32_t> place_;   // per edge id, its index among the candidates, or NONE
    BulkVector<std::uint8_t> obtuse_;   // per corner, as note_obtuse sets it
    BulkVector<std::uint8_t> marks_;    // per edge id, clear between updates
};

}  // namespace

HookStatus split_flip_rounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                             std::span<const std::uint8_t> region, std::uint64_t rounds, const FlipParams& params,
                             CheckHook check, ToleratedHook tolerated) {
    if (rounds == 0) return HookStatus::ok;
    if (check.present() && check() != HookStatus::ok) return HookStatus::failed;
    DelaunayRounds state(points, faces, pairs, region, params);
    for (std::uint64_t round = 0;; ++round) {
        bool go_on = false;
        if (state.round(tolerated, round + 1 == rounds, go_on) != HookStatus::ok) return HookStatus::failed;
        if (!go_on || round + 1 == rounds) return HookStatus::ok;
        if (check.present() && check() != HookStatus::ok) return HookStatus::failed;
    }
}

}  // namespace qn
