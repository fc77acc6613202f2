// A frame of a mixed pile on a terrain: Bullet's collision world
// (btDbvtBroadphase, the default dispatcher, the terrain a
// btBvhTriangleMeshShape) and ODE's spaces (sweep and prune, and hash) with
// dCollide, on the same triangles and bodies, jittered the same way each
// frame.
// Usage: scene_bench DIR [PASSES [PEERS]], PEERS a comma-separated choice of
// bullet, ode_sap and ode_hash (all by default); bench.py writes DIR/verts.f64 (V x 3),
// faces.i32 (T x 3), spheres.f64 (S x 4: centre, radius), capsules.f64
// (C x 7: end points, radius), boxes.f64 (B x 15: centre, rotation row major,
// half-extents) and jitter.f64 (J x N x 3: each frame's offsets, the bodies
// in id order). Prints one JSON object: per peer the median ms a frame, the
// touching pairs and contact points a frame; and writes the pairs each peer
// reports in frame 0 as ids (mesh 0, then the bodies) to DIR/<peer>_pairs.i32.
#include <ode/ode.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BulletCollision/BroadphaseCollision/btDbvtBroadphase.h"
#include "BulletCollision/CollisionDispatch/btCollisionDispatcher.h"
#include "BulletCollision/CollisionDispatch/btCollisionWorld.h"
#include "BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h"
#include "BulletCollision/CollisionShapes/btBoxShape.h"
#include "BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h"
#include "BulletCollision/CollisionShapes/btCapsuleShape.h"
#include "BulletCollision/CollisionShapes/btSphereShape.h"
#include "BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h"
#include "load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A body as the peers take it: a shape in its own frame, placed by a
// rotation (row major) and a position.
struct Body {
    enum Kind { Sphere, Capsule, Box } kind;
    double size[3];  // radius; radius, length; half-extents
    double R[9];
    double p[3];
};

// The rotation taking z to the unit vector d (a capsule's axis in the
// peers' frames), row major.
void z_to(const double d[3], double R[9]) {
    // Any orthonormal frame whose third column is d.
    double a[3] = {1, 0, 0};
    if (std::abs(d[0]) > 0.9) a[0] = 0, a[1] = 1;
    double x[3] = {a[1] * d[2] - a[2] * d[1], a[2] * d[0] - a[0] * d[2], a[0] * d[1] - a[1] * d[0]};
    const double lx = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    for (double& v : x) v /= lx;
    const double y[3] = {d[1] * x[2] - d[2] * x[1], d[2] * x[0] - d[0] * x[2], d[0] * x[1] - d[1] * x[0]};
    for (int r = 0; r < 3; ++r) R[3 * r] = x[r], R[3 * r + 1] = y[r], R[3 * r + 2] = d[r];
}

std::vector<Body> read_bodies(const std::string& dir) {
    std::vector<Body> out;
    const std::vector<double> s = load<double>(dir + "/spheres.f64");
    const std::vector<double> c = load<double>(dir + "/capsules.f64");
    const std::vector<double> b = load<double>(dir + "/boxes.f64");
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (size_t i = 0; i < s.size() / 4; ++i) {
        Body x{Body::Sphere, {s[4 * i + 3], 0, 0}, {}, {s[4 * i], s[4 * i + 1], s[4 * i + 2]}};
        std::copy(I, I + 9, x.R);
        out.push_back(x);
    }
    for (size_t i = 0; i < c.size() / 7; ++i) {
        const double* q = &c[7 * i];
        double d[3] = {q[3] - q[0], q[4] - q[1], q[5] - q[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len > 0)
            for (double& v : d) v /= len;
        else
            d[0] = 0, d[1] = 0, d[2] = 1;
        Body x{Body::Capsule, {q[6], len, 0}, {}, {(q[0] + q[3]) / 2, (q[1] + q[4]) / 2, (q[2] + q[5]) / 2}};
        z_to(d, x.R);
        out.push_back(x);
    }
    for (size_t i = 0; i < b.size() / 15; ++i) {
        const double* q = &b[15 * i];
        Body x{Body::Box, {q[12], q[13], q[14]}, {}, {q[0], q[1], q[2]}};
        std::copy(q + 3, q + 12, x.R);
        out.push_back(x);
    }
    return out;
}

struct Result {
    std::vector<double> ms;
    long pairs = 0, points = 0;  // summed over the timed frames
    int frames = 0;
    std::vector<std::pair<int, int>> first;  // frame 0's pairs
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

void report(const char* name, const Result& r, const std::string& dir) {
    std::vector<int> flat;
    for (auto [a, b] : r.first) flat.push_back(std::min(a, b)), flat.push_back(std::max(a, b));
    FILE* f = fopen((dir + "/" + name + "_pairs.i32").c_str(), "wb");
    if (f) {
        fwrite(flat.data(), sizeof(int), flat.size(), f);
        fclose(f);
    }
    printf("\"%s\": {\"ms\": %.3f, \"pairs\": %.1f, \"points\": %.1f}", name, median(r.ms),
           static_cast<double>(r.pairs) / r.frames, static_cast<double>(r.points) / r.frames);
}

struct Frames {
    const std::vector<Body>& bodies;
    const std::vector<double>& jitter;
    size_t count() const { return jitter.size() / (3 * bodies.size()); }
    // Body i's position in frame f.
    void at(size_t f, size_t i, double out[3]) const {
        const double* j = &jitter[3 * (f * bodies.size() + i)];
        for (int k = 0; k < 3; ++k) out[k] = bodies[i].p[k] + j[k];
    }
};

Result run_bullet(const std::vector<double>& verts, const std::vector<int>& faces, const Frames& frames,
                  int passes) {
    const std::vector<Body>& bodies = frames.bodies;
    const int nv = static_cast<int>(verts.size() / 3), nf = static_cast<int>(faces.size() / 3);
    btTriangleIndexVertexArray triangles(nf, const_cast<int*>(faces.data()), 3 * sizeof(int), nv,
                                         const_cast<btScalar*>(verts.data()), 3 * sizeof(btScalar));
    btBvhTriangleMeshShape terrain(&triangles, true, true);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    btCollisionObject ground;
    ground.setCollisionShape(&terrain);
    ground.setUserIndex(0);
    ground.setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT);
    world.addCollisionObject(&ground, 1, -1 ^ 1);  // static: never paired with itself
    std::vector<std::unique_ptr<btCollisionShape>> shapes;
    std::vector<btCollisionObject> objs(bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Body& b = bodies[i];
        if (b.kind == Body::Sphere)
            shapes.emplace_back(new btSphereShape(b.size[0]));
        else if (b.kind == Body::Capsule)
            shapes.emplace_back(new btCapsuleShapeZ(b.size[0], b.size[1]));
        else
            shapes.emplace_back(new btBoxShape(btVector3(b.size[0], b.size[1], b.size[2])));
        objs[i].setCollisionShape(shapes.back().get());
        objs[i].setUserIndex(static_cast<int>(i) + 1);
        world.addCollisionObject(&objs[i], 2, -1);
    }
    auto place = [&](size_t f) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            const double* R = bodies[i].R;
            double p[3];
            frames.at(f, i, p);
            objs[i].setWorldTransform(btTransform(btMatrix3x3(R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]),
                                                  btVector3(p[0], p[1], p[2])));
        }
    };
    Result r;
    place(0);
    world.performDiscreteCollisionDetection();  // the broad phase's first insertion
    for (int pass = 0; pass < passes; ++pass)
        for (size_t f = 0; f < frames.count(); ++f) {
            place(f);
            const auto t = Clock::now();
            world.performDiscreteCollisionDetection();
            r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            // Touching pairs and points: Bullet also keeps points of
            // separated pairs within its margin.
            const int manifolds = dispatcher.getNumManifolds();
            for (int m = 0; m < manifolds; ++m) {
                const btPersistentManifold* pm = dispatcher.getManifoldByIndexInternal(m);
                int touching = 0;
                for (int k = 0; k < pm->getNumContacts(); ++k) touching += pm->getContactPoint(k).getDistance() <= 0;
                r.points += touching;
                r.pairs += touching > 0;
                if (pass == 0 && f == 0 && touching > 0)
                    r.first.push_back({pm->getBody0()->getUserIndex(), pm->getBody1()->getUserIndex()});
            }
            ++r.frames;
        }
    for (auto& o : objs) world.removeCollisionObject(&o);
    world.removeCollisionObject(&ground);
    return r;
}

struct OdeFrame {
    std::vector<dContactGeom> contacts = std::vector<dContactGeom>(32);
    long pairs = 0, points = 0;
    std::vector<std::pair<int, int>>* first = nullptr;
};

void near(void* data, dGeomID a, dGeomID b) {
    OdeFrame& f = *static_cast<OdeFrame*>(data);
    const int n = dCollide(a, b, 32, f.contacts.data(), sizeof(dContactGeom));
    f.points += n;
    f.pairs += n > 0;
    if (n > 0 && f.first)
        f.first->push_back({static_cast<int>(reinterpret_cast<intptr_t>(dGeomGetData(a))),
                            static_cast<int>(reinterpret_cast<intptr_t>(dGeomGetData(b)))});
}

Result run_ode(const std::vector<double>& verts, const std::vector<int>& faces, const Frames& frames, int passes,
               bool sap) {
    const std::vector<Body>& bodies = frames.bodies;
    const int nv = static_cast<int>(verts.size() / 3), nf = static_cast<int>(faces.size() / 3);
    dSpaceID space = sap ? dSweepAndPruneSpaceCreate(nullptr, dSAP_AXES_XYZ) : dHashSpaceCreate(nullptr);
    if (!sap) dHashSpaceSetLevels(space, -3, 6);
    std::vector<dTriIndex> ode_faces(faces.begin(), faces.end());
    dTriMeshDataID data = dGeomTriMeshDataCreate();
    dGeomTriMeshDataBuildDouble(data, verts.data(), 3 * sizeof(double), nv, ode_faces.data(), 3 * nf,
                                3 * sizeof(dTriIndex));
    dGeomID terrain = dCreateTriMesh(space, data, nullptr, nullptr, nullptr);
    dGeomSetData(terrain, reinterpret_cast<void*>(intptr_t{0}));
    // The terrain is static: in a category the bodies collide with, not
    // itself.
    dGeomSetCategoryBits(terrain, 1);
    dGeomSetCollideBits(terrain, 2);
    std::vector<dGeomID> geoms;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Body& b = bodies[i];
        dGeomID g = b.kind == Body::Sphere    ? dCreateSphere(space, b.size[0])
                    : b.kind == Body::Capsule ? dCreateCapsule(space, b.size[0], b.size[1])
                                              : dCreateBox(space, 2 * b.size[0], 2 * b.size[1], 2 * b.size[2]);
        const double* R = b.R;
        dMatrix3 m = {R[0], R[1], R[2], 0, R[3], R[4], R[5], 0, R[6], R[7], R[8], 0};
        dGeomSetRotation(g, m);
        dGeomSetData(g, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
        dGeomSetCategoryBits(g, 2);
        dGeomSetCollideBits(g, 3);
        geoms.push_back(g);
    }
    auto place = [&](size_t f) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            double p[3];
            frames.at(f, i, p);
            dGeomSetPosition(geoms[i], p[0], p[1], p[2]);
        }
    };
    Result r;
    OdeFrame frame;
    place(0);
    dSpaceCollide(space, &frame, near);
    for (int pass = 0; pass < passes; ++pass)
        for (size_t f = 0; f < frames.count(); ++f) {
            place(f);
            frame.pairs = frame.points = 0;
            frame.first = pass == 0 && f == 0 ? &r.first : nullptr;
            const auto t = Clock::now();
            dSpaceCollide(space, &frame, near);
            r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            r.pairs += frame.pairs;
            r.points += frame.points;
            ++r.frames;
        }
    dSpaceDestroy(space);  // and its geoms
    dGeomTriMeshDataDestroy(data);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: scene_bench DIR [PASSES [PEERS]]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int passes = argc > 2 ? atoi(argv[2]) : 1;
    const std::string peers = argc > 3 ? argv[3] : "bullet,ode_sap,ode_hash";
    const auto wanted = [&](const char* name) { return ("," + peers + ",").find(std::string(",") + name + ",") != std::string::npos; };
    const std::vector<double> verts = load<double>(dir + "/verts.f64");
    const std::vector<int> faces = load<int>(dir + "/faces.i32");
    const std::vector<Body> bodies = read_bodies(dir);
    const std::vector<double> jitter = load<double>(dir + "/jitter.f64");
    const Frames frames{bodies, jitter};
    dInitODE();
    // Interleaved: the peers take turns, pass by pass.
    Result bullet, sap, hash;
    for (int pass = 0; pass < passes; ++pass) {
        auto merge = [&](Result& into, Result r) {
            into.ms.insert(into.ms.end(), r.ms.begin(), r.ms.end());
            into.pairs += r.pairs, into.points += r.points, into.frames += r.frames;
            if (into.first.empty()) into.first = std::move(r.first);
        };
        if (wanted("bullet")) merge(bullet, run_bullet(verts, faces, frames, 1));
        if (wanted("ode_sap")) merge(sap, run_ode(verts, faces, frames, 1, true));
        if (wanted("ode_hash")) merge(hash, run_ode(verts, faces, frames, 1, false));
    }
    dCloseODE();
    printf("{");
    bool first = true;
    for (auto [name, r] : {std::pair<const char*, Result*>{"bullet", &bullet}, {"ode_sap", &sap}, {"ode_hash", &hash}}) {
        if (r->ms.empty()) continue;
        if (!first) printf(", ");
        report(name, *r, dir);
        first = false;
    }
    printf("}\n");
    return 0;
}
