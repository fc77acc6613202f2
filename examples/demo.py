"""A pile of 300 spheres, capsules and boxes dropped onto a terrain mesh with
a ground plane around it, simulated for four seconds.

zuli_physics.Scene gives every contact of each frame in one call; the
solver is the small impulse solver below, in NumPy: projected Jacobi
iterations with mass splitting (each body shares its mass among its
contacts, so the contacts can all be solved at once, as a Gauss-Seidel
sweep would solve them one by one), Coulomb friction and a Baumgarte push
out of penetration. Prints each frame's contact count and timings, and
writes a picture of the settled pile and an animation (GIF) of the drop.

Run it with `make demo` (or `scripts/in-env python3.14 examples/demo.py`);
the pictures go to build/demo/ unless a folder is given: demo.py OUT.
"""

import pathlib
import sys
import time

import numpy as np

import zuli_physics as zp
from zuli_physics import mesh

DT = 1.0 / 60.0
STEPS = 240
ITERATIONS = 12
GRAVITY = np.array([0.0, 0.0, -9.81])
FRICTION = 0.5
BAUMGARTE = 0.2    # the part of a penetration pushed out per step
SLOP = 0.005       # the penetration left alone, so resting contacts stay
DAMPING = 0.995    # a little drag, per step, for the settling
SIDE, QUADS = 12.0, 24


def terrain():
    """A rolling height field of QUADS x QUADS quads over [0, SIDE]²."""
    x = np.linspace(0.0, SIDE, QUADS + 1)
    X, Y = np.meshgrid(x, x, indexing="ij")
    Z = 0.6 * np.sin(0.6 * X) * np.cos(0.5 * Y) - 0.3 * np.cos(0.35 * (X + Y))
    V = np.stack([X, Y, Z], -1).reshape(-1, 3)
    i = np.arange((QUADS + 1) ** 2).reshape(QUADS + 1, QUADS + 1)
    a, b, c, d = i[:-1, :-1], i[1:, :-1], i[1:, 1:], i[:-1, 1:]
    F = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return V, F


def random_rotations(rng, n):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], -1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1)], 1)


class Bodies:
    """Rigid bodies in id order after the static shapes: spheres, capsules
    (their axis is the body's z axis), boxes. Density 1."""

    def __init__(self, rng, spheres=100, capsules=100, boxes=100):
        self.counts = (spheres, capsules, boxes)
        n = spheres + capsules + boxes
        # Apart at the start: a 7 x 7 x 7 lattice 1.4 apart (no body reaches
        # 0.7 from its centre), its places taken in random order.
        lattice = np.stack(np.meshgrid(*[np.arange(7)] * 3, indexing="ij"), -1).reshape(-1, 3) * 1.4
        self.x = lattice[rng.permutation(len(lattice))[:n]] + [1.8, 1.8, 2.0] + rng.uniform(-0.05, 0.05, (n, 3))
        self.R = random_rotations(rng, n)
        self.v = np.zeros((n, 3))
        self.w = np.zeros((n, 3))
        self.radius = np.concatenate([rng.uniform(0.15, 0.4, spheres), rng.uniform(0.1, 0.25, capsules),
                                      np.zeros(boxes)])
        self.half_length = np.concatenate([np.zeros(spheres), rng.uniform(0.1, 0.4, capsules), np.zeros(boxes)])
        self.h = rng.uniform(0.15, 0.4, (boxes, 3))
        s, c = slice(0, spheres), slice(spheres, spheres + capsules)
        r, hl = self.radius, self.half_length
        mass, inertia = np.zeros(n), np.zeros((n, 3))
        mass[s] = 4 / 3 * np.pi * r[s] ** 3
        inertia[s] = (0.4 * mass[s] * r[s] ** 2)[:, None]
        # A capsule as a cylinder of its whole length: close enough here.
        length = 2 * (hl[c] + r[c])
        mass[c] = np.pi * r[c] ** 2 * length
        inertia[c] = np.column_stack([mass[c] * (3 * r[c] ** 2 + length ** 2) / 12] * 2 + [mass[c] * r[c] ** 2 / 2])
        b = slice(spheres + capsules, n)
        mass[b] = 8 * self.h.prod(1)
        hx, hy, hz = self.h.T
        inertia[b] = mass[b, None] / 3 * np.column_stack([hy * hy + hz * hz, hx * hx + hz * hz, hx * hx + hy * hy])
        self.inv_mass, self.inv_inertia = 1 / mass, 1 / inertia

    def shapes(self):
        """The (spheres, capsules, boxes) arguments of Scene.contacts."""
        S, C, _ = self.counts
        s, c, b = slice(0, S), slice(S, S + C), slice(S + C, None)
        axis = self.R[c, :, 2] * self.half_length[c, None]
        return ((self.x[s], self.radius[s]), (self.x[c] - axis, self.x[c] + axis, self.radius[c]),
                (self.x[b], self.R[b], self.h))

    def inv_inertia_world(self, i):
        R = self.R[i]
        return np.einsum("nij,nj,nkj->nik", R, self.inv_inertia[i], R)

    def integrate(self):
        self.v = (self.v + GRAVITY * DT) * DAMPING
        self.w *= DAMPING
        self.x += self.v * DT
        # R <- exp([w] dt) R, then back to a rotation (Gram-Schmidt).
        angle = np.linalg.norm(self.w, axis=1) * DT
        k = self.w / np.maximum(np.linalg.norm(self.w, axis=1), 1e-12)[:, None]
        K = np.zeros((len(k), 3, 3))
        K[:, 0, 1], K[:, 0, 2], K[:, 1, 2] = -k[:, 2], k[:, 1], -k[:, 0]
        K -= K.transpose(0, 2, 1)
        turn = np.eye(3) + np.sin(angle)[:, None, None] * K + (1 - np.cos(angle))[:, None, None] * K @ K
        R = turn @ self.R
        a = R[:, :, 0] / np.linalg.norm(R[:, :, 0], axis=1, keepdims=True)
        b = R[:, :, 1] - a * np.einsum("ni,ni->n", a, R[:, :, 1])[:, None]
        b /= np.linalg.norm(b, axis=1, keepdims=True)
        self.R = np.stack([a, b, np.cross(a, b)], -1)


def solve(bodies, res, statics):
    """Velocity impulses for one step's contacts, in place on the bodies."""
    n = len(bodies.x)
    K = len(res.a)
    if K == 0:
        return
    ia = res.a.astype(np.int64) - statics  # < 0: a static shape
    ib = res.b.astype(np.int64) - statics
    dyn_a = ia >= 0
    ia_safe = np.where(dyn_a, ia, 0)
    # Mass splitting: a body in k contacts lends each of them 1/k of its mass.
    share = np.bincount(ib, minlength=n) + np.bincount(ia[dyn_a], minlength=n)
    inv_m = bodies.inv_mass
    inv_ma = np.where(dyn_a, inv_m[ia_safe] * share[ia_safe], 0.0)
    inv_mb = inv_m[ib] * share[ib]
    Ia = np.where(dyn_a[:, None, None], bodies.inv_inertia_world(ia_safe) * share[ia_safe, None, None], 0.0)
    Ib = bodies.inv_inertia_world(ib) * share[ib, None, None]
    ra = res.point - np.where(dyn_a[:, None], bodies.x[ia_safe], res.point)
    rb = res.point - bodies.x[ib]
    nrm = res.normal
    t1 = np.cross(nrm, np.where(np.abs(nrm[:, :1]) < 0.9, [[1.0, 0, 0]], [[0.0, 1, 0]]))
    t1 /= np.linalg.norm(t1, axis=1, keepdims=True)
    t2 = np.cross(nrm, t1)
    dirs = np.stack([nrm, t1, t2], 1)  # (K, 3, 3): normal, two tangents

    def eff_mass(d):
        ca, cb = np.cross(ra, d), np.cross(rb, d)
        return 1 / (inv_ma + inv_mb + np.einsum("ni,nij,nj->n", ca, Ia, ca) + np.einsum("ni,nij,nj->n", cb, Ib, cb))

    meff = np.stack([eff_mass(dirs[:, k]) for k in range(3)], 1)
    bias = BAUMGARTE / DT * np.maximum(res.depth - SLOP, 0.0)
    lam = np.zeros((K, 3))
    v, w = bodies.v, bodies.w
    for _ in range(ITERATIONS):
        va = np.where(dyn_a[:, None], v[ia_safe] + np.cross(w[ia_safe], ra), 0.0)
        vb = v[ib] + np.cross(w[ib], rb)
        rel = np.einsum("nkj,nj->nk", dirs, vb - va)
        new = lam - meff * (rel - np.column_stack([bias, np.zeros(K), np.zeros(K)]))
        new[:, 0] = np.maximum(new[:, 0], 0.0)
        limit = FRICTION * new[:, :1]
        new[:, 1:] = np.clip(new[:, 1:], -limit, limit)
        P = np.einsum("nk,nkj->nj", new - lam, dirs)  # the change of impulse on b
        lam = new
        dv = np.zeros((n, 3))
        dL = np.zeros((n, 3))
        np.add.at(dv, ib, P)
        np.add.at(dL, ib, np.cross(rb, P))
        np.add.at(dv, ia[dyn_a], -P[dyn_a])
        np.add.at(dL, ia[dyn_a], -np.cross(ra[dyn_a], P[dyn_a]))
        v += inv_m[:, None] * dv
        w += np.einsum("nij,nj->ni", bodies.inv_inertia_world(np.arange(n)), dL)


def draw(ax, V, F, bodies, title):
    """The terrain and the bodies as shaded polygons."""
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    z0 = V[:, 2].min() - 0.05
    floor = np.array([[[-4, -4, z0], [SIDE + 4, -4, z0], [SIDE + 4, SIDE + 4, z0], [-4, SIDE + 4, z0]]])
    polys, colours = [floor, V[F]], [[[0.75, 0.75, 0.72]], np.tile([0.55, 0.65, 0.45], (len(F), 1))]
    u = np.linspace(0, 2 * np.pi, 9)
    t = np.linspace(-np.pi / 2, np.pi / 2, 5)
    t = np.concatenate([t[:3], t[2:]])  # the equator twice: a capsule's halves part there
    U, T = np.meshgrid(u, t, indexing="ij")
    ring = np.stack([np.cos(T) * np.cos(U), np.cos(T) * np.sin(U), np.sin(T)], -1)  # a unit sphere's grid
    side = np.where(np.arange(len(t)) < 3, -1.0, 1.0)[None, :, None]  # the half each grid row belongs to
    S, C, B = bodies.counts
    for i in range(S + C):
        grid = ring * bodies.radius[i]
        grid[..., 2:] += side * bodies.half_length[i]
        quads = np.stack([grid[:-1, :-1], grid[1:, :-1], grid[1:, 1:], grid[:-1, 1:]], 2).reshape(-1, 4, 3)
        polys.append(quads @ bodies.R[i].T + bodies.x[i])
        colours.append(np.tile([0.85, 0.45, 0.3] if i < S else [0.3, 0.5, 0.85], (len(quads), 1)))
    corners = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1], [-1, -1, 1], [1, -1, 1], [1, 1, 1],
                        [-1, 1, 1]], float)
    faces = np.array([[0, 1, 2, 3], [4, 5, 6, 7], [0, 1, 5, 4], [2, 3, 7, 6], [1, 2, 6, 5], [0, 3, 7, 4]])
    for k in range(B):
        i = S + C + k
        polys.append((corners * bodies.h[k]) @ bodies.R[i].T + bodies.x[i])
        polys[-1] = polys[-1][faces]
        colours.append(np.tile([0.9, 0.75, 0.3], (6, 1)))
    tris = polys
    light = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
    shaded = []
    for p, c in zip(tris, colours):
        n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
        n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-12)
        shaded.append(c * (0.45 + 0.55 * np.abs(n @ light))[:, None])
    ax.add_collection3d(Poly3DCollection([q for p in tris for q in p], facecolors=np.concatenate(shaded).clip(0, 1),
                                         edgecolors="none"))
    ax.set(xlim=(-1, SIDE + 1), ylim=(-1, SIDE + 1), zlim=(-2.5, 4.5), title=title)
    ax.set_box_aspect((1, 1, 0.5))
    ax.view_init(elev=28, azim=-60)
    ax.set_axis_off()


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
    out.mkdir(parents=True, exist_ok=True)
    V, F = terrain()
    ground = mesh.TriangleMesh(V, F, active_edges=True)
    scene = zp.Scene([ground], planes=([[0.0, 0, 1]], [V[:, 2].min() - 0.05]))
    bodies = Bodies(np.random.default_rng(4))
    contacts = zp.Contacts.empty(20_000)
    print(f"{len(bodies.x)} bodies (spheres, capsules, boxes: {bodies.counts}) on {len(F)} triangles and a plane")
    print("step | contacts | pairs | contacts ms | solver ms")
    snapshots, times = [], []
    for step in range(STEPS):
        bodies.integrate()
        t0 = time.perf_counter()
        res = scene.contacts(*bodies.shapes(), out=contacts)
        t1 = time.perf_counter()
        solve(bodies, res, scene.static_count)
        t2 = time.perf_counter()
        times.append((t1 - t0) * 1e3)
        if step % 20 == 0 or step == STEPS - 1:
            pairs = len(set(zip(res.a.tolist(), res.b.tolist())))
            print(f"{step:4d} | {len(res.a):8d} | {pairs:5d} | {(t1 - t0) * 1e3:11.3f} | {(t2 - t1) * 1e3:9.1f}")
        if step % 6 == 0:
            snapshots.append((bodies.x.copy(), bodies.R.copy()))
    print(f"Scene.contacts: median {np.median(times):.3f} ms a frame, {len(res.a)} contacts in the last")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.animation import FuncAnimation, PillowWriter

    fig = plt.figure(figsize=(7, 5), dpi=100)
    ax = fig.add_subplot(projection="3d")
    draw(ax, V, F, bodies, f"{len(bodies.x)} bodies after {STEPS * DT:.0f} s: {len(res.a)} contacts")
    fig.savefig(out / "pile.png", bbox_inches="tight")
    plt.close(fig)

    fig = plt.figure(figsize=(5, 3.6), dpi=80)
    ax = fig.add_subplot(projection="3d")
    final = bodies.x, bodies.R

    def frame(k):
        ax.clear()
        bodies.x, bodies.R = snapshots[k]
        draw(ax, V, F, bodies, f"t = {6 * k * DT:.1f} s")

    FuncAnimation(fig, frame, frames=len(snapshots)).save(out / "pile.gif", writer=PillowWriter(fps=10))
    plt.close(fig)
    bodies.x, bodies.R = final
    print(f"wrote {out / 'pile.png'} and {out / 'pile.gif'}")


if __name__ == "__main__":
    main()
