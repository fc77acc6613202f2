"""The scene benchmark's pile in MuJoCo (the `mujoco` package from the index):
mj_collision over free bodies on a height field of the terrain's heights.

Usage: mujoco_scene.py DIR [PASSES]; reads what bench.py writes for
scene_bench (verts.f64 of a G x G grid, spheres.f64, capsules.f64, boxes.f64,
jitter.f64). Prints one JSON object, {"mujoco": {"ms", "pairs", "points"}}:
the median ms of mj_collision a frame (mj_kinematics, which places the
geoms, is not timed), touching pairs and contacts a frame; writes frame 0's
pairs as ids (the terrain 0, then the bodies) to DIR/mujoco_pairs.i32.
MuJoCo collides meshes as their convex hulls, so the terrain is its height
field, the shape it has for terrains; its cells are split on the other
diagonal from the mesh's.
"""

import json
import os
import statistics
import sys
import time

import mujoco
import numpy as np


def frame_of(d):
    """A rotation whose third column is the unit vector d."""
    a = np.array([0.0, 1, 0]) if abs(d[0]) > 0.9 else np.array([1.0, 0, 0])
    x = np.cross(a, d)
    x /= np.linalg.norm(x)
    return np.column_stack([x, np.cross(d, x), d])


def quat(R):
    q = np.zeros(4)
    mujoco.mju_mat2Quat(q, np.ascontiguousarray(R).reshape(9))
    return q


def main():
    folder = sys.argv[1]
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    load = lambda name: np.fromfile(os.path.join(folder, name), "<f8")  # noqa: E731
    V = load("verts.f64").reshape(-1, 3)
    spheres = load("spheres.f64").reshape(-1, 4)
    capsules = load("capsules.f64").reshape(-1, 7)
    boxes = load("boxes.f64").reshape(-1, 15)
    g = int(round(np.sqrt(len(V)))) - 1
    side = V[:, 0].max() - V[:, 0].min()
    z0, z1 = V[:, 2].min(), V[:, 2].max()
    bodies, places = [], []
    for x, y, z, r in spheres:
        bodies.append(f'<geom type="sphere" size="{float(r)!r}"/>')
        places.append(((x, y, z), np.eye(3)))
    for row in capsules:
        p0, p1, r = row[:3], row[3:6], row[6]
        length = np.linalg.norm(p1 - p0)
        d = (p1 - p0) / length if length > 0 else np.array([0.0, 0, 1])
        bodies.append(f'<geom type="capsule" size="{float(r)!r} {float(max(length / 2, 1e-9))!r}"/>')
        places.append(((p0 + p1) / 2, frame_of(d)))
    for row in boxes:
        bodies.append(f'<geom type="box" size="{float(row[12])!r} {float(row[13])!r} {float(row[14])!r}"/>')
        places.append((row[:3], row[3:12].reshape(3, 3)))
    xml = [f'<mujoco><size memory="{64 + len(bodies) // 25}M"/><asset>',
           f'<hfield name="t" nrow="{g + 1}" ncol="{g + 1}" size="{float(side / 2)!r} {float(side / 2)!r} {float(z1 - z0)!r} 0.5"/>',
           '</asset><worldbody>',
           f'<geom type="hfield" hfield="t" pos="{float(side / 2)!r} {float(side / 2)!r} {float(z0)!r}"/>']
    for (p, R), geom in zip(places, bodies):
        q = quat(R)
        xml.append(f'<body pos="{float(p[0])!r} {float(p[1])!r} {float(p[2])!r}" quat="{float(q[0])!r} {float(q[1])!r} {float(q[2])!r} {float(q[3])!r}">'
                   f'<freejoint/>{geom}</body>')
    xml.append('</worldbody></mujoco>')
    model = mujoco.MjModel.from_xml_string("".join(xml))
    Z = V[:, 2].reshape(g + 1, g + 1)  # [x index, y index]
    model.hfield_data[:] = ((Z.T - z0) / (z1 - z0)).reshape(-1)  # rows along y
    data = mujoco.MjData(model)
    n = len(bodies)
    jitter = load("jitter.f64").reshape(-1, n, 3)
    base = np.array([p for p, _ in places])
    qpos = data.qpos.reshape(n, 7)
    times, pairs, points, first = [], [], [], None
    for _ in range(passes):
        for f in range(len(jitter)):
            qpos[:, :3] = base + jitter[f]
            mujoco.mj_kinematics(model, data)
            t0 = time.perf_counter()
            mujoco.mj_collision(model, data)
            times.append((time.perf_counter() - t0) * 1e3)
            c = data.contact
            touching = c.dist[:data.ncon] <= 0
            geoms = np.sort(np.column_stack([c.geom1[:data.ncon], c.geom2[:data.ncon]])[touching], axis=1)
            found = np.unique(geoms, axis=0) if len(geoms) else np.zeros((0, 2), int)
            pairs.append(len(found))
            points.append(int(touching.sum()))
            if first is None:
                first = found
    first.astype("<i4").tofile(os.path.join(folder, "mujoco_pairs.i32"))
    print(json.dumps({"mujoco": {"ms": statistics.median(times), "pairs": statistics.mean(pairs),
                                 "points": statistics.mean(points), "version": mujoco.__version__}}))


if __name__ == "__main__":
    main()
