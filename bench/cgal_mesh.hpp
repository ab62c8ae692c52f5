// The mesh file of the bench's CGAL drivers: uint64 n, uint64 m, n x 3
// float64 points, m x 3 int64 faces (then whatever a driver reads on), and
// the CGAL surface mesh built from it, vertices in row order.
#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>

#include <cstdint>
#include <cstdio>
#include <vector>

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;

struct MeshRows {
    std::vector<double> xyz;         // 3 per point
    std::vector<std::int64_t> ids;   // 3 per face
};

// Reads the points and faces from `in`, which stays open after them.
inline bool read_rows(std::FILE* in, MeshRows& rows) {
    std::uint64_t n = 0, m = 0;
    if (std::fread(&n, 8, 1, in) != 1 || std::fread(&m, 8, 1, in) != 1) return false;
    rows.xyz.resize(3 * n);
    rows.ids.resize(3 * m);
    return std::fread(rows.xyz.data(), 8, rows.xyz.size(), in) == rows.xyz.size() &&
           std::fread(rows.ids.data(), 8, rows.ids.size(), in) == rows.ids.size();
}

// Adds the rows to `mesh`, face f as face index f; false (and a message)
// for a face that is not manifold.
inline bool build_mesh(const MeshRows& rows, Mesh& mesh, std::vector<Mesh::Vertex_index>& vertices) {
    const std::size_t n = rows.xyz.size() / 3;
    vertices.clear();
    vertices.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        vertices.push_back(mesh.add_vertex(Kernel::Point_3(rows.xyz[3 * i], rows.xyz[3 * i + 1], rows.xyz[3 * i + 2])));
    for (std::size_t f = 0; f < rows.ids.size() / 3; ++f)
        if (mesh.add_face(vertices[rows.ids[3 * f]], vertices[rows.ids[3 * f + 1]], vertices[rows.ids[3 * f + 2]]) ==
            Mesh::null_face()) {
            std::fprintf(stderr, "face %zu is not manifold\n", f);
            return false;
        }
    return true;
}

// The start of every driver: `argv[1]` read into `rows` and built into
// `mesh`. 0, or the exit status for a wrong call (2), an unreadable file (3)
// or a mesh that is not manifold (4).
inline int load_mesh(int argc, char** argv, Mesh& mesh, MeshRows& rows, std::vector<Mesh::Vertex_index>& vertices) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MESH\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 3;
    const bool read = read_rows(in, rows);
    std::fclose(in);
    if (!read) return 3;
    return build_mesh(rows, mesh, vertices) ? 0 : 4;
}

inline int load_mesh(int argc, char** argv, Mesh& mesh) {
    MeshRows rows;
    std::vector<Mesh::Vertex_index> vertices;
    return load_mesh(argc, argv, mesh, rows, vertices);
}
