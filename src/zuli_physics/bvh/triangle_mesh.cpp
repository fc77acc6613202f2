#include "triangle_mesh.hpp"

#include <math.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "active_edges.hpp"
#include "build.hpp"
#include "narrow/box_triangle.hpp"
#include "geometry/distance.hpp"
#include "geometry/reach.hpp"
#include "morton.hpp"
#include "walk.hpp"

namespace zuli {

std::int64_t TriangleSource::face_index(std::int64_t i, int k) const {
    return read_index(faces + i * f0 + k * f1, face_width);
}

Vec3 TriangleSource::vertex(std::int64_t row) const {
    // Without faces, row is triangle * 3 + corner.
    const char* at = faces ? verts + row * s0 : verts + (row / 3) * s0 + (row % 3) * s1;
    double c[3];
    for (int k = 0; k < 3; ++k) std::memcpy(&c[k], at + k * s2, sizeof(double));
    return {c[0], c[1], c[2]};
}

Vec3 TriangleSource::corner(std::int64_t i, int k, bool& outside) const {
    if (!faces) return vertex(i * 3 + k);
    const std::int64_t v = face_index(i, k);
    if (v >= 0 && v < vertex_count) return vertex(v);
    outside = true;
    return {0, 0, 0};
}

SourceCheck check_source(const TriangleSource& src) {
    SourceCheck check;
    if (src.faces) {
        for (std::int64_t i = 0; i < src.n && check.bad_face < 0; ++i)
            for (int k = 0; k < 3; ++k) {
                const std::int64_t v = src.face_index(i, k);
                if (v < 0 || v >= src.vertex_count) {
                    check = {i, k, v, -1};
                    break;
                }
            }
    }
    const std::int64_t rows = src.faces ? src.vertex_count : 3 * src.n;
    for (std::int64_t r = 0; r < rows; ++r) {
        const Vec3 v = src.vertex(r);
        if (!(isfinite(v.x) && isfinite(v.y) && isfinite(v.z))) {
            check.bad_vertex = r;
            break;
        }
    }
    return check;
}

namespace {

using bound::Bounds;
using bound::split;

// Nodes of one level, and leaves, held for a capsule query.
constexpr int kMaxFrontier = 128;

// Capsules of a run whose queries walk the hierarchy together, in a mesh
// of at least kWalkTogetherBytes. A smaller one stays mostly in the
// processor's caches: there walking together gains nothing, and the
// triangles requested first are pushed out of the nearest cache by the
// others' before they are examined (measured: 6% slower for a mesh of
// 0.75 MB, 2% faster for 12 MB, 12% faster for 97 MB).
constexpr int kQueriesAtOnce = 16;
constexpr std::size_t kWalkTogetherBytes = std::size_t{8} << 20;

}  // namespace

TriangleMesh::TriangleMesh(const TriangleSource& src, bool* source_changed, bool active_edges) {
    // The source is read three times (centroid bounds, codes, the copy in
    // the mesh's order) rather than copied once more: fresh memory costs far
    // more to touch the first time than the source does to read again.
    // Triangles sharing a cell keep their order.
    const auto n = static_cast<std::size_t>(src.n);
    bool changed = false;
    Stored<std::uint64_t> codes =
        morton_codes(n, [&](std::size_t i, int k) { return src.corner(static_cast<std::int64_t>(i), k, changed); });
    Stored<Entry> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i] = {codes[i], static_cast<std::uint32_t>(i)};
    sort_by_code(entries);

    tris_.resize(9 * n);
    ids_.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t i = entries[j].index;
        for (int k = 0; k < 3; ++k) {
            const Vec3 v = src.corner(i, k, changed);
            changed = changed || !(isfinite(v.x) && isfinite(v.y) && isfinite(v.z));
            std::memcpy(&tris_[9 * j + 3 * k], &v, sizeof v);
        }
        ids_[j] = i;
        codes[j] = entries[j].code;
    }
    nodes_ = make_nodes(tris_, codes);
    if (active_edges) {
        active_edges_ = true;
        Stored<std::uint32_t> corner;
        if (src.faces) {
            // The faces' vertex indices, read again: one that left the
            // vertices meanwhile (the call then reports the change) names
            // a corner of its own.
            corner.resize(3 * n);
            for (std::size_t j = 0; j < n; ++j)
                for (int k = 0; k < 3; ++k) {
                    const std::int64_t v = src.face_index(ids_[j], k);
                    corner[3 * j + static_cast<std::size_t>(k)] =
                        v >= 0 && v < src.vertex_count ? static_cast<std::uint32_t>(v)
                                                       : static_cast<std::uint32_t>(src.vertex_count + 3 * j) + k;
                }
        } else {
            corner = weld_corners(tris_);
        }
        flags_ = active_edge_flags(tris_, corner);
    }
    if (source_changed) *source_changed = changed;
}

void TriangleMesh::bounds(Vec3& lo, Vec3& hi) const {
    if (nodes_.empty()) {
        lo = {INFINITY, INFINITY, INFINITY};
        hi = {-INFINITY, -INFINITY, -INFINITY};
        return;
    }
    // The root's float bounds are looser; the vertices give the exact ones.
    lo = {INFINITY, INFINITY, INFINITY};
    hi = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t i = 0; i < tris_.size(); i += 3) {
        lo = {std::min(lo.x, tris_[i]), std::min(lo.y, tris_[i + 1]), std::min(lo.z, tris_[i + 2])};
        hi = {std::max(hi.x, tris_[i]), std::max(hi.y, tris_[i + 1]), std::max(hi.z, tris_[i + 2])};
    }
}

std::size_t TriangleMesh::nbytes() const {
    return tris_.size() * sizeof(double) + ids_.size() * sizeof(std::uint32_t) + nodes_.size() * sizeof(MeshNode) +
           flags_.size();
}

void TriangleMesh::overlap(Vec3 lo, Vec3 hi, std::vector<std::int64_t>& out) const {
    if (nodes_.empty()) return;
    const double qlo[3] = {lo.x, lo.y, lo.z}, qhi[3] = {hi.x, hi.y, hi.z};
    const NodeQuery q = node_query(lo, hi);
    const std::size_t start = out.size();
    each_leaf_met(nodes_, q, [&](std::uint32_t leaf) {
        for (std::uint32_t t = leaf_first(leaf); t < leaf_first(leaf) + leaf_count(leaf); ++t) {
            const double* v = &tris_[9 * t];
            bool in = true;
            for (int a = 0; a < 3; ++a)
                in = in && std::min(std::min(v[a], v[3 + a]), v[6 + a]) <= qhi[a] &&
                     std::max(std::max(v[a], v[3 + a]), v[6 + a]) >= qlo[a];
            if (in) out.push_back(ids_[t]);
        }
    });
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

// A capsule query under way. Its nodes are walked level by level, so that
// every node in reach at one level has its children requested from memory
// before any of them is needed, and the leaves in reach have their
// triangles requested as they are found: queries in random order spend most
// of their time waiting for memory, and waits in parallel cost little more
// than one. A level or a set of leaves wider than the scratch (a capsule
// reaching much of the mesh) leaves the walk incomplete; such a query is
// walked again depth first.
struct TriangleMesh::Query {
    Capsule cap;
    NodeQuery nodes;
    std::uint32_t level[2][kMaxFrontier];
    int cur, width;  // the nodes to visit next: level[cur][0, width)
    bool complete;
    int leaves;
    std::uint32_t leaf[kMaxFrontier];  // references
};

[[gnu::always_inline]] inline void TriangleMesh::start(Vec3 c0, Vec3 c1, double radius, Query& query) const {
    query.cap = make_capsule(c0, c1, radius);
    query.cur = 0;
    query.width = 0;
    query.complete = true;
    query.leaves = 0;
    if (nodes_.empty()) return;
    // Nodes meet the axis's bounds grown by the most a triangle in reach can
    // be away (the root's magnitude bounds every triangle's); a NaN anywhere
    // makes every node meet.
    const Capsule& cap = query.cap;
    const double size = bound::magnitude(bounds_of(nodes_[0]));
    const double grow = bound::reach_growth(bound::capsule_reach(radius), size, cap.extent);
    const Vec3 qlo = sub(cap.lo, {grow, grow, grow}), qhi = add(cap.hi, {grow, grow, grow});
    const bool any_nan = isnan(qlo.x) || isnan(qlo.y) || isnan(qlo.z) || isnan(qhi.x) || isnan(qhi.y) || isnan(qhi.z);
    query.nodes = any_nan ? node_query({-INFINITY, -INFINITY, -INFINITY}, {INFINITY, INFINITY, INFINITY})
                          : node_query(qlo, qhi);
    query.level[0][0] = 0;
    query.width = 1;
}

[[gnu::always_inline]] inline void TriangleMesh::request_triangles(std::uint32_t leaf) const {
    const char* first = reinterpret_cast<const char*>(&tris_[9 * leaf_first(leaf)]);
    for (std::uint32_t b = 0; b < 9 * sizeof(double) * leaf_count(leaf); b += 64) __builtin_prefetch(first + b);
    // And its face indices, which its hits read.
    __builtin_prefetch(&ids_[leaf_first(leaf)]);
}

[[gnu::always_inline]] inline void TriangleMesh::next_level(Query& query) const {
    // Counts in locals: the stores into the index arrays could otherwise
    // alias them.
    const std::uint32_t* cur = query.level[query.cur];
    std::uint32_t* next = query.level[1 - query.cur];
    const NodeQuery q = query.nodes;
    int width = 0, leaves = query.leaves;
    for (int k = 0; k < query.width; ++k) {
        const MeshNode& nd = nodes_[cur[k]];
        for (unsigned m = meeting(nd, q); m != 0; m &= m - 1) {
            const std::uint32_t ref = nd.child[__builtin_ctz(m)];
            if (is_leaf(ref) ? leaves == kMaxFrontier : width == kMaxFrontier) {
                query.complete = false;
                query.width = 0;
                return;
            }
            if (is_leaf(ref)) {
                request_triangles(ref);
                query.leaf[leaves++] = ref;
            } else {
                const char* node = reinterpret_cast<const char*>(&nodes_[node_index(ref)]);
                __builtin_prefetch(node);
                __builtin_prefetch(node + 64);
                next[width++] = node_index(ref);
            }
        }
    }
    query.cur = 1 - query.cur;
    query.width = width;
    query.leaves = leaves;
}

[[gnu::always_inline]] inline void TriangleMesh::examine(const Capsule& cap, std::uint32_t leaf,
                                                         std::vector<MeshHit>& out) const {
    const std::uint32_t first = leaf_first(leaf);
    int which[kLeafTriangles];
    TriangleContact found[kLeafTriangles];
    const int hits = capsule_triangle_run(cap, &tris_[9 * first], static_cast<int>(leaf_count(leaf)), which, found);
    for (int k = 0; k < hits; ++k)
        out.push_back({ids_[first + static_cast<std::uint32_t>(which[k])], found[k].point, found[k].normal,
                       found[k].depth});
}

[[gnu::always_inline]] inline void TriangleMesh::finish(Query& query, std::vector<MeshHit>& out) const {
    const std::size_t start = out.size();
    if (query.complete) {
        for (int k = 0; k < query.leaves; ++k) examine(query.cap, query.leaf[k], out);
    } else {
        // Depth first; the leaves' triangles are requested a scratch full
        // ahead.
        int gathered = 0;
        each_leaf_met(nodes_, query.nodes, [&](std::uint32_t leaf) {
            if (gathered == kMaxFrontier) {
                for (int k = 0; k < gathered; ++k) examine(query.cap, query.leaf[k], out);
                gathered = 0;
            }
            request_triangles(leaf);
            query.leaf[gathered++] = leaf;
        });
        for (int k = 0; k < gathered; ++k) examine(query.cap, query.leaf[k], out);
    }
    // Into ascending face order (a capsule lying across much of a mesh has
    // tens of thousands of hits: the sort must stay n log n).
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
              [](const MeshHit& a, const MeshHit& b) { return a.triangle < b.triangle; });
}

void TriangleMesh::capsule(Vec3 c0, Vec3 c1, double radius, std::vector<MeshHit>& out) const {
    // Undefined geometry makes no contact (the step alone would report
    // every triangle for a NaN radius).
    if (!(finite3(c0) && finite3(c1) && radius - radius == 0)) return;
    Query query;
    start(c0, c1, radius, query);
    while (query.width > 0) next_level(query);
    finish(query, out);
}

void TriangleMesh::capsules(const CapsuleRows& rows, std::int64_t begin, std::int64_t end, std::vector<MeshHit>& out,
                            std::int64_t* ends) const {
    if (nbytes() < kWalkTogetherBytes) {
        for (std::int64_t j = begin; j < end; ++j) {
            capsule(rows.p0.vec3(j), rows.p1.vec3(j), rows.r.at(j), out);
            ends[j - begin] = static_cast<std::int64_t>(out.size());
        }
        return;
    }
    // Queries walk their levels in turn, so that memory delivers one
    // query's nodes and triangles while the others' are tested.
    Query queries[kQueriesAtOnce];
    for (std::int64_t j = begin; j < end; j += kQueriesAtOnce) {
        const int n = static_cast<int>(std::min<std::int64_t>(kQueriesAtOnce, end - j));
        for (int k = 0; k < n; ++k) {
            const Vec3 c0 = rows.p0.vec3(j + k), c1 = rows.p1.vec3(j + k);
            const double r = rows.r.at(j + k);
            start(c0, c1, r, queries[k]);
            // As capsule(): a capsule that is not finite walks nothing.
            if (!(finite3(c0) && finite3(c1) && r - r == 0)) queries[k].width = 0, queries[k].leaves = 0;
        }
        for (bool walking = true; walking;) {
            walking = false;
            for (int k = 0; k < n; ++k) {
                if (queries[k].width == 0) continue;
                next_level(queries[k]);
                walking = true;
            }
        }
        for (int k = 0; k < n; ++k) {
            finish(queries[k], out);
            ends[j + k - begin] = static_cast<std::int64_t>(out.size());
        }
    }
}

namespace {

// Does the box of the triangle's 9 coordinates meet [lo, hi] (closed)? The
// query's bounds are grown by the rounding margin, so a triangle that misses
// them is surely out of reach.
bool triangle_meets(const double* p, Vec3 lo, Vec3 hi) {
    const double l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
    for (int a = 0; a < 3; ++a) {
        const double x = p[a], y = p[3 + a], z = p[6 + a];
        const double mn = x < y ? (x < z ? x : z) : (y < z ? y : z);
        const double mx = x > y ? (x > z ? x : z) : (y > z ? y : z);
        if (mn > h[a] || mx < l[a]) return false;
    }
    return true;
}

// Is the feature of a closest point inactive by the triangle's flags?
bool inactive(Feature f, std::uint8_t flags) {
    switch (f) {
        case Feature::Face: return false;
        case Feature::VertexA: return !(flags & vertex_bit(0));
        case Feature::VertexB: return !(flags & vertex_bit(1));
        case Feature::VertexC: return !(flags & vertex_bit(2));
        case Feature::EdgeAB: return !(flags & edge_bit(0));
        case Feature::EdgeBC: return !(flags & edge_bit(1));
        case Feature::EdgeCA: return !(flags & edge_bit(2));
    }
    return false;
}

}  // namespace

void TriangleMesh::sphere(Vec3 c, double r, std::vector<MeshHit>& out) const {
    if (nodes_.empty() || !(finite3(c) && r - r == 0) || !(r > 0)) return;
    // Nodes meet the sphere's bounds grown by a rounding margin (as a
    // capsule's, reach.hpp): they hold every triangle it may touch.
    const double size = bound::magnitude(bounds_of(nodes_[0]));
    const double grow = bound::reach_growth(r, size, magnitude({c}));
    const Vec3 qlo = sub(c, {grow, grow, grow}), qhi = add(c, {grow, grow, grow});
    const NodeQuery q = node_query(qlo, qhi);
    const std::size_t start = out.size();
    each_leaf_met(nodes_, q, [&](std::uint32_t leaf) {
        for (std::uint32_t t = leaf_first(leaf); t < leaf_first(leaf) + leaf_count(leaf); ++t) {
            const double* p = &tris_[9 * t];
            // A triangle whose box misses the grown bounds is out of reach.
            if (!triangle_meets(p, qlo, qhi)) continue;
            const Vec3 v0 = {p[0], p[1], p[2]}, v1 = {p[3], p[4], p[5]}, v2 = {p[6], p[7], p[8]};
            const Vec3 cr = cross(sub(v1, v0), sub(v2, v0));
            const double area2 = norm3(cr.x, cr.y, cr.z);
            if (!(area2 > 0)) continue;  // degenerate: never hits
            const TrianglePoint tp = closest_on_triangle(c, v0, v1, v2);
            const Vec3 d = sub(c, tp.point);
            const double dist = norm3(d.x, d.y, d.z);
            if (!(dist < r)) continue;
            // The face normal turned towards the centre (a centre on the
            // plane keeps the winding's), and the centre's height along it.
            Vec3 face = direction(cr, area2);
            double height = dot(sub(c, v0), face);
            if (height < 0) face = neg(face), height = -height;
            const bool by_face = tp.feature == Feature::Face || !(dist > 0) ||
                                 (active_edges_ && inactive(tp.feature, flags_[t]));
            out.push_back(by_face ? MeshHit{ids_[t], tp.point, face, r - height}
                                  : MeshHit{ids_[t], tp.point, direction(d, dist), r - dist});
        }
    });
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
              [](const MeshHit& a, const MeshHit& b) { return a.triangle < b.triangle; });
}

void TriangleMesh::spheres(const SphereRows& rows, std::int64_t begin, std::int64_t end, std::vector<MeshHit>& out,
                           std::int64_t* ends) const {
    for (std::int64_t j = begin; j < end; ++j) {
        sphere(rows.c.vec3(j), rows.r.at(j), out);
        ends[j - begin] = static_cast<std::int64_t>(out.size());
    }
}

void TriangleMesh::box(const OrientedBox& b, bool reduce, std::vector<MeshHit>& out) const {
    const Mat3& R = b.R;
    if (nodes_.empty() || !all_finite({b.c.x, b.c.y, b.c.z, b.h.x, b.h.y, b.h.z, R.m[0][0], R.m[0][1], R.m[0][2],
                                       R.m[1][0], R.m[1][1], R.m[1][2], R.m[2][0], R.m[2][1], R.m[2][2]}))
        return;
    // The box's bounds, grown by a rounding margin (reach.hpp): nodes meeting
    // them hold every triangle it may overlap.
    const Vec3 reach = {(fabs(R.m[0][0]) * b.h.x + fabs(R.m[0][1]) * b.h.y) + fabs(R.m[0][2]) * b.h.z,
                        (fabs(R.m[1][0]) * b.h.x + fabs(R.m[1][1]) * b.h.y) + fabs(R.m[1][2]) * b.h.z,
                        (fabs(R.m[2][0]) * b.h.x + fabs(R.m[2][1]) * b.h.y) + fabs(R.m[2][2]) * b.h.z};
    const double size = bound::magnitude(bounds_of(nodes_[0]));
    const double grow = bound::reach_growth(0.0, size, magnitude({add(b.c, reach), sub(b.c, reach)}));
    const Vec3 g = {grow, grow, grow};
    const Vec3 qlo = sub(sub(b.c, reach), g), qhi = add(add(b.c, reach), g);
    const NodeQuery q = node_query(qlo, qhi);
    const std::size_t start = out.size();
    each_leaf_met(nodes_, q, [&](std::uint32_t leaf) {
        for (std::uint32_t t = leaf_first(leaf); t < leaf_first(leaf) + leaf_count(leaf); ++t) {
            const double* p = &tris_[9 * t];
            if (!triangle_meets(p, qlo, qhi)) continue;
            Manifold m;
            box_triangle_contact_finite(b, {p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]},
                                 active_edges_ ? flags_[t] : kAllActive, m);
            for (int i = 0; i < m.count; ++i) out.push_back({ids_[t], m.points[i], m.normal, m.depths[i]});
        }
    });
    // Ascending face order, each triangle's contacts together in their order.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                     [](const MeshHit& x, const MeshHit& y) { return x.triangle < y.triangle; });
    if (reduce) out.resize(reduce_box_contacts(out, start));
}

void TriangleMesh::boxes(const BoxRows& rows, bool reduce, std::int64_t begin, std::int64_t end,
                         std::vector<MeshHit>& out, std::int64_t* ends) const {
    for (std::int64_t j = begin; j < end; ++j) {
        box(rows.box(j), reduce, out);
        ends[j - begin] = static_cast<std::int64_t>(out.size());
    }
}

namespace {

// Twice the area of triangle (a, b, c), as the length of the cross product.
double area2(Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 w = cross(sub(b, a), sub(c, a));
    return norm3(w.x, w.y, w.z);
}

// The index in `idx` of the hit maximising value(hit), the first of equal
// ones; -1 for none above `floor`.
template <class Value>
int pick(const std::vector<MeshHit>& hits, const std::vector<std::size_t>& idx, double floor, Value value) {
    int at = -1;
    double best = floor;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        const double v = value(hits[idx[i]]);
        if (v > best) best = v, at = static_cast<int>(i);
    }
    return at;
}

}  // namespace

std::size_t reduce_box_contacts(std::vector<MeshHit>& hits, std::size_t begin) {
    const std::size_t end = hits.size();
    if (end - begin <= 1) return end;
    // Patches by normal, in order.
    std::vector<std::vector<std::size_t>> patches;
    for (std::size_t i = begin; i < end; ++i) {
        bool placed = false;
        for (auto& patch : patches)
            if (dot(hits[patch[0]].normal, hits[i].normal) >= kPatchCos) {
                patch.push_back(i);
                placed = true;
                break;
            }
        if (!placed) patches.push_back({i});
    }
    std::vector<std::size_t> keep;
    for (const auto& patch : patches) {
        if (patch.size() <= 4) {
            keep.insert(keep.end(), patch.begin(), patch.end());
            continue;
        }
        int a = pick(hits, patch, -INFINITY, [](const MeshHit& h) { return h.depth; });
        const Vec3 first = hits[patch[a]].point;
        const int b = pick(hits, patch, 0.0, [&](const MeshHit& h) { return length_squared(sub(h.point, first)); });
        if (b < 0) {  // every point at one place
            keep.push_back(patch[a]);
            continue;
        }
        const Vec3 pb = hits[patch[b]].point;
        // An equally deep point farthest from b serves instead of the first
        // deepest: the two then span the patch, and the depth stays.
        const double deepest = hits[patch[a]].depth;
        const int far = pick(hits, patch, 0.0, [&](const MeshHit& h) {
            return h.depth >= deepest * (1 - 1e-9) ? length_squared(sub(h.point, pb)) : 0.0;
        });
        if (far >= 0) a = far;
        const Vec3 pa = hits[patch[a]].point;
        keep.push_back(patch[a]);
        keep.push_back(patch[b]);
        const int c = pick(hits, patch, 0.0, [&](const MeshHit& h) { return area2(pa, pb, h.point); });
        if (c < 0) continue;  // all on one line
        const Vec3 pc = hits[patch[c]].point;
        keep.push_back(patch[c]);
        // The fourth on the other side of line a-b from c: the most area of
        // the triangle it makes with a and b, among points whose triangle
        // with a, b faces the other way from c's.
        const Vec3 side = cross(sub(pb, pa), sub(pc, pa));
        const int d = pick(hits, patch, 0.0, [&](const MeshHit& h) {
            const Vec3 w = cross(sub(pb, pa), sub(h.point, pa));
            return dot(w, side) < 0 ? norm3(w.x, w.y, w.z) : 0.0;
        });
        if (d >= 0) keep.push_back(patch[d]);
    }
    std::sort(keep.begin(), keep.end());
    std::vector<MeshHit> kept;
    kept.reserve(keep.size());
    for (std::size_t i : keep) kept.push_back(hits[i]);
    std::copy(kept.begin(), kept.end(), hits.begin() + static_cast<std::ptrdiff_t>(begin));
    return begin + kept.size();
}

}  // namespace zuli
