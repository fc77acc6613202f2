// Capsule against capsule.
#pragma once

#include "core/manifold.hpp"

namespace zuli {

// The largest angle between two axes that still count as parallel: their
// cross product's squared length at most sin^2(2 degrees) times the
// product of their squared lengths. Capsules lying side by side within it
// report both ends of their overlap, so that a solver can hold them level.
inline constexpr double kParallelSin2 = 0.0012179748700879012;  // sin(2 deg)^2

// At most two contacts, normal from a towards b. The first is at the
// closest points of the two axes (the deepest: its depth is the least
// translation), the second, for axes parallel within kParallelSin2, at the
// end of the stretch where they lie side by side that is farther from the
// first, with its depth along the normal (at most the first's). Exactly touching is a contact of
// depth 0. Axes that meet take the normal of their cross product (or, when
// parallel, perpendicular() to a's axis), turned from a's centre towards
// b's. Any input that is not finite gives no contact.
void capsule_capsule_contact(Vec3 ap0, Vec3 ap1, double ra, Vec3 bp0, Vec3 bp1, double rb, Manifold& out);

}  // namespace zuli
