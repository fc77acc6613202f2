"""Geometry computed independently of the library, for checking its contacts.

Every convex shape is described only by its support function h(v) = max over
the shape of v . x. The signed separation of two shapes A and B is

    f(A, B) = min over unit v of  h_B(v) + h_A(-v)

the support of the Minkowski difference B - A: positive, it is the least
distance B must move (along the minimising v) to stop overlapping A, the
penetration depth; negative, minus the distance between them. It is found
here by brute force: thousands of directions, then a shrinking random
search around the best few, in NumPy over many configurations at once. No
closest-point or clipping routine is involved.
"""

import numpy as np


def fibonacci_directions(m):
    i = np.arange(m) + 0.5
    z = 1 - 2 * i / m
    r = np.sqrt(1 - z * z)
    phi = np.pi * (1 + 5**0.5) * i
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], -1)


# Support functions: shapes are dicts of arrays with a leading batch axis N;
# v is (N, M, 3); each returns (N, M).

def support_sphere(s, v):
    return np.einsum("nk,nmk->nm", s["c"], v) + s["r"][:, None]


def support_capsule(s, v):
    a = np.einsum("nk,nmk->nm", s["p0"], v)
    b = np.einsum("nk,nmk->nm", s["p1"], v)
    return np.maximum(a, b) + s["r"][:, None]


def support_box(s, v):
    along = np.abs(np.einsum("nij,nmi->nmj", s["R"], v))  # |a_j . v|
    return np.einsum("nk,nmk->nm", s["c"], v) + np.einsum("nmj,nj->nm", along, s["h"])


def support_triangle(s, v):
    return np.einsum("nkc,nmc->nmk", s["t"], v).max(-1)


SUPPORT = {"sphere": support_sphere, "capsule": support_capsule, "box": support_box, "triangle": support_triangle}


def box_triangle_overlap(c, R, h, t):
    """How far each box and triangle overlap along their least-overlapping
    axis of the 13 (the triangle's normal, the box's axes, the crosses of a
    box axis with a triangle edge): positive when they overlap."""
    local = np.einsum("nij,nki->nkj", R, t - c[:, None, :])  # triangle in the box's frame
    edges = np.roll(local, -1, axis=1) - local
    axes = [np.cross(edges[:, 0], local[:, 2] - local[:, 0])] + [np.broadcast_to(np.eye(3)[j], (len(c), 3))
                                                                  for j in range(3)]
    axes += [np.cross(np.eye(3)[j], edges[:, k]) for j in range(3) for k in range(3)]
    least = np.full(len(c), np.inf)
    for L in axes:
        length = np.linalg.norm(L, axis=1)
        ok = length > 1e-9 * np.linalg.norm(edges, axis=2).max(1)
        L = L / np.where(ok, length, 1)[:, None]
        proj = np.einsum("nkc,nc->nk", local, L)
        reach = np.abs(L) @ np.ones(3) * 0 + np.einsum("nc,nc->n", np.abs(L), h)
        overlap = np.minimum(proj.max(1) + reach, reach - proj.min(1))
        least = np.where(ok, np.minimum(least, overlap), least)
    return least


def separation(kind_a, a, kind_b, b, coarse=3000, seeds=4, rounds=80, samples=24, rng=None):
    """(f, v): the signed separation of each pair and the direction that
    attains it (B moves along v), by brute-force minimisation."""
    rng = rng or np.random.default_rng(12345)
    ha, hb = SUPPORT[kind_a], SUPPORT[kind_b]

    def value(v):
        return hb(b, v) + ha(a, -v)

    n = len(next(iter(a.values())))
    dirs = fibonacci_directions(coarse)
    vals = np.concatenate([value(np.broadcast_to(chunk, (n,) + chunk.shape))
                           for chunk in np.array_split(dirs, 6)], axis=1)
    order = np.argsort(vals, axis=1)[:, :seeds]
    best_f = np.full(n, np.inf)
    best_v = np.zeros((n, 3))
    for s in range(seeds):
        v = dirs[order[:, s]]
        f = vals[np.arange(n), order[:, s]]
        sigma = np.full(n, 0.05)
        for _ in range(rounds):
            trial = v[:, None, :] + sigma[:, None, None] * rng.normal(size=(n, samples, 3))
            trial /= np.linalg.norm(trial, axis=-1, keepdims=True)
            tv = value(trial)
            k = np.argmin(tv, axis=1)
            tf = tv[np.arange(n), k]
            better = tf < f
            v = np.where(better[:, None], trial[np.arange(n), k], v)
            f = np.where(better, tf, f)
            sigma = np.where(better, sigma, sigma * 0.6)
        take = f < best_f
        best_f = np.where(take, f, best_f)
        best_v = np.where(take[:, None], v, best_v)
    return best_f, best_v


def support_at(kind_a, a, kind_b, b, v):
    """h_B(v) + h_A(-v) for one direction per pair: (N, 3) -> (N,)."""
    v = v[:, None, :]
    return (SUPPORT[kind_b](b, v) + SUPPORT[kind_a](a, -v))[:, 0]


# Distances from points to shapes, by minimisation over the shape's own
# parameters (segments and boxes are tiny convex problems).

def distance_to_segment(x, p0, p1):
    """Distance from each point to its segment, by golden-section search."""
    lo, hi = np.zeros(len(x)), np.ones(len(x))
    g = (5**0.5 - 1) / 2

    def d(t):
        return np.linalg.norm(p0 + (p1 - p0) * t[:, None] - x, axis=-1)

    for _ in range(90):
        m1, m2 = hi - g * (hi - lo), lo + g * (hi - lo)
        left = d(m1) < d(m2)
        hi = np.where(left, m2, hi)
        lo = np.where(left, lo, m1)
    return np.minimum(np.minimum(d(lo), d(hi)), np.minimum(d(np.zeros(len(x))), d(np.ones(len(x)))))


def box_excess(x, c, R, h):
    """How far each point lies outside its box (0 inside)."""
    local = np.einsum("nij,ni->nj", R, x - c)
    return np.linalg.norm(np.maximum(np.abs(local) - h, 0), axis=-1)


def random_rotations(rng, n):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], -1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1),
    ], 1)


def distance_between_segments(p0, p1, q0, q1):
    """Exact distance between each pair of segments: the least of the
    stationary point inside the parameter square (where it exists) and the
    one-dimensional minima along its four sides."""
    u, w, r = p1 - p0, q1 - q0, p0 - q0
    a, b, c = (u * u).sum(1), (u * w).sum(1), (w * w).sum(1)
    d, e = (u * r).sum(1), (w * r).sum(1)

    def dist(s, t):
        return np.linalg.norm(r + u * s[:, None] - w * t[:, None], axis=1)

    def clamp(x):
        return np.clip(np.nan_to_num(x, nan=0.0, posinf=1.0, neginf=0.0), 0, 1)

    best = np.full(len(p0), np.inf)
    with np.errstate(divide="ignore", invalid="ignore"):
        det = a * c - b * b
        s = (b * e - c * d) / det
        t = (a * e - b * d) / det
        inside = (det > 1e-300) & (s >= 0) & (s <= 1) & (t >= 0) & (t <= 1)
        best = np.where(inside, dist(clamp(s), clamp(t)), best)
        for fixed_s in (0.0, 1.0):  # minimise over t with s fixed
            sv = np.full(len(p0), fixed_s)
            best = np.minimum(best, dist(sv, clamp((e + b * fixed_s) / c)))
        for fixed_t in (0.0, 1.0):
            tv = np.full(len(p0), fixed_t)
            best = np.minimum(best, dist(clamp((b * fixed_t - d) / a), tv))
    return best


def distance_segment_box(p0, p1, c, R, h):
    """Distance from each segment to its box: the squared distance of a
    segment point to a box is convex in its parameter, so a golden-section
    search over [0, 1] finds it (dense samples first, for the bracket)."""
    local0 = np.einsum("nij,ni->nj", R, p0 - c)
    local1 = np.einsum("nij,ni->nj", R, p1 - c)

    def excess(t):
        x = local0 + (local1 - local0) * t[:, None]
        return np.linalg.norm(np.maximum(np.abs(x) - h, 0), axis=1)

    grid = np.linspace(0, 1, 65)
    vals = np.stack([excess(np.full(len(p0), g)) for g in grid], 1)
    k = vals.argmin(1)
    lo, hi = grid[np.maximum(k - 1, 0)], grid[np.minimum(k + 1, 64)]
    g = (5**0.5 - 1) / 2
    for _ in range(80):
        m1, m2 = hi - g * (hi - lo), lo + g * (hi - lo)
        left = excess(m1) < excess(m2)
        hi = np.where(left, m2, hi)
        lo = np.where(left, lo, m1)
    return np.minimum(vals.min(1), np.minimum(excess(lo), excess(hi)))
