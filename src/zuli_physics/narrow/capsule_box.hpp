// Capsule against oriented box.
//
//   in the box's frame, the closest points of the capsule's axis and the box:
//     apart      normal from the axis point to the box point, depth rc - dist;
//                points on the box surface
//     meeting    the least translation of the box off the axis: 6 axes (the
//                box's, and the capsule's axis crossed with each of them),
//                depth that plus rc; points on the axis inside the box
//   an axis parallel to the face the normal leaves (within kParallelSin2)
//   adds the far end of its stretch over that face
#pragma once

#include "core/manifold.hpp"
#include "core/shapes.hpp"

namespace zuli {

// At most two contacts, normal from the capsule towards the box; the first
// is the deepest (its depth is the least translation). Exactly touching is a
// contact of depth 0. A zero-length capsule is a sphere: it leaves a box it
// is inside through the nearest face. Any input that is not finite gives no
// contact.
void capsule_box_contact(Vec3 cp0, Vec3 cp1, double rc, const OrientedBox& box, Manifold& out);

}  // namespace zuli
