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
#include "cgal_mesh.hpp"

#include <CGAL/Polygon_mesh_processing/self_intersections.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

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
    Mesh mesh;
    if (int status = load_mesh(argc, argv, mesh)) return status;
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
