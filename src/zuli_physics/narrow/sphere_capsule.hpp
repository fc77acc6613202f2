// Sphere against capsule.
#pragma once

#include "core/manifold.hpp"

namespace zuli {

// At most one contact, normal from the sphere towards the capsule: the
// sphere against the ball of the capsule's axis point closest to its
// centre. Exactly touching is a contact of depth 0. A centre on the axis
// takes a normal perpendicular to the axis (perpendicular()). Any input that
// is not finite gives no contact.
void sphere_capsule_contact(Vec3 cs, double rs, Vec3 cp0, Vec3 cp1, double rc, Manifold& out);

}  // namespace zuli
