// Capsule against triangle: the per-triangle contact step, a run of a
// mesh's triangles, and the loop of capsule_triangles over the caller's
// arrays.
#pragma once

#include <stddef.h>

#include "core/vec3.hpp"

namespace zuli {

// The segment c0-c1 swept by a sphere of `radius`. Wherever the end points are
// visited, c0 comes first, which decides ties.
struct Capsule {
    Vec3 c0, c1;
    double radius;
    Vec3 centre;       // (c1 + c0) * 0.5
    double radius_sq;  // radius * radius
    // For the contact step's bounds on distances, fixed for a whole query:
    // the axis's bounding box, the largest coordinate magnitude of its end
    // points, and whether the end points and radius are all finite.
    Vec3 lo, hi;
    double extent;
    bool finite;
};

Capsule make_capsule(Vec3 c0, Vec3 c1, double radius);

// When hit is 0 the other fields are undefined.
struct TriangleContact {
    int hit;
    Vec3 point;   // on the triangle
    Vec3 normal;  // from the triangle towards the capsule
    double depth;
};

// One contact or a miss: the face pass (end points projecting into the
// triangle) and, only if it finds nothing, the edge pass.
TriangleContact capsule_triangle_contact(const Capsule& cap, Vec3 v0, Vec3 v1, Vec3 v2);

// The contact step for the triangles of a run that are box_in_reach, each
// stored as 9 consecutive doubles (a mesh's, finite): writes the place in
// the run of each one that hits to `which` and its contact to `found`, in
// order (room for `count` each), and returns how many hit. Each contact is
// what capsule_triangle_contact gives for that triangle.
int capsule_triangle_run(const Capsule& cap, const double* tris, int count, int* which, TriangleContact* found);

// The triangle and output arrays of capsule_triangles, addressed by byte
// strides: verts is
// (n, >=3, >=3) with row stride tri_stride and vertex stride vert_stride;
// points and normals have n rows of >= 3 contiguous doubles; hit and depths
// have n elements. The last axis of every array is contiguous.
struct TriangleRows {
    const char* verts;
    ptrdiff_t tri_stride, vert_stride;
    ptrdiff_t n;
    char* hit;
    ptrdiff_t hit_stride;
    char* points;
    ptrdiff_t points_stride;
    char* normals;
    ptrdiff_t normals_stride;
    char* depths;
    ptrdiff_t depths_stride;
};

// Runs capsule_triangle_contact for triangles 0..n-1 in order. A hit writes
// hit[i] = 1, depths[i], points[i] and then normals[i]; a miss writes only
// hit[i] = 0, so stale rows stay as the caller left them.
// (It lives beside the step rather than among the row loops: its AVX2 copy
// inlines the step.)
void capsule_triangle_rows(const Capsule& cap, const TriangleRows& rows);

}  // namespace zuli
