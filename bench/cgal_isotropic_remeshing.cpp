// Bench-only driver: CGAL's Polygon_mesh_processing::isotropic_remeshing on
// a mesh read from a binary file (uint64 n, uint64 m, n x 3 float64 points,
// m x 3 int64 faces, then uint64 k and k x 2 int64 constrained edges), built
// and run by bench/bench_remesh.py.
//
//   cgal_isotropic_remeshing MESH
//
// Reads the mesh once, then serves commands from stdin, one per line:
//   remesh L ITERATIONS PATH  remesh a fresh copy of the input with target
//                             edge length L, write the result to PATH in the
//                             input's format (without edges) and print
//                             "<faces> <seconds>"
#include "cgal_mesh.hpp"

#include <CGAL/Polygon_mesh_processing/remesh.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace PMP = CGAL::Polygon_mesh_processing;

struct Input {
    MeshRows rows;
    std::vector<std::int64_t> edges;
};

bool read_input(const char* path, Input& in) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::uint64_t k = 0;
    bool ok = read_rows(f, in.rows) && std::fread(&k, 8, 1, f) == 1;
    if (ok) {
        in.edges.resize(2 * k);
        ok = std::fread(in.edges.data(), 8, in.edges.size(), f) == in.edges.size();
    }
    std::fclose(f);
    return ok;
}

bool build(const Input& in, Mesh& mesh, Mesh::Property_map<Mesh::Edge_index, bool>& constrained) {
    std::vector<Mesh::Vertex_index> vertices;
    if (!build_mesh(in.rows, mesh, vertices)) return false;
    constrained = mesh.add_property_map<Mesh::Edge_index, bool>("e:constrained", false).first;
    for (std::size_t e = 0; e < in.edges.size() / 2; ++e) {
        auto h = mesh.halfedge(vertices[in.edges[2 * e]], vertices[in.edges[2 * e + 1]]);
        if (h != Mesh::null_halfedge()) constrained[mesh.edge(h)] = true;
    }
    return true;
}

bool write_mesh(const Mesh& mesh, const std::string& path) {
    std::map<Mesh::Vertex_index, std::int64_t> index;
    std::vector<double> xyz;
    for (auto v : mesh.vertices()) {
        index[v] = static_cast<std::int64_t>(xyz.size() / 3);
        const auto& p = mesh.point(v);
        xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
    }
    std::vector<std::int64_t> ids;
    for (auto f : mesh.faces())
        for (auto v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) ids.push_back(index[v]);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    std::uint64_t header[2] = {xyz.size() / 3, ids.size() / 3};
    std::fwrite(header, 8, 2, out);
    std::fwrite(xyz.data(), 8, xyz.size(), out);
    std::fwrite(ids.data(), 8, ids.size(), out);
    std::fclose(out);
    return true;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MESH\n", argv[0]);
        return 2;
    }
    Input in;
    if (!read_input(argv[1], in)) return 3;
    {
        Mesh probe;
        Mesh::Property_map<Mesh::Edge_index, bool> constrained;
        if (!build(in, probe, constrained)) {
            std::fprintf(stderr, "the mesh is not manifold\n");
            return 4;
        }
    }
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::cin >> command && command == "remesh") {
        double length = 0;
        unsigned iterations = 1;
        std::string path;
        std::cin >> length >> iterations >> path;
        Mesh mesh;
        Mesh::Property_map<Mesh::Edge_index, bool> constrained;
        build(in, mesh, constrained);
        auto t0 = std::chrono::steady_clock::now();
        PMP::isotropic_remeshing(faces(mesh), length, mesh,
                                 CGAL::parameters::number_of_iterations(iterations)
                                     .edge_is_constrained_map(constrained)
                                     .protect_constraints(false));
        auto t1 = std::chrono::steady_clock::now();
        mesh.collect_garbage();
        if (!write_mesh(mesh, path)) return 3;
        std::cout << mesh.number_of_faces() << ' ' << std::chrono::duration<double>(t1 - t0).count() << std::endl;
    }
    return 0;
}
