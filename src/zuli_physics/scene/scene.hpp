// Every contact of a frame: bodies against each other and against a static
// world of triangle meshes and planes, in one ordered list.
//
//   bound      each body's bounds, widened so that they surely hold it;
//              the first body that is not finite or has a negative radius
//              or half-extent stops the frame before anything else runs
//   broad      the body pairs whose bounds overlap (broadphase/sweep)
//   narrow     tasks, each a run of work of one kind: a run of bodies
//              against one mesh, a run against one plane, a run of body
//              pairs; each task appends its contacts to its own list. The
//              mesh and plane tasks run beside the broad phase, the pair
//              tasks after it
//   write      the lists into the caller's arrays, in id order
//
// Ids number the static shapes first (meshes, then planes), then spheres,
// capsules and boxes. Plane and pair tasks are laid out in the order of the
// ids of their contacts (the planes' bodies in id order, then the body
// pairs, which the broad phase sorts), so their lists in task order are
// those contacts sorted by (a, b). A mesh's bodies are queried along a
// Morton curve through their centres instead, so that consecutive queries
// walk the same nodes and triangles (a third less time for 100,000 bodies
// on a million triangles than in the callers' order); each body's rows are
// found again through where its query put them, and written in id order.
// Whichever thread ran a task, the result is the same bits.
//
// Each contact is what the pair's own routine gives (sphere_sphere_contact,
// ..., TriangleMesh::sphere/capsule/box with reduced box contacts), in that
// routine's order: the static shape or the body of the lower kind always
// comes first, so no normal is turned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "broadphase/sweep.hpp"
#include "bvh/triangle_mesh.hpp"
#include "core/shape_rows.hpp"

namespace zuli::scene {

enum class Kind : std::uint8_t { Sphere, Capsule, Box };

// The bodies of a frame, as rows of the caller's arrays.
struct Bodies {
    SphereRows spheres{};
    CapsuleRows capsules{};
    BoxRows boxes{};
    std::int64_t sphere_count = 0, capsule_count = 0, box_count = 0;

    std::int64_t count() const { return sphere_count + capsule_count + box_count; }
};

// The static world. The meshes are the caller's and outlive every frame.
struct World {
    std::vector<const TriangleMesh*> meshes;
    std::vector<Vec3> mesh_lo, mesh_hi;  // each mesh's bounds()
    std::vector<Vec3> plane_normals;  // unit length
    std::vector<double> plane_offsets;

    void add_mesh(const TriangleMesh* mesh);
    std::int64_t static_count() const {
        return static_cast<std::int64_t>(meshes.size() + plane_normals.size());
    }
};

// Bit sets for every id, the broad phase's rule: ids i and j pair only if
// groups[i] & masks[j] and groups[j] & masks[i] are both non-zero. Without
// arrays every pair may touch.
struct Filter {
    const char* groups = nullptr;
    const char* masks = nullptr;
    std::ptrdiff_t group_stride = 0, mask_stride = 0;
    int group_width = 0, mask_width = 0;

    bool allows(std::int64_t i, std::int64_t j) const;
};

// One contact row: ids a < b, the normal from a towards b, the point, the
// depth, and the caller's face index for a mesh contact (-1 otherwise).
struct Contact {
    std::int32_t a, b;
    Vec3 normal, point;
    double depth;
    std::int64_t triangle;
};

// The first body a frame refuses: a coordinate, radius or rotation entry
// that is not finite, or a negative radius or half-extent. `kind` is -1
// when every body is fine; `field` names the array ("c", "r", "p0", "p1",
// "R", "h") and `column` the element within the row.
struct BadBody {
    int kind = -1;
    std::int64_t row = 0;
    const char* field = "";
    int column = 0;
    double value = 0;
    bool negative = false;  // else: not finite
};

// What a frame needs beyond its result, kept by the owner between frames:
// once it has seen a frame as large, the next allocates nothing.
struct Work {
    std::vector<double> lo, hi;  // the bodies' bounds, (N, 3)
    broad::Sweep sweep;
    std::vector<std::vector<std::uint64_t>> found;
    std::vector<std::uint32_t> count;
    std::vector<std::int32_t> pairs;  // (P, 2) body rows, sorted
    struct Task {
        enum Type : std::uint8_t { Mesh, Plane, Pairs } type;
        std::int32_t which;  // the mesh or the plane
        std::int64_t begin, end;
    };
    std::vector<Task> tasks;
    std::vector<std::vector<Contact>> lists;  // one a task
    // The bodies in the order the meshes query them, each body's position
    // in it, and the radix sort's working memory.
    std::vector<std::uint32_t> order, position;
    std::vector<std::uint64_t> keys, sorted;
    std::vector<std::uint32_t> buckets;
    // For mesh k and body i (at k * N + i): where its rows start in its
    // task's list, how many there are, and where they go in the result.
    std::vector<std::uint32_t> mesh_from, mesh_count;
    std::vector<std::int64_t> mesh_start;
    std::int64_t mesh_tasks = 0;  // tasks [0, mesh_tasks) query meshes
    std::vector<std::int64_t> starts;  // each later task's first row in the result
};

// Checks every body and writes the bounds; returns the first refused body.
BadBody bound_bodies(const Bodies& bodies, Work& work);

// The contacts of a frame whose bounds are in `work`, into work.lists, on up
// to `threads` threads; returns how many there are.
std::int64_t find_contacts(const World& world, const Bodies& bodies, const Filter& filter, int threads, Work& work);

// The caller's result arrays, C-contiguous with room for the rows: a and b
// int32 (K,), normal and point (K, 3), depth (K,), triangle int64 (K,).
// Given as bytes: NumPy allows unaligned arrays, so elements are copied in.
struct ContactArrays {
    char *a, *b, *normal, *point, *depth, *triangle;
};

// Writes the rows that find_contacts() found, on up to `threads` threads.
void write_contacts(const Work& work, const ContactArrays& out, int threads);

}  // namespace zuli::scene
