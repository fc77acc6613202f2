// Inner steps of the pair routines, declared for the C++ tests only: no
// routine of the library calls them through this header.
#pragma once

#include "capsule_triangle.hpp"
#include "core/simd.hpp"
#include "core/vec3.hpp"

namespace zuli::testing {

// The candidate axes of box_sat in groups of four lanes, structure of
// arrays: group 0 holds A's columns, group 1 B's, and group 2 + i the edge
// axes A_i x B_k (k = 0, 1, 2) normalised. The fourth lane of every group is
// padding, and near-parallel edge pairs are left out of the list; neither is
// `used`. Reading the used lanes in increasing order gives the list in test
// order.
struct CandidateAxes {
    static constexpr int kGroups = 5;
    static constexpr int kLanes = 4 * kGroups;
    F64x4 x[kGroups], y[kGroups], z[kGroups];
    Mask64x4 used[kGroups];
    int count() const;
    Vec3 axis(int lane) const { return {x[lane / 4][lane % 4], y[lane / 4][lane % 4], z[lane / 4][lane % 4]}; }
    bool listed(int lane) const { return used[lane / 4][lane % 4] != 0; }
};

CandidateAxes box_axes(const Mat3& Ra, const Mat3& Rb);

// Is a triangle's box not surely out of reach of the box of the capsule's
// axis (geometry/reach.hpp)? A triangle whose box is out of reach hits only
// through an end point far behind its plane whose foot falls inside it.
bool box_in_reach(const Capsule& cap, Vec3 v0, Vec3 v1, Vec3 v2);

}  // namespace zuli::testing
