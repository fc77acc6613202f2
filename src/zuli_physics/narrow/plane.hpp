// A plane, the solid half-space n . x <= d (n of unit length), against a
// sphere, a capsule or a box.
//
// The normal is always n, from the plane towards the body. Each contact is a
// deepest point of the body (its support point along -n: the bottom of a
// sphere, of a capsule's end, a box's corner) with depth d - n . point
// computed from the shapes' projections: the distance the body must rise
// along n for that point to reach the plane. Exactly touching is a contact
// of depth 0. Any coordinate, radius or d that is not finite gives no
// contact (count 0): undefined geometry never makes a contact.
#pragma once

#include "core/manifold.hpp"
#include "core/shapes.hpp"

namespace zuli {

// At most one contact: the sphere's lowest point cs - rs n.
void plane_sphere_contact(Vec3 n, double d, Vec3 cs, double rs, Manifold& out);

// At most two: the lowest point of each end's sphere that reaches the
// plane, p0's first. A capsule whose ends coincide (a sphere) gives one.
void plane_capsule_contact(Vec3 n, double d, Vec3 cp0, Vec3 cp1, double rc, Manifold& out);

// At most four: the corners at or below the plane, in corner order (corner
// k has the signs - on axis j where bit j of k is set, + where it is clear).
// More than four (a box sunk deep or tilted through the plane): the four
// deepest, ties to the lower corner, still listed in corner order.
void plane_box_contact(Vec3 n, double d, const OrientedBox& box, Manifold& out);

}  // namespace zuli
