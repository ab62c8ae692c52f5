// Bench-only driver: CGAL's self_intersections on a mesh read from a binary
// file (uint64 n, uint64 m, n x 3 float64 points, m x 3 int64 faces).
//
//   cgal_self_intersections MESH REPEAT [PAIRS_OUT]
//
// Prints one line per mode: "<mode> <pairs> <seconds> <seconds> ...", mode
// "sequential" or "parallel"; with PAIRS_OUT, writes the parallel run's
// pairs there as int64 (lower, higher) rows.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
using Face = boost::graph_traits<Mesh>::face_descriptor;
namespace PMP = CGAL::Polygon_mesh_processing;

template <class Tag>
std::vector<std::pair<Face, Face>> run(const Mesh& mesh) {
    std::vector<std::pair<Face, Face>> pairs;
    PMP::self_intersections<Tag>(faces(mesh), mesh, std::back_inserter(pairs));
    return pairs;
}

template <class Tag>
void timed(const char* mode, const Mesh& mesh, int repeat, std::vector<std::pair<Face, Face>>* keep) {
    std::printf("%s", mode);
    std::vector<double> seconds;
    std::size_t count = 0;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        auto pairs = run<Tag>(mesh);
        auto t1 = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        count = pairs.size();
        if (keep) *keep = std::move(pairs);
    }
    std::printf(" %zu", count);
    for (double s : seconds) std::printf(" %.6f", s);
    std::printf("\n");
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MESH REPEAT [PAIRS_OUT]\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 3;
    std::uint64_t n = 0, m = 0;
    if (std::fread(&n, 8, 1, in) != 1 || std::fread(&m, 8, 1, in) != 1) return 3;
    std::vector<double> xyz(3 * n);
    std::vector<std::int64_t> ids(3 * m);
    if (std::fread(xyz.data(), 8, xyz.size(), in) != xyz.size()) return 3;
    if (std::fread(ids.data(), 8, ids.size(), in) != ids.size()) return 3;
    std::fclose(in);

    Mesh mesh;
    std::vector<Mesh::Vertex_index> vertices;
    vertices.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        vertices.push_back(mesh.add_vertex(Kernel::Point_3(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2])));
    for (std::uint64_t f = 0; f < m; ++f) {
        Face added = mesh.add_face(vertices[ids[3 * f]], vertices[ids[3 * f + 1]], vertices[ids[3 * f + 2]]);
        if (added == Mesh::null_face()) {
            std::fprintf(stderr, "face %llu is not manifold\n", static_cast<unsigned long long>(f));
            return 4;
        }
    }
    int repeat = std::max(1, std::atoi(argv[2]));
    timed<CGAL::Sequential_tag>("sequential", mesh, repeat, nullptr);
    std::vector<std::pair<Face, Face>> pairs;
    timed<CGAL::Parallel_tag>("parallel", mesh, repeat, &pairs);
    if (argc > 3) {
        // Faces were added in order, so a face's index is its row.
        std::vector<std::int64_t> rows;
        rows.reserve(2 * pairs.size());
        for (auto& [a, b] : pairs) {
            std::int64_t i = static_cast<std::int64_t>(a.idx()), j = static_cast<std::int64_t>(b.idx());
            rows.push_back(std::min(i, j));
            rows.push_back(std::max(i, j));
        }
        std::FILE* out = std::fopen(argv[3], "wb");
        if (!out) return 3;
        std::fwrite(rows.data(), 8, rows.size(), out);
        std::fclose(out);
    }
    return 0;
}
