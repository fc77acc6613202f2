#include <math.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "build.hpp"
#include "morton.hpp"
#include "triangle_mesh.hpp"

namespace zuli {

namespace {

// A 64-bit hash of some bytes, eight at a time (multiply and shift): not
// cryptographic, only a check against accidental damage.
std::uint64_t mix(std::uint64_t h, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, std::min<std::size_t>(8, bytes - i));
        h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
    }
    return (h ^ bytes) * 0xbf58476d1ce4e5b9ULL;
}

}  // namespace

std::uint64_t state_checksum(const Stored<double>& tris, const Stored<std::uint32_t>& ids,
                             const Stored<MeshNode>& nodes, const Stored<std::uint8_t>& flags) {
    std::uint64_t h = 0x5a554c49;  // "ZULI"
    h = mix(h, tris.data(), tris.size() * sizeof(double));
    h = mix(h, ids.data(), ids.size() * sizeof(std::uint32_t));
    h = mix(h, nodes.data(), nodes.size() * sizeof(MeshNode));
    // Without flags the sum is that of the state before them.
    return flags.empty() ? h : mix(h, flags.data(), flags.size());
}

std::uint64_t TriangleMesh::checksum() const { return state_checksum(tris_, ids_, nodes_, flags_); }

bool TriangleMesh::from_state(Stored<double> tris, Stored<std::uint32_t> ids, Stored<MeshNode> nodes,
                              Stored<std::uint8_t> flags, bool active_edges, std::uint64_t checksum,
                              TriangleMesh& mesh) {
    if (state_checksum(tris, ids, nodes, flags) != checksum) return false;
    const std::size_t n = ids.size();
    if (tris.size() != 9 * n || static_cast<std::int64_t>(n) > kMaxMeshTriangles) return false;
    // Flags, one a triangle, only with active edges; any bits are harmless.
    if (flags.size() != (active_edges ? n : 0)) return false;
    std::vector<bool> seen(n);
    for (std::uint32_t id : ids) {
        if (id >= n || seen[id]) return false;
        seen[id] = true;
    }
    for (double x : tris)
        if (!isfinite(x)) return false;
    // The mesh's order ascends in code; the tree's depth bound rests on it.
    const Stored<std::uint64_t> codes = morton_codes(tris);
    if (!std::is_sorted(codes.begin(), codes.end())) return false;
    const Stored<MeshNode> expected = make_nodes(tris, codes);
    if (nodes.size() != expected.size() ||
        (n && std::memcmp(nodes.data(), expected.data(), nodes.size() * sizeof(MeshNode)) != 0))
        return false;
    mesh.tris_ = std::move(tris);
    mesh.ids_ = std::move(ids);
    mesh.nodes_ = std::move(nodes);
    mesh.flags_ = std::move(flags);
    mesh.active_edges_ = active_edges;
    return true;
}

}  // namespace zuli
