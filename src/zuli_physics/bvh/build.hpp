// The hierarchy of a mesh's triangles: a binary tree split along the Morton
// curve, collapsed into nodes of up to four children.
#pragma once

#include <cstdint>

#include "core/storage.hpp"
#include "node.hpp"

namespace zuli {

// The nodes of a mesh of these triangles (9 doubles each), whose codes
// ascend. Every node has two to four children (but that of a mesh of one
// leaf), so there are fewer nodes than leaves, which hold two triangles or
// more. The shape follows from the triangles alone.
Stored<MeshNode> make_nodes(const Stored<double>& tris, const Stored<std::uint64_t>& codes);

}  // namespace zuli
