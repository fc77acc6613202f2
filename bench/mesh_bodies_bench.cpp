// Spheres and boxes resting on a terrain mesh: our TriangleMesh (in C++)
// against Bullet's btBvhTriangleMeshShape (contactPairTest of a
// btSphereShape or btBoxShape) and ODE's trimesh (dCollide with a dSphere or
// dBox), on the same triangles and bodies.
// Usage: mesh_bodies_bench DIR; bench.py writes DIR/verts.f64 (V x 3),
// faces.i32 (F x 3), spheres.f64 (M x 4: centre, radius) and boxes.f64
// (M x 15: centre, rotation row major, half-extents). Prints one JSON
// object: per-query nanoseconds (median over three passes in random order)
// and contacts per body, for each library and body kind.
#include <ode/ode.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "BulletCollision/BroadphaseCollision/btDbvtBroadphase.h"
#include "BulletCollision/CollisionDispatch/btCollisionDispatcher.h"
#include "BulletCollision/CollisionDispatch/btCollisionWorld.h"
#include "BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h"
#include "BulletCollision/CollisionShapes/btBoxShape.h"
#include "BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h"
#include "BulletCollision/CollisionShapes/btSphereShape.h"
#include "BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h"
#include "bvh/triangle_mesh.hpp"
#include "load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Median ns per query over three passes in fresh random orders, and the
// contacts of the first pass; query(i) returns body i's contact count.
template <class Query>
double median_ns(size_t m, Query query, long& contacts, long& touching) {
    // Every call of median_ns seeds its own generator with the same constant, so each library and
    // body kind meets the same three shuffled orders for the same body count, and the order
    // changes between passes so no library gains from visiting bodies in file order.
    std::vector<size_t> order(m);
    for (size_t i = 0; i < m; ++i) order[i] = i;
    std::mt19937 rng(12345);
    std::vector<double> times;
    // Only the first pass is counted, so the three passes time the same work without tripling the
    // totals.
    contacts = touching = 0;
    for (int pass = 0; pass < 3; ++pass) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            const auto t = Clock::now();
            const int k = query(i);
            times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
            // A body with k = 3 contacts adds 3 to contacts and 1 to touching; a body with none
            // adds nothing to either.
            if (pass == 0) contacts += k, touching += k > 0;
        }
    }
    // The median is taken over all 3 * m single-query timings, not per pass; nth_element only
    // partially orders the list, which is enough to place the middle element.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// Counts only manifold points at distance zero or below, so points Bullet reports as near but
// still apart are left out of the comparison.
struct Count : btCollisionWorld::ContactResultCallback {
    int contacts = 0;
    btScalar addSingleResult(btManifoldPoint& p, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        contacts += p.getDistance() <= 0;
        return 0;
    }
};

// ns is the median query time; contacts and touching are first-pass totals from median_ns.
struct Row {
    double ns;
    long contacts, touching;
};

// One JSON member per call; last drops the trailing separator so the object closes correctly, and
// per_body divides total contacts by body count, e.g. 150 contacts over 100 bodies prints 1.50.
void print(const char* name, const Row& r, size_t m, bool last) {
    printf("\"%s\": {\"ns\": %.0f, \"per_body\": %.2f, \"touching\": %ld}%s", name, r.ns,
           static_cast<double>(r.contacts) / static_cast<double>(m), r.touching, last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: mesh_bodies_bench DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<double> verts = load<double>(dir + "/verts.f64");
    const std::vector<int> faces = load<int>(dir + "/faces.i32");
    const std::vector<double> spheres = load<double>(dir + "/spheres.f64");
    const std::vector<double> boxes = load<double>(dir + "/boxes.f64");
    // Integer division drops any incomplete trailing row.
    const int nv = static_cast<int>(verts.size() / 3), nf = static_cast<int>(faces.size() / 3);
    // Sphere rows are 4 doubles and box rows 15, so these are the body counts of each kind.
    const size_t ms = spheres.size() / 4, mb = boxes.size() / 15;
    // Rebuilds box i from its row: centre at offsets 0 to 2, row-major rotation at 3 to 11,
    // half-extents at 12 to 14, so every library gets the same box.
    const auto box_at = [&](size_t i) {
        const double* b = &boxes[15 * i];
        zuli::OrientedBox o;
        o.c = {b[0], b[1], b[2]};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) o.R.m[r][c] = b[3 + 3 * r + c];
        o.h = {b[12], b[13], b[14]};
        return o;
    };

    // Ours, without and with active edges (reduced box contacts).
    zuli::TriangleSource src{reinterpret_cast<const char*>(verts.data()), 24, 0, 8};
    // The vertex and face vectors live until main returns, so the mesh may read them for all of
    // its queries.
    src.faces = reinterpret_cast<const char*>(faces.data());
    src.f0 = 12, src.f1 = 4, src.face_width = 4, src.vertex_count = nv, src.n = nf;
    const zuli::TriangleMesh mesh(src, nullptr, true);
    // One hit buffer serves every query; clearing it before each call makes its size the count for
    // that body alone.
    std::vector<zuli::MeshHit> hits;
    Row ours_s, ours_b;
    ours_s.ns = median_ns(ms, [&](size_t i) {
        hits.clear();
        // Sphere row i holds the centre at 4i to 4i + 2 and the radius at 4i + 3.
        mesh.sphere({spheres[4 * i], spheres[4 * i + 1], spheres[4 * i + 2]}, spheres[4 * i + 3], hits);
        return static_cast<int>(hits.size());
    }, ours_s.contacts, ours_s.touching);
    ours_b.ns = median_ns(mb, [&](size_t i) {
        hits.clear();
        mesh.box(box_at(i), true, hits);
        return static_cast<int>(hits.size());
    }, ours_b.contacts, ours_b.touching);

    // Bullet, double precision.
    btTriangleIndexVertexArray triangles(nf, const_cast<int*>(faces.data()), 3 * sizeof(int), nv,
                                         const_cast<btScalar*>(verts.data()), 3 * sizeof(btScalar));
    // The two flags ask Bullet for quantized AABB compression and for building the BVH now; the
    // vertex pointer is passed as btScalar, which only matches the f64 file when Bullet uses
    // doubles.
    btBvhTriangleMeshShape bullet_mesh(&triangles, true, true);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    // Neither the ground nor the bodies are ever added to the world; it is only the context for
    // contactPairTest.
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject ground;
    ground.setCollisionShape(&bullet_mesh);
    std::vector<btSphereShape> bullet_spheres;
    // Reserving first keeps the shapes from moving while they are appended, since each collision
    // object keeps the address of bullet_spheres.back().
    bullet_spheres.reserve(ms);
    std::vector<btCollisionObject> sphere_objs(ms);
    for (size_t i = 0; i < ms; ++i) {
        bullet_spheres.emplace_back(spheres[4 * i + 3]);
        sphere_objs[i].setCollisionShape(&bullet_spheres.back());
        // A sphere needs no orientation, so only its centre is set.
        sphere_objs[i].setWorldTransform(
            btTransform(btMatrix3x3::getIdentity(), btVector3(spheres[4 * i], spheres[4 * i + 1], spheres[4 * i + 2])));
    }
    std::vector<btBoxShape> bullet_boxes;
    // Same reason as for the spheres: box_objs hold pointers into bullet_boxes.
    bullet_boxes.reserve(mb);
    std::vector<btCollisionObject> box_objs(mb);
    for (size_t i = 0; i < mb; ++i) {
        const zuli::OrientedBox b = box_at(i);
        // btBoxShape takes half-extents, while the ODE boxes below take full side lengths.
        bullet_boxes.emplace_back(btVector3(b.h.x, b.h.y, b.h.z));
        box_objs[i].setCollisionShape(&bullet_boxes.back());
        const auto& R = b.R.m;
        box_objs[i].setWorldTransform(btTransform(
            btMatrix3x3(R[0][0], R[0][1], R[0][2], R[1][0], R[1][1], R[1][2], R[2][0], R[2][1], R[2][2]),
            btVector3(b.c.x, b.c.y, b.c.z)));
    }
    Row bullet_s, bullet_b;
    bullet_s.ns = median_ns(ms, [&](size_t i) {
        // A fresh counter per query keeps one body's contacts from adding to the next.
        Count c;
        world.contactPairTest(&sphere_objs[i], &ground, c);
        return c.contacts;
    }, bullet_s.contacts, bullet_s.touching);
    bullet_b.ns = median_ns(mb, [&](size_t i) {
        Count c;
        world.contactPairTest(&box_objs[i], &ground, c);
        return c.contacts;
    }, bullet_b.contacts, bullet_b.touching);

    // ODE, double precision.
    dInitODE();
    // The face indices are copied into ODE's own index type instead of reusing the int buffer.
    std::vector<dTriIndex> ode_faces(faces.begin(), faces.end());
    dTriMeshDataID data = dGeomTriMeshDataCreate();
    dGeomTriMeshDataBuildDouble(data, verts.data(), 3 * sizeof(double), nv, ode_faces.data(), 3 * nf,
                                3 * sizeof(dTriIndex));
    // The mesh and bodies are created outside any space and collided one pair at a time with
    // dCollide.
    dGeomID ode_mesh = dCreateTriMesh(nullptr, data, nullptr, nullptr, nullptr);
    std::vector<dGeomID> ode_spheres(ms), ode_boxes(mb);
    for (size_t i = 0; i < ms; ++i) {
        ode_spheres[i] = dCreateSphere(nullptr, spheres[4 * i + 3]);
        dGeomSetPosition(ode_spheres[i], spheres[4 * i], spheres[4 * i + 1], spheres[4 * i + 2]);
    }
    for (size_t i = 0; i < mb; ++i) {
        const zuli::OrientedBox b = box_at(i);
        // dCreateBox takes full side lengths, so each half-extent is doubled.
        ode_boxes[i] = dCreateBox(nullptr, 2 * b.h.x, 2 * b.h.y, 2 * b.h.z);
        dGeomSetPosition(ode_boxes[i], b.c.x, b.c.y, b.c.z);
        const auto& R = b.R.m;
        // dMatrix3 stores three rows of four, the fourth entry of each row being padding set to 0.
        dMatrix3 m = {R[0][0], R[0][1], R[0][2], 0, R[1][0], R[1][1], R[1][2], 0, R[2][0], R[2][1], R[2][2], 0};
        dGeomSetRotation(ode_boxes[i], m);
    }
    // One shared buffer of 64 contacts; each dCollide call passes the same limit, so a body's
    // reported count never exceeds 64.
    std::vector<dContactGeom> contacts(64);
    Row ode_s, ode_b;
    ode_s.ns = median_ns(ms, [&](size_t i) {
        return dCollide(ode_spheres[i], ode_mesh, 64, contacts.data(), sizeof(dContactGeom));
    }, ode_s.contacts, ode_s.touching);
    ode_b.ns = median_ns(mb, [&](size_t i) {
        return dCollide(ode_boxes[i], ode_mesh, 64, contacts.data(), sizeof(dContactGeom));
    }, ode_b.contacts, ode_b.touching);
    // Every geom and the mesh data are destroyed before dCloseODE shuts the library down.
    for (dGeomID g : ode_spheres) dGeomDestroy(g);
    for (dGeomID g : ode_boxes) dGeomDestroy(g);
    dGeomDestroy(ode_mesh);
    dGeomTriMeshDataDestroy(data);
    dCloseODE();

    printf("{\"triangles\": %d, ", nf);
    print("ours_spheres", ours_s, ms, false);
    print("ours_boxes", ours_b, mb, false);
    print("bullet_spheres", bullet_s, ms, false);
    print("bullet_boxes", bullet_b, mb, false);
    print("ode_spheres", ode_s, ms, false);
    print("ode_boxes", ode_b, mb, true);
    printf("}\n");
    return 0;
}
