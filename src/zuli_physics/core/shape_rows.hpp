// Bodies as rows of the caller's arrays, read in place. One value for every
// row is an array of stride 0 (broadcast()).
#pragma once

#include <cstddef>

#include "shapes.hpp"
#include "strided.hpp"

namespace zuli {

// Boxes: centres (K, 3), rotations (K, 3, 3), half-extents (K, 3).
struct BoxRows {
    Strided c, R, h;
    OrientedBox box(std::ptrdiff_t i) const { return {c.vec3(i), R.mat3(i), h.vec3(i)}; }
};

// Spheres: centres (K, 3) and radii (K,).
struct SphereRows {
    Strided c, r;
};

// Capsules: end points (K, 3) each and radii (K,).
struct CapsuleRows {
    Strided p0, p1, r;
};

// Planes: unit normals (K, 3) and offsets (K,), the half-spaces n . x <= d.
struct PlaneRows {
    Strided n, d;
};

}  // namespace zuli
