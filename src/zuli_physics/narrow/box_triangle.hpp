// Oriented box against one triangle of a mesh, in the mesh's convention:
// the normal points from the triangle towards the box, depths positive.
//
//   in the box's frame, 13 axes: the triangle's normal, the box's three,
//   and the nine crosses of a box axis with a triangle edge; the least
//   translation of the box off the triangle wins (the first of equal ones,
//   + before -), exactly touching is a miss
//     the triangle's normal    the box face turned most against it, clipped
//                              by the triangle's sides, projected onto its
//                              plane
//     a box axis               the triangle clipped by that face's sides,
//                              the points inside the box
//     an edge cross            the closest points of the two edges: the
//                              point on the triangle's
//   at most four, spread over the patch (reduce_manifold); each with its own
//   depth along the normal, but the deepest, which carries the least
//   translation (the clipping can leave out the point that needs all of it)
#pragma once

#include <cstdint>

#include "core/manifold.hpp"
#include "core/shapes.hpp"

namespace zuli {

// Flags of the triangle's edges and vertices (bvh/active_edges.hpp's bits:
// edge k from vertex k to k + 1, bit k; vertex k, bit 3 + k), or kAllActive
// for a mesh without them. A contact whose triangle feature (the edge of an
// edge cross; the deepest vertex, or edge of two, along a box axis) is
// inactive takes the triangle's normal instead of its axis.
inline constexpr std::uint8_t kAllActive = 0x3f;

// The contacts of the box with triangle v0 v1 v2 (count 0 when they do not
// overlap, or the triangle is degenerate, or anything is not finite).
void box_triangle_contact(const OrientedBox& box, Vec3 v0, Vec3 v1, Vec3 v2, std::uint8_t flags, Manifold& out);
// The same for a box and a triangle already known to be finite (a mesh
// checks its box once and holds only finite triangles).
void box_triangle_contact_finite(const OrientedBox& box, Vec3 v0, Vec3 v1, Vec3 v2, std::uint8_t flags,
                                 Manifold& out);

}  // namespace zuli
