// Broad phase peers: Bullet's btDbvtBroadphase and bt32BitAxisSweep3, ODE's
// dSweepAndPruneSpace and dHashSpace, and a plain std::sort + sweep, on the
// boxes bench.py writes, each box moved every frame as bench.py moves it.
// Usage: broad_bench FILE FRAMES [SKIP]; SKIP lists peers to leave out
// (axis_sweep, ode_hash), comma-separated; FILE holds N rows of
// lo(3) hi(3) doubles. Every frame moves each box on by 1% of its size along
// a direction of its own (from its index, in exact integer arithmetic so
// that bench.py computes the same bits), as bodies drift in a simulation.
// Prints one JSON object: median ms per frame of each peer (the move
// included: incremental structures pay their update) and its pair count on
// the last frame.
#include <ode/ode.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "BulletCollision/BroadphaseCollision/btAxisSweep3.h"
#include "BulletCollision/BroadphaseCollision/btDbvtBroadphase.h"
#include "BulletCollision/CollisionDispatch/btCollisionDispatcher.h"
#include "BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Box {
    double lo[3], hi[3];
};

// Box i at frame f, as bench.py computes it.
Box moved(const Box& b, int f, size_t i) {
    const unsigned long long mult[3] = {2654435761ULL, 40503ULL, 2246822519ULL};
    Box out = b;
    for (int k = 0; k < 3; ++k) {
        const double dir = static_cast<double>((i * mult[k]) % 1000) / 500.0 - 1.0;
        const double step = ((f + 1) * 0.01) * (b.hi[k] - b.lo[k]) * dir;
        out.lo[k] = b.lo[k] + step;
        out.hi[k] = b.hi[k] + step;
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Result {
    double ms;
    long pairs;
};

template <class Frame>
Result run_frames(int frames, Frame frame) {
    std::vector<double> ms;
    long pairs = 0;
    for (int f = 0; f < frames; ++f) {
        const auto t = Clock::now();
        pairs = frame(f);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    return {median(ms), pairs};
}

Result bullet(const std::vector<Box>& boxes, int frames, btBroadphaseInterface& bp) {
    btDefaultCollisionConfiguration config;
    btCollisionDispatcher dispatcher(&config);
    std::vector<btBroadphaseProxy*> proxies(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        proxies[i] = bp.createProxy(btVector3(b.lo[0], b.lo[1], b.lo[2]), btVector3(b.hi[0], b.hi[1], b.hi[2]),
                                    BOX_SHAPE_PROXYTYPE, nullptr, -1, -1, &dispatcher);
    }
    bp.calculateOverlappingPairs(&dispatcher);
    return run_frames(frames, [&](int f) {
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box b = moved(boxes[i], f, i);
            bp.setAabb(proxies[i], btVector3(b.lo[0], b.lo[1], b.lo[2]), btVector3(b.hi[0], b.hi[1], b.hi[2]),
                       &dispatcher);
        }
        bp.calculateOverlappingPairs(&dispatcher);
        return static_cast<long>(bp.getOverlappingPairCache()->getNumOverlappingPairs());
    });
}

void count_pair(void* data, dGeomID, dGeomID) { ++*static_cast<long*>(data); }

Result ode(const std::vector<Box>& boxes, int frames, dSpaceID space) {
    std::vector<dGeomID> geoms(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        geoms[i] = dCreateBox(space, b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]);
    }
    const Result r = run_frames(frames, [&](int f) {
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box b = moved(boxes[i], f, i);
            dGeomSetPosition(geoms[i], (b.lo[0] + b.hi[0]) / 2, (b.lo[1] + b.hi[1]) / 2, (b.lo[2] + b.hi[2]) / 2);
        }
        long pairs = 0;
        dSpaceCollide(space, &pairs, count_pair);
        return pairs;
    });
    dSpaceDestroy(space);  // destroys its geoms (cleanup mode on)
    return r;
}

// A plain sweep: sort by lower x, then test every box whose lower x is at
// most the current upper x on the other axes.
Result plain_sweep(const std::vector<Box>& boxes, int frames) {
    std::vector<Box> moved_boxes(boxes.size());
    std::vector<size_t> order(boxes.size());
    return run_frames(frames, [&](int f) {
        for (size_t i = 0; i < boxes.size(); ++i) moved_boxes[i] = moved(boxes[i], f, i), order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return moved_boxes[a].lo[0] < moved_boxes[b].lo[0]; });
        long pairs = 0;
        for (size_t p = 0; p < order.size(); ++p) {
            const Box& a = moved_boxes[order[p]];
            for (size_t q = p + 1; q < order.size(); ++q) {
                const Box& b = moved_boxes[order[q]];
                if (b.lo[0] > a.hi[0]) break;
                pairs += a.lo[1] <= b.hi[1] && b.lo[1] <= a.hi[1] && a.lo[2] <= b.hi[2] && b.lo[2] <= a.hi[2];
            }
        }
        return pairs;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: broad_bench FILE FRAMES [SKIP]\n");
        return 2;
    }
    std::vector<Box> boxes;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 2;
    Box b;
    while (fread(&b, sizeof b, 1, f) == 1) boxes.push_back(b);
    fclose(f);
    const int frames = atoi(argv[2]);
    const std::string skip = argc > 3 ? argv[3] : "";
    const bool skip_axis_sweep = skip.find("axis_sweep") != std::string::npos;
    const bool skip_hash = skip.find("ode_hash") != std::string::npos;

    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Box& x : boxes)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], x.lo[k] - 10), hi[k] = std::max(hi[k], x.hi[k] + 10);

    btDbvtBroadphase dbvt;
    const Result r_dbvt = bullet(boxes, frames, dbvt);
    Result r_sweep3 = {-1, -1};
    if (!skip_axis_sweep) {
        bt32BitAxisSweep3 sweep3(btVector3(lo[0], lo[1], lo[2]), btVector3(hi[0], hi[1], hi[2]),
                                 static_cast<unsigned>(boxes.size() + 8));
        r_sweep3 = bullet(boxes, frames, sweep3);
    }
    dInitODE();
    // ODE's SAP space: axes ordered x, y, z.
    const Result r_sap = ode(boxes, frames, dSweepAndPruneSpaceCreate(nullptr, dSAP_AXES_XYZ));
    Result r_hash = {-1, -1};
    if (!skip_hash) {
        dSpaceID hash = dHashSpaceCreate(nullptr);
        dHashSpaceSetLevels(hash, 0, 8);
        r_hash = ode(boxes, frames, hash);
    }
    dCloseODE();
    const Result r_plain = plain_sweep(boxes, frames);
    printf("{\"boxes\": %zu, \"dbvt\": [%.3f, %ld], \"axis_sweep\": [%.3f, %ld], \"ode_sap\": [%.3f, %ld], "
           "\"ode_hash\": [%.3f, %ld], \"plain_sweep\": [%.3f, %ld]}\n",
           boxes.size(), r_dbvt.ms, r_dbvt.pairs, r_sweep3.ms, r_sweep3.pairs, r_sap.ms, r_sap.pairs, r_hash.ms,
           r_hash.pairs, r_plain.ms, r_plain.pairs);
    return 0;
}
