#include "parts.hpp"

#include <cstddef>

namespace qn {

namespace {

constexpr std::uint32_t NO_FACE = 0xFFFFFFFFu;

// Per point, the faces having it as a corner, as offsets into one list.
// Built sequentially: the spreading runs on the calling thread.
struct PointFaces {
    std::vector<std::uint64_t> offsets;  // n + 1
    std::vector<std::uint32_t> faces;
};

PointFaces point_faces(std::span<const Face> faces, std::size_t n) {
    PointFaces pf;
    pf.offsets.assign(n + 1, 0);
    for (const Face& f : faces)
        for (std::uint32_t v : f) ++pf.offsets[v + 1];
    for (std::size_t v = 0; v < n; ++v) pf.offsets[v + 1] += pf.offsets[v];
    pf.faces.resize(faces.size() * 3);
    std::vector<std::uint64_t> next(pf.offsets.begin(), pf.offsets.end() - 1);
    for (std::size_t f = 0; f < faces.size(); ++f)
        for (std::uint32_t v : faces[f]) pf.faces[next[v]++] = static_cast<std::uint32_t>(f);
    return pf;
}

}  // namespace

// A face offers labels in a pass only while it has labelled and unlabelled
// corners. Once it offers, all its corners are labelled by the end of the
// pass, so from the second pass on only faces round the points labelled in
// the pass before can offer: each pass looks at those faces alone, and the
// whole spreading visits every face a bounded number of times. Offers are
// settled by face index (the highest wins), which is the outcome of applying
// them in ascending face order.
void spread_parts(std::span<const Face> faces, std::vector<std::int64_t>& labels, std::uint64_t n) {
    if (labels.size() >= n) return;
    labels.resize(n, -1);
    if (faces.empty()) return;
    // With no unlabelled point left no face can offer: the points' face
    // lists, the biggest scratch here, are built only when a pass after the
    // first may label more (after splits, the first labels every midpoint).
    std::size_t still_unlabelled = 0;
    for (std::int64_t l : labels) still_unlabelled += l < 0;

    // The faces worth a look in the coming pass, and per face the last pass
    // that listed it (so each face is listed once per pass).
    std::vector<std::uint32_t> look;
    std::vector<std::uint32_t> listed;
    // Per point, the face whose offer it takes in this pass and that offer.
    std::vector<std::uint32_t> offer_face(n, NO_FACE);
    std::vector<std::int64_t> offer(n, -1);
    // The points offered a label in this pass, in first-offer order.
    std::vector<std::uint32_t> offered;

    auto visit = [&](std::uint32_t f) {
        const Face& face = faces[f];
        const std::int64_t l0 = labels[face[0]], l1 = labels[face[1]], l2 = labels[face[2]];
        const int unlabelled = (l0 < 0) + (l1 < 0) + (l2 < 0);
        if (unlabelled == 0 || unlabelled == 3) return;
        std::int64_t m = l0 > l1 ? l0 : l1;
        m = m > l2 ? m : l2;
        for (std::uint32_t v : face) {
            if (labels[v] >= 0) continue;
            if (offer_face[v] == NO_FACE) offered.push_back(v);
            if (offer_face[v] == NO_FACE || f > offer_face[v]) {
                offer_face[v] = f;
                offer[v] = m;
            }
        }
    };

    for (std::size_t f = 0; f < faces.size(); ++f) visit(static_cast<std::uint32_t>(f));
    if (offered.empty()) return;

    PointFaces round;
    for (std::uint32_t pass = 1; !offered.empty(); ++pass) {
        // Labels change only after every offer of the pass is in.
        for (std::uint32_t v : offered) labels[v] = offer[v];
        still_unlabelled -= offered.size();
        if (still_unlabelled == 0) return;
        if (pass == 1) {
            round = point_faces(faces, n);
            listed.assign(faces.size(), 0);
        }
        look.clear();
        for (std::uint32_t v : offered) {
            offer_face[v] = NO_FACE;
            for (std::uint64_t i = round.offsets[v]; i < round.offsets[v + 1]; ++i) {
                const std::uint32_t f = round.faces[i];
                if (listed[f] == pass) continue;
                listed[f] = pass;
                look.push_back(f);
            }
        }
        offered.clear();
        for (std::uint32_t f : look) visit(f);
    }
}

}  // namespace qn
