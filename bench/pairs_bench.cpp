// The pair kinds of planes and capsules: our routines against ODE's
// dCollide (on dPlane, dSphere, dCapsule and dBox geoms) and Bullet's
// collision algorithms as its dispatcher picks them (contactPairTest, a
// fresh manifold per pair), on the same pairs.
// Usage: pairs_bench DIR KIND REPEATS; bench.py writes DIR/KIND.f64, one
// record of doubles per pair:
//   plane_sphere    n(3) d c(3) r
//   plane_capsule   n(3) d p0(3) p1(3) r
//   plane_box       n(3) d c(3) R(9, row major) h(3)
//   sphere_capsule  c(3) r p0(3) p1(3) r
//   capsule_capsule p0(3) p1(3) r p0(3) p1(3) r
//   capsule_box     p0(3) p1(3) r c(3) R(9) h(3)
// Prints one JSON object: ns per pair of each contender (the median over
// REPEATS passes over all pairs, the contenders interleaved pass by pass),
// how many pairs each finds in contact, and on how many each peer and we
// disagree about contact, either way (a peer's contact counts when one of
// its points has a distance <= 0).
#include <ode/ode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BulletCollision/BroadphaseCollision/btDbvtBroadphase.h"
#include "BulletCollision/CollisionDispatch/btCollisionDispatcher.h"
#include "BulletCollision/CollisionDispatch/btCollisionWorld.h"
#include "BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h"
#include "BulletCollision/CollisionShapes/btBoxShape.h"
#include "BulletCollision/CollisionShapes/btCapsuleShape.h"
#include "BulletCollision/CollisionShapes/btSphereShape.h"
#include "BulletCollision/CollisionShapes/btStaticPlaneShape.h"
#include "narrow/capsule_box.hpp"
#include "narrow/capsule_capsule.hpp"
#include "narrow/plane.hpp"
#include "narrow/sphere_capsule.hpp"
#include "load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One shape as read from a record.
struct Shape {
    // The pair's two kinds are fixed per run by KIND, and they choose both how many doubles
    // read_shape consumes and which routine ours calls.
    enum Kind { Plane, Sphere, Capsule, Box } kind;
    // A sphere keeps its centre in a and radius in r; a box keeps its centre in a, rotation in R
    // and half-extents in h, leaving b and r zero.
    double a[3], b[3], r, R[3][3], h[3];  // plane: a = n, r = d; capsule: a, b ends
};

// Reads one shape from the record at p and moves p past the doubles it took: 4 for a plane or
// sphere, 7 for a capsule and 15 for a box, matching the layouts in the header. Two calls in a row
// therefore read one pair.
Shape read_shape(Shape::Kind kind, const double*& p) {
    Shape s{};
    s.kind = kind;
    // Each call advances p by three, so the order of take3 calls and scalar reads must follow the
    // record layout.
    const auto take3 = [&](double* out) {
        for (int k = 0; k < 3; ++k) out[k] = *p++;
    };
    switch (kind) {
        case Shape::Plane: take3(s.a); s.r = *p++; break;
        case Shape::Sphere: take3(s.a); s.r = *p++; break;
        case Shape::Capsule: take3(s.a); take3(s.b); s.r = *p++; break;
        case Shape::Box:
            take3(s.a);
            // The nine rotation entries arrive row major, and the nested loop fills s.R in that
            // same order.
            for (auto& row : s.R)
                for (double& x : row) x = *p++;
            take3(s.h);
            break;
    }
    return s;
}

zuli::Vec3 v3(const double* x) { return {x[0], x[1], x[2]}; }

// Copies the shape's row-major rotation unchanged into the library box, so R[i][j] keeps its
// meaning.
zuli::OrientedBox box_of(const Shape& s) {
    zuli::OrientedBox b;
    b.c = v3(s.a);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b.R.m[i][j] = s.R[i][j];
    b.h = v3(s.h);
    return b;
}

// Calls our routine for the pair's kinds and returns its contact count. m starts
// value-initialised, so a kind pair that no branch matches gives 0.
int ours(const Shape& A, const Shape& B) {
    zuli::Manifold m{};
    if (A.kind == Shape::Plane && B.kind == Shape::Sphere) zuli::plane_sphere_contact(v3(A.a), A.r, v3(B.a), B.r, m);
    if (A.kind == Shape::Plane && B.kind == Shape::Capsule)
        zuli::plane_capsule_contact(v3(A.a), A.r, v3(B.a), v3(B.b), B.r, m);
    if (A.kind == Shape::Plane && B.kind == Shape::Box) zuli::plane_box_contact(v3(A.a), A.r, box_of(B), m);
    // Only sphere_capsule has a sphere as its first shape, so the sphere test alone picks that
    // routine.
    if (A.kind == Shape::Sphere) zuli::sphere_capsule_contact(v3(A.a), A.r, v3(B.a), v3(B.b), B.r, m);
    if (A.kind == Shape::Capsule && B.kind == Shape::Capsule)
        zuli::capsule_capsule_contact(v3(A.a), v3(A.b), A.r, v3(B.a), v3(B.b), B.r, m);
    if (A.kind == Shape::Capsule && B.kind == Shape::Box)
        zuli::capsule_box_contact(v3(A.a), v3(A.b), A.r, box_of(B), m);
    return m.count;
}

// A rotation taking z to the unit vector d (Rodrigues about z x d).
void rotation_to(const double d[3], double R[3][3]) {
    // For a unit d, c is cos of the angle from z, v = z x d = (-d1, d0, 0), and s2 is sin squared.
    // So k = (1-c)/s2 = 1/(1+c) in R = I + [v]x + k[v]x^2.
    const double c = d[2];
    const double vx = -d[1], vy = d[0];
    const double s2 = vx * vx + vy * vy;
    // When d lies within about 1e-9 of the z axis, k is 0 and flip makes each diagonal entry
    // flip*c, which is about +1 whether d points up or down. The result is then about the
    // identity, and a capsule's axis line is the same either way.
    const double k = s2 > 1e-18 ? (1 - c) / s2 : 0.0;
    const double flip = (s2 <= 1e-18 && c < 0) ? -1.0 : 1.0;
    // Worked example: for d = (1,0,0), c = 0, vy = 1 and k = 1, giving rows (0,0,1), (0,1,0),
    // (-1,0,0), whose z column is d.
    R[0][0] = flip * (c + k * vx * vx), R[0][1] = k * vx * vy, R[0][2] = vy;
    R[1][0] = k * vx * vy, R[1][1] = flip * (c + k * vy * vy), R[1][2] = -vx;
    R[2][0] = -vy, R[2][1] = vx, R[2][2] = flip * c;
}

// A capsule as the peers take it: centre, length and a rotation whose z
// column is the axis (any, for a capsule of length 0).
void capsule_frame(const Shape& s, double centre[3], double& length, double R[3][3]) {
    // Example: ends (0,0,0) and (0,0,2) give length 2, centre (0,0,1) and the unit axis (0,0,1),
    // hence the identity rotation.
    double d[3] = {s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
    length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; ++k) {
        // A zero-length capsule gets the axis (0,0,1) instead of a division by zero.
        d[k] = length > 0 ? d[k] / length : (k == 2 ? 1.0 : 0.0);
        centre[k] = (s.a[k] + s.b[k]) / 2;
    }
    rotation_to(d, R);
}

// Geoms are made outside any space and are passed straight to dCollide.
dGeomID ode_geom(const Shape& s) {
    double R[3][3], c[3];
    switch (s.kind) {
        case Shape::Plane: return dCreatePlane(nullptr, s.a[0], s.a[1], s.a[2], s.r);
        case Shape::Sphere: {
            dGeomID g = dCreateSphere(nullptr, s.r);
            dGeomSetPosition(g, s.a[0], s.a[1], s.a[2]);
            return g;
        }
        case Shape::Capsule: {
            double length;
            capsule_frame(s, c, length, R);
            dGeomID g = dCreateCapsule(nullptr, s.r, length);
            dGeomSetPosition(g, c[0], c[1], c[2]);
            // dMatrix3 is ODE's row-major 3x4 layout, so each row carries a padding zero.
            dMatrix3 m = {R[0][0], R[0][1], R[0][2], 0, R[1][0], R[1][1], R[1][2], 0, R[2][0], R[2][1], R[2][2], 0};
            dGeomSetRotation(g, m);
            return g;
        }
        case Shape::Box: {
            // ODE's box takes full side lengths, hence twice the half-extents.
            dGeomID g = dCreateBox(nullptr, 2 * s.h[0], 2 * s.h[1], 2 * s.h[2]);
            dGeomSetPosition(g, s.a[0], s.a[1], s.a[2]);
            const auto& M = s.R;
            dMatrix3 m = {M[0][0], M[0][1], M[0][2], 0, M[1][0], M[1][1], M[1][2], 0, M[2][0], M[2][1], M[2][2], 0};
            dGeomSetRotation(g, m);
            return g;
        }
    }
    // Reached only for a kind outside the enum.
    return nullptr;
}

// The object keeps a raw pointer to shape, so a body must stay where it is once set. main sizes
// its vectors up front and never grows them.
struct BulletBody {
    std::unique_ptr<btCollisionShape> shape;
    btCollisionObject object;
};

void bullet_body(const Shape& s, BulletBody& body) {
    btMatrix3x3 basis = btMatrix3x3::getIdentity();
    btVector3 origin(0, 0, 0);
    double R[3][3], c[3], length;
    switch (s.kind) {
        // The plane shape takes the normal and the constant d itself, so its transform stays the
        // identity.
        case Shape::Plane: body.shape = std::make_unique<btStaticPlaneShape>(btVector3(s.a[0], s.a[1], s.a[2]), s.r); break;
        case Shape::Sphere:
            body.shape = std::make_unique<btSphereShape>(s.r);
            origin = btVector3(s.a[0], s.a[1], s.a[2]);
            break;
        case Shape::Capsule:
            capsule_frame(s, c, length, R);
            // The Z capsule has its axis along local z, which is why the basis is the rotation
            // whose z column is the capsule axis.
            body.shape = std::make_unique<btCapsuleShapeZ>(s.r, length);
            basis = btMatrix3x3(R[0][0], R[0][1], R[0][2], R[1][0], R[1][1], R[1][2], R[2][0], R[2][1], R[2][2]);
            origin = btVector3(c[0], c[1], c[2]);
            break;
        case Shape::Box: {
            // Unlike ODE's box, Bullet's box takes half-extents directly.
            body.shape = std::make_unique<btBoxShape>(btVector3(s.h[0], s.h[1], s.h[2]));
            const auto& M = s.R;
            basis = btMatrix3x3(M[0][0], M[0][1], M[0][2], M[1][0], M[1][1], M[1][2], M[2][0], M[2][1], M[2][2]);
            origin = btVector3(s.a[0], s.a[1], s.a[2]);
            break;
        }
    }
    body.object.setCollisionShape(body.shape.get());
    body.object.setWorldTransform(btTransform(basis, origin));
}

// Collects the points Bullet reports for one pair. Points within Bullet's margin but apart also
// arrive, so touching is set only by a distance <= 0.
struct Touching : btCollisionWorld::ContactResultCallback {
    int points = 0;
    bool touching = false;
    btScalar addSingleResult(btManifoldPoint& p, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override {
        ++points;
        touching = touching || p.getDistance() <= 0;
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: pairs_bench DIR KIND REPEATS\n");
        return 2;
    }
    const std::string kind = argv[2];
    // The timing loop runs repeats passes, and each pass adds one sample per contender.
    const int repeats = atoi(argv[3]);
    const std::vector<double> raw = load(std::string(argv[1]) + "/" + kind + ".f64");
    Shape::Kind ka, kb;
    if (kind == "plane_sphere") ka = Shape::Plane, kb = Shape::Sphere;
    else if (kind == "plane_capsule") ka = Shape::Plane, kb = Shape::Capsule;
    else if (kind == "plane_box") ka = Shape::Plane, kb = Shape::Box;
    else if (kind == "sphere_capsule") ka = Shape::Sphere, kb = Shape::Capsule;
    else if (kind == "capsule_capsule") ka = Shape::Capsule, kb = Shape::Capsule;
    else if (kind == "capsule_box") ka = Shape::Capsule, kb = Shape::Box;
    else {
        fprintf(stderr, "pairs_bench: unknown kind %s\n", kind.c_str());
        return 2;
    }
    std::vector<Shape> as, bs;
    // Each iteration consumes one whole record, two shapes, so n is the record count.
    for (const double* p = raw.data(); p < raw.data() + raw.size();) {
        as.push_back(read_shape(ka, p));
        bs.push_back(read_shape(kb, p));
    }
    const size_t n = as.size();

    // ODE must be initialised before any geom is created; the geoms and Bullet bodies are built
    // once and reused on every pass.
    dInitODE();
    std::vector<dGeomID> oa(n), ob(n);
    for (size_t i = 0; i < n; ++i) oa[i] = ode_geom(as[i]), ob[i] = ode_geom(bs[i]);
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    btDbvtBroadphase broadphase;
    // The bodies are never added to the world: contactPairTest runs the dispatcher's algorithm on
    // the two objects given to it.
    btCollisionWorld world(&dispatcher, &broadphase, &config);
    std::vector<BulletBody> ba(n), bb(n);
    for (size_t i = 0; i < n; ++i) bullet_body(as[i], ba[i]), bullet_body(bs[i], bb[i]);

    // Per-pair contact flags, rewritten on every pass with the same values; char keeps them plain
    // bytes for count and only.
    std::vector<char> in_ours(n), in_ode(n), in_bullet(n);
    dContactGeom contacts[16];
    std::vector<std::function<int(size_t)>> contenders = {
        [&](size_t i) { return in_ours[i] = ours(as[i], bs[i]) > 0; },
        [&](size_t i) {
            const int k = dCollide(oa[i], ob[i], 16, contacts, sizeof(dContactGeom));
            bool touching = false;
            // ODE reports penetration as a positive depth, so depth >= 0 matches a peer distance
            // <= 0.
            for (int c = 0; c < k; ++c) touching = touching || contacts[c].depth >= 0;
            return in_ode[i] = touching;
        },
        [&](size_t i) {
            Touching t;
            world.contactPairTest(&ba[i].object, &bb[i].object, t);
            return in_bullet[i] = t.touching;
        },
    };
    std::vector<std::vector<double>> ns(contenders.size());
    for (int rep = 0; rep < repeats; ++rep)
        for (size_t k = 0; k < contenders.size(); ++k) {
            int sink = 0;
            const auto t = Clock::now();
            for (size_t i = 0; i < n; ++i) sink += contenders[k](i);
            // Each sample is nanoseconds per pair: the whole sweep's time divided by n.
            ns[k].push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / n);
            // sink is never negative, but testing it makes the contenders' results reach an
            // observable branch, so the timed calls stay in.
            if (sink < 0) puts("");
        }
    // Takes a copy and picks the upper median: for 4 samples it returns the third smallest.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto count = [](const std::vector<char>& v) { return static_cast<int>(std::count(v.begin(), v.end(), 1)); };
    // Counts the pairs a reports touching and b does not, so ode_only is ODE's contacts that ours
    // lacks.
    const auto only = [&](const std::vector<char>& a, const std::vector<char>& b) {
        int k = 0;
        for (size_t i = 0; i < n; ++i) k += a[i] && !b[i];
        return k;
    };
    printf("{\"pairs\": %zu, \"ours_ns\": %.1f, \"ode_ns\": %.1f, \"bullet_ns\": %.1f, "
           "\"contacts\": {\"ours\": %d, \"ode\": %d, \"bullet\": %d}, "
           "\"ode_only\": %d, \"ours_not_ode\": %d, \"bullet_only\": %d, \"ours_not_bullet\": %d}\n",
           n, median(ns[0]), median(ns[1]), median(ns[2]), count(in_ours), count(in_ode), count(in_bullet),
           only(in_ode, in_ours), only(in_ours, in_ode), only(in_bullet, in_ours), only(in_ours, in_bullet));
    // ODE's geoms are destroyed before dCloseODE. Bullet's objects are released later, when main's
    // locals go out of scope.
    for (size_t i = 0; i < n; ++i) dGeomDestroy(oa[i]), dGeomDestroy(ob[i]);
    dCloseODE();
    return 0;
}
