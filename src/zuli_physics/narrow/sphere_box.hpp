// Sphere against oriented box.
#pragma once

#include "core/manifold.hpp"
#include "core/shapes.hpp"

namespace zuli {

// One contact or none, normal from the sphere towards the box. Exactly
// touching is a contact of depth 0. A centre inside the box is pushed out
// through the nearest face.
void sphere_box_contact(Vec3 cs, double rs, const OrientedBox& box, Manifold& out);

}  // namespace zuli
