// A static triangle mesh indexed by a bounding-volume hierarchy, for capsule
// contacts and box overlaps against many triangles.
//
// The mesh owns a copy of its triangles, reordered along a Morton curve of
// their centroids so that each node of the hierarchy covers a contiguous run
// of them. A run of more than kLeafTriangles splits in two where the curve
// crosses from one cell of its grid into the next (so a node's bounds stay
// tight), and each node of that binary tree takes its children's children
// in place of its children until it has four, so the shape follows from
// the triangles alone. Nodes are stored depth first.
//
// A capsule query examines exactly the triangles whose bounds are not surely
// out of reach of the bounds of the capsule's axis (reach.hpp); for those it
// runs the per-triangle contact step, so each reported contact is, bit for
// bit, what capsule_triangles gives for that triangle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/shape_rows.hpp"
#include "core/storage.hpp"
#include "core/strided.hpp"
#include "narrow/capsule_triangle.hpp"
#include "node.hpp"

namespace zuli {

// Where a mesh's triangles come from: vertex k of triangle i at
// verts + i * s0 + k * s1 (+ axis * s2), either directly (faces == nullptr)
// or through face rows of 4- or 8-byte integers.
struct TriangleSource {
    const char* verts;
    std::ptrdiff_t s0, s1, s2;
    const char* faces = nullptr;
    std::ptrdiff_t f0 = 0, f1 = 0;
    int face_width = 0;
    std::int64_t vertex_count = 0;  // with faces: rows of verts
    std::int64_t n = 0;             // triangles

    std::int64_t face_index(std::int64_t i, int k) const;
    Vec3 vertex(std::int64_t row) const;
    // Vertex k of triangle i. Its index is read once and checked: one outside
    // the vertices (only if the faces changed after check_source() passed
    // them) reads as the origin and sets `outside`.
    Vec3 corner(std::int64_t i, int k, bool& outside) const;
};

// The first face with a vertex index outside the vertices, and the first
// vertex (row, or triangle * 3 + corner without faces) with a coordinate that
// is not finite; -1 when there is none. Only vertices that faces use count.
struct SourceCheck {
    std::int64_t bad_face = -1, bad_corner = 0, bad_index = 0;
    std::int64_t bad_vertex = -1;
};
SourceCheck check_source(const TriangleSource& src);

struct MeshHit {
    std::int64_t triangle;  // the caller's face index
    Vec3 point, normal;
    double depth;
};

class TriangleMesh {
public:
    TriangleMesh() = default;
    // From a source that passed check_source. The caller's arrays may change
    // while they are read (another thread or process may write them while
    // the interpreter lock is released): no vertex outside them is read
    // even then, and `source_changed`, when given, tells whether the mesh
    // got what check_source would have refused (a face index outside the
    // vertices, read as the origin, or a vertex that is not finite).
    // With `active_edges`, each triangle also gets its edges' and vertices'
    // flags (bvh/active_edges.hpp): edges are shared through the faces'
    // vertex indices, or, without faces, through equal positions.
    explicit TriangleMesh(const TriangleSource& src, bool* source_changed = nullptr, bool active_edges = false);

    std::int64_t triangle_count() const { return static_cast<std::int64_t>(ids_.size()); }
    bool active_edges() const { return active_edges_; }
    // Bounds of every vertex; lo = +inf and hi = -inf for an empty mesh.
    void bounds(Vec3& lo, Vec3& hi) const;
    // Bytes held: triangles, face indices, nodes and active-edge flags.
    std::size_t nbytes() const;

    // Face indices of the triangles whose bounds overlap [lo, hi] (closed),
    // ascending, appended to `out`.
    void overlap(Vec3 lo, Vec3 hi, std::vector<std::int64_t>& out) const;
    // Contacts of the examined triangles that hit, in ascending face order,
    // appended to `out`.
    void capsule(Vec3 c0, Vec3 c1, double radius, std::vector<MeshHit>& out) const;
    // capsule() for rows [begin, end), appending to `out` in row order;
    // ends[j - begin] is out.size() once row j is done.
    void capsules(const CapsuleRows& rows, std::int64_t begin, std::int64_t end, std::vector<MeshHit>& out,
                  std::int64_t* ends) const;
    // Contacts of the sphere with every triangle it overlaps (closer than
    // its radius to the solid triangle; touching is a miss, as for
    // capsules), one per triangle, in ascending face order: the point on the
    // triangle closest to the centre, the normal from it to the centre (the
    // face normal, turned towards the centre, where that point is inside the
    // face or the centre on the triangle, and, with active edges, where it
    // lies on an inactive edge or vertex: the depth then along it), depth
    // radius less that distance. Coordinates or a radius that are not finite
    // give none.
    void sphere(Vec3 c, double r, std::vector<MeshHit>& out) const;
    void spheres(const SphereRows& rows, std::int64_t begin, std::int64_t end, std::vector<MeshHit>& out,
                 std::int64_t* ends) const;
    // Contacts of the box with every triangle it overlaps, in ascending face
    // order: with `reduce` false every triangle's own (narrow/box_triangle:
    // at most four, the least translation off that triangle); with `reduce`,
    // what a solver wants of one box on a mesh (reduce_box_contacts()).
    // Anything that is not finite gives none.
    void box(const OrientedBox& box, bool reduce, std::vector<MeshHit>& out) const;
    void boxes(const BoxRows& rows, bool reduce, std::int64_t begin, std::int64_t end, std::vector<MeshHit>& out,
               std::int64_t* ends) const;

    // The stored form: triangles (9 doubles each, in the mesh's order), face
    // indices, nodes and a checksum of the three. from_state checks that
    // they describe a mesh this class would hold (the checksum, sizes, a
    // permutation of face indices, finite vertices in curve order, the
    // tree's shape and every node's bounds) and returns false otherwise, leaving `mesh`
    // untouched. The checksum catches damage that would still describe some
    // valid mesh (a changed vertex inside its leaf's bounds).
    const Stored<double>& triangles() const { return tris_; }
    const Stored<std::uint32_t>& ids() const { return ids_; }
    const Stored<MeshNode>& nodes() const { return nodes_; }
    const Stored<std::uint8_t>& flags() const { return flags_; }
    std::uint64_t checksum() const;
    static bool from_state(Stored<double> tris, Stored<std::uint32_t> ids, Stored<MeshNode> nodes,
                           Stored<std::uint8_t> flags, bool active_edges, std::uint64_t checksum, TriangleMesh& mesh);

private:
    struct Query;  // a capsule query under way (mesh.cpp)
    void start(Vec3 c0, Vec3 c1, double radius, Query& query) const;
    // Visits the query's next level of nodes.
    void next_level(Query& query) const;
    // Appends the contacts of a query whose walk is over, in ascending face
    // order.
    void finish(Query& query, std::vector<MeshHit>& out) const;
    void request_triangles(std::uint32_t leaf) const;
    void examine(const Capsule& cap, std::uint32_t leaf, std::vector<MeshHit>& out) const;

    Stored<double> tris_;
    Stored<std::uint32_t> ids_;
    Stored<MeshNode> nodes_;
    Stored<std::uint8_t> flags_;  // one a triangle with active edges, else none
    bool active_edges_ = false;
};

// The checksum of a stored form, as TriangleMesh::checksum() gives it.
std::uint64_t state_checksum(const Stored<double>& tris, const Stored<std::uint32_t>& ids,
                             const Stored<MeshNode>& nodes, const Stored<std::uint8_t>& flags);

// The angle within which the contacts of a box with several triangles
// count as one patch: 10 degrees (the cosine, compared).
inline constexpr double kPatchCos = 0.984807753012208;  // cos(10 deg)

// Reduces one box's contacts with a mesh, hits [begin, end) of `hits` (in
// ascending face order), in place; returns the new end. Contacts join the
// first patch whose first normal is within kPatchCos of theirs, in order;
// each patch keeps at most four that span its footprint: the deepest (of
// equally deep ones, the farthest from the next pick), the farthest from it,
// the farthest from the line of those two, and the one that adds the most
// area on the line's other side (ties to the first).
// What is kept goes back in ascending face order, each contact with its own
// triangle, normal and depth.
std::size_t reduce_box_contacts(std::vector<MeshHit>& hits, std::size_t begin);

}  // namespace zuli
