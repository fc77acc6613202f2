// Which edges and vertices of a mesh can make a contact with a normal of
// their own.
//
// A body sliding over a flat tessellated floor touches the triangles'
// shared edges and vertices, and contacts there with tilted normals make it
// stumble ("ghost" or internal-edge collisions). So each edge is classified
// when the mesh is built: active if it borders the mesh (one triangle),
// joins more than two triangles, or is convex beyond kActiveEdgeAngle;
// inactive if flat within that angle or concave. A vertex is active when an
// edge of the mesh that meets it is. Contacts whose closest feature is an
// inactive edge or vertex take their triangle's face normal.
#pragma once

#include <cstdint>

#include "core/storage.hpp"

namespace zuli {

// The angle between two triangles' normals beyond which a convex edge is
// active: 5 degrees, as Jolt chooses (its cosine, compared).
inline constexpr double kActiveEdgeCos = 0.9961946980917455;  // cos(5 deg)

// Bits of a triangle's flags: edge k (from vertex k to vertex k + 1, mod 3)
// active, and vertex k active.
inline constexpr std::uint8_t edge_bit(int k) { return static_cast<std::uint8_t>(1u << k); }
inline constexpr std::uint8_t vertex_bit(int k) { return static_cast<std::uint8_t>(8u << k); }

// The flags of every triangle (9 doubles each, in the mesh's order), with
// corner ids `corner` (3 per triangle: equal ids for the same vertex).
Stored<std::uint8_t> active_edge_flags(const Stored<double>& tris, const Stored<std::uint32_t>& corner);

// Corner ids for triangles given by position alone: corners at exactly the
// same coordinates share an id.
Stored<std::uint32_t> weld_corners(const Stored<double>& tris);

}  // namespace zuli
