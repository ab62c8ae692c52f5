// The valence rounds of the flips, carried from round to round instead of
// built anew (flip_valence.cpp); flip_rounds (flip.cpp) runs them. Private
// to those files.
#pragma once

#include "flip_parts.hpp"

#include <memory>

namespace qn::flip_parts {

// The valence rounds carried from round to round. A round changes only the
// faces of its kept flips, so instead of building the tables anew, the
// state of the first round (edges, valences, candidates, claims, tests) is
// updated where those flips touch it: the edges of every face round a point
// whose valence changed (which holds every edge whose score, record or
// neighbourhood can change), the faces those candidates claim, and the
// tests of the candidates whose claims changed. Every round then makes the
// same selection as one built from scratch.
class ValenceRounds {
public:
    ValenceRounds(std::span<const Vec3> points, std::span<Face> faces, std::span<const IdPair> pairs,
                  const FlipParams& params, FlipWork& work);
    ~ValenceRounds();
    ValenceRounds(const ValenceRounds&) = delete;
    ValenceRounds& operator=(const ValenceRounds&) = delete;

    // False when a valence is too large for the (score, key) order; the
    // caller then builds every round from scratch.
    bool exact() const noexcept;

    // One round; `go_on` false when the rounds end.
    HookStatus round(const ToleratedHook& tolerated, double stop_limit, bool& go_on);

private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace qn::flip_parts
