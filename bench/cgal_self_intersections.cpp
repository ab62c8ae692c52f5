// Bench-only driver: CGAL's Polygon_mesh_processing::self_intersections on a
// mesh read from a binary file (uint64 n, uint64 m, n x 3 float64 points,
// m x 3 int64 faces), built and run by bench/bench_crossings.py.
//
//   cgal_self_intersections MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   sequential | parallel  run with Sequential_tag / Parallel_tag (TBB) and
//                          print "<pairs> <seconds>"
//   pairs PATH             write the last run's pairs there as int64
//                          (lower, higher) rows and print "ok"
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
using Face = boost::graph_traits<Mesh>::face_descriptor;
namespace PMP = CGAL::Polygon_mesh_processing;

template <class Tag>
double run(const Mesh& mesh, std::vector<std::pair<Face, Face>>& pairs) {
    pairs.clear();
    auto t0 = std::chrono::steady_clock::now();
    PMP::self_intersections<Tag>(faces(mesh), mesh, std::back_inserter(pairs));
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MESH\n", argv[0]);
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
    std::cout << "ready" << std::endl;

    std::vector<std::pair<Face, Face>> pairs;
    std::string command;
    while (std::cin >> command) {
        if (command == "sequential" || command == "parallel") {
            double seconds = command == "sequential" ? run<CGAL::Sequential_tag>(mesh, pairs)
                                                     : run<CGAL::Parallel_tag>(mesh, pairs);
            std::cout << pairs.size() << ' ' << seconds << std::endl;
        } else if (command == "pairs") {
            std::string path;
            std::cin >> path;
            // Faces were added in row order, so a face's index is its row.
            std::vector<std::int64_t> rows;
            rows.reserve(2 * pairs.size());
            for (auto& [a, b] : pairs) {
                auto i = static_cast<std::int64_t>(a.idx()), j = static_cast<std::int64_t>(b.idx());
                rows.push_back(std::min(i, j));
                rows.push_back(std::max(i, j));
            }
            std::FILE* out = std::fopen(path.c_str(), "wb");
            if (!out) return 3;
            std::fwrite(rows.data(), 8, rows.size(), out);
            std::fclose(out);
            std::cout << "ok" << std::endl;
        } else {
            break;
        }
    }
    return 0;
}
