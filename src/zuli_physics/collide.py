"""The pure-Python twin of zuli_physics' native contact routines, on plain floats.

Written straight from the documented arithmetic, one operation at a time:
every function here gives, bit for bit, what the native function of the same
name gives (the test suite checks it on millions of cases). Python floats are
IEEE doubles and CPython evaluates without fused multiply-add, so each
expression rounds exactly as the native code does. ``hypot`` comes from the C
library (through ctypes) because ``math.hypot`` may differ from it in the last
bit; ``sqrt`` is correctly rounded in both.

Use it to read how a contact is computed, to step through one in a debugger,
or where the extension cannot be built. It is about a hundred times slower
than the native functions.

Vectors are 3-sequences and rotations 3x3 nested sequences R[row][col] whose
column j is the box's axis j (NumPy arrays work too: the public functions take
the first three elements of each as floats). The pairwise functions return
``(count, normal, points, depths)`` like the native ones.

>>> from zuli_physics import collide
>>> I = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
>>> count, normal, points, depths = collide.box_box(
...     (0.0, 0.0, 0.0), I, (1.0, 1.0, 1.0), (0.0, 0.0, 1.5), I, (1.0, 1.0, 1.0))
>>> count, normal, depths
(4, (0.0, 0.0, 1.0), [0.5, 0.5, 0.5, 0.5])
"""

import ctypes
import ctypes.util
import math

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.hypot.restype = ctypes.c_double
_libm.hypot.argtypes = (ctypes.c_double, ctypes.c_double)
c_hypot = _libm.hypot
sqrt = math.sqrt

__all__ = [
    "box_box", "box_sat", "best_face_axis", "box_clip", "reduce_manifold",
    "sphere_sphere", "sphere_box", "norm3",
    "closest_pt_triangle", "closest_pts_segment_segment", "capsule_triangle_contact", "capsule_triangles",
    "plane_sphere", "plane_capsule", "plane_box", "sphere_capsule", "capsule_capsule", "capsule_box",
]

MAX_CONTACTS = 4
MAX_POLY = 16
SEPARATED = (0, (0.0, 0.0, 0.0), [], [])


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def neg(a):
    return (-a[0], -a[1], -a[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def col(R, j):
    return (R[0][j], R[1][j], R[2][j])


# ---------------------------------------------------------------- spheres


def norm3(x, y, z):
    s = (x * x + y * y) + z * z
    if 1e-280 < s and s < 1e280:
        return sqrt(s)
    return c_hypot(c_hypot(x, y), z)


def _vec(v):
    return (float(v[0]), float(v[1]), float(v[2]))


def _mat(R):
    return tuple(_vec(R[i]) for i in range(3))


def sphere_sphere(ca, ra, cb, rb):
    """Sphere against sphere: (count, normal from a towards b, [point], [depth]).
    Exactly touching spheres are separated."""
    ca, ra, cb, rb = _vec(ca), float(ra), _vec(cb), float(rb)
    dx, dy, dz = cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]
    dist = norm3(dx, dy, dz)
    r = ra + rb
    if dist >= r:
        return SEPARATED
    if dist > 1e-9:
        n = (dx / dist, dy / dist, dz / dist)
    else:
        n = (0.0, 1.0, 0.0)
    depth = r - dist
    f = ra - depth * 0.5
    p = (f * n[0] + ca[0], f * n[1] + ca[1], f * n[2] + ca[2])
    return (1, n, [p], [depth])


def sphere_box(cs, rs, cb, R, h):
    """Sphere against oriented box: (count, normal from the sphere towards the
    box, [point], [depth]). Exactly touching is a contact of depth 0."""
    cs, rs, cb, R, h = _vec(cs), float(rs), _vec(cb), _mat(R), _vec(h)
    s = sub(cs, cb)
    l = [(s[0] * R[0][j] + s[1] * R[1][j]) + s[2] * R[2][j] for j in range(3)]
    c = []
    for j in range(3):
        if l[j] > h[j]:
            c.append(h[j])
        elif l[j] < -h[j]:
            c.append(-h[j])
        else:
            c.append(l[j])
    d = [l[j] - c[j] for j in range(3)]
    dist = norm3(d[0], d[1], d[2])
    if dist > rs:
        return SEPARATED
    if dist > 1e-9:
        nl = (d[0] / dist, d[1] / dist, d[2] / dist)
        depth = rs - dist
    else:
        m = [h[j] - (l[j] if l[j] >= 0 else -l[j]) for j in range(3)]
        axis, mm = 0, m[0]
        if m[1] < mm:
            axis, mm = 1, m[1]
        if m[2] < mm:
            axis, mm = 2, m[2]
        nl = [0.0, 0.0, 0.0]
        nl[axis] = 1.0 if l[axis] >= 0 else -1.0
        depth = mm + rs
    n = tuple(-((R[i][0] * nl[0] + R[i][1] * nl[1]) + R[i][2] * nl[2]) for i in range(3))
    w = tuple(((cb[i] + R[i][0] * c[0]) + R[i][1] * c[1]) + R[i][2] * c[2] for i in range(3))
    return (1, n, [w], [depth])


# ------------------------------------------------------------------ boxes

IN_FACE = ((1, 2), (0, 2), (0, 1))


def best_face_axis(R, v):
    index, best, kept = 0, -1.0, dot(v, col(R, 0))
    for j in range(3):
        d = dot(v, col(R, j))
        if abs(d) > best:
            index, best, kept = j, abs(d), d
    return index, (1.0 if kept >= 0 else -1.0)


def box_axes(Ra, Rb):
    axes = [col(Ra, j) for j in range(3)] + [col(Rb, j) for j in range(3)]
    for i in range(3):
        for k in range(3):
            e = cross(col(Ra, i), col(Rb, k))
            sq = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]
            if sq > 1e-18:
                r = 1.0 / sqrt(sq)
                axes.append((r * e[0], r * e[1], r * e[2]))
    return axes


def box_sat(ca, Ra, ha, cb, Rb, hb):
    """(count, normal, points, depths); normal None when separated."""
    axes = box_axes(Ra, Rb)
    d = sub(cb, ca)
    least, normal = 1e300, (0.0, 0.0, 0.0)
    for L in axes:
        s = dot(L, d)
        rA = (abs(dot(L, col(Ra, 0))) * ha[0] + abs(dot(L, col(Ra, 1))) * ha[1]) + abs(
            dot(L, col(Ra, 2))
        ) * ha[2]
        rB = (abs(dot(L, col(Rb, 0))) * hb[0] + abs(dot(L, col(Rb, 1))) * hb[1]) + abs(
            dot(L, col(Rb, 2))
        ) * hb[2]
        overlap = (rA + rB) - abs(s)
        if overlap < 0:
            return None
        if overlap < least:
            least = overlap
            normal = L if s >= 0 else neg(L)
    pts, dep = box_clip(ca, Ra, ha, cb, Rb, hb, normal, least)
    return normal, pts, dep


def _max_alignment(R, n):
    best = -1.0
    for j in range(3):
        v = abs(dot(n, col(R, j)))
        if v > best:
            best = v
    return best


def _clip_pass(poly, P, U):
    out = []
    k = len(poly)
    for l in range(k):
        V, W = poly[l], poly[(l + 1) % k]
        a = dot(P, V) - U
        b = dot(P, W) - U
        # A pass keeps at most MAX_POLY vertices (rounding can make more).
        if a <= 0 and len(out) < MAX_POLY:
            out.append(V)
        if a * b < 0:
            t = a / (a - b)
            if len(out) < MAX_POLY:
                out.append(add(V, scale(sub(W, V), t)))
    return out


def box_clip(ca, Ra, ha, cb, Rb, hb, n, least):
    if _max_alignment(Ra, n) >= _max_alignment(Rb, n):
        (cr, Rr, hr), (ci, Ri, hi), m = (ca, Ra, ha), (cb, Rb, hb), n
    else:
        (cr, Rr, hr), (ci, Ri, hi), m = (cb, Rb, hb), (ca, Ra, ha), neg(n)
    ji, si = best_face_axis(Ri, neg(m))
    t1, t2 = IN_FACE[ji]
    u, w = hi[t1], hi[t2]
    f = add(ci, scale(col(Ri, ji), si * hi[ji]))
    I1, I2 = col(Ri, t1), col(Ri, t2)
    poly = [
        add(add(f, scale(I1, u)), scale(I2, w)),
        add(sub(f, scale(I1, u)), scale(I2, w)),
        sub(sub(f, scale(I1, u)), scale(I2, w)),
        sub(add(f, scale(I1, u)), scale(I2, w)),
    ]
    jr, sr = best_face_axis(Rr, m)
    r1, r2 = IN_FACE[jr]
    q = add(add(add(cr, scale(col(Rr, jr), sr * hr[jr])), scale(col(Rr, r1), hr[r1])), scale(col(Rr, r2), hr[r2]))
    for i in range(3):
        if i == jr:
            continue
        for sigma in (1.0, -1.0):
            P = scale(col(Rr, i), sigma)
            U = dot(P, cr) + hr[i]
            poly = _clip_pass(poly, P, U)
            if not poly:
                break
        if not poly:
            break
    cand, depths = [], []
    for p in poly:
        s = dot(m, sub(q, p))
        if s >= -1e-06:
            cand.append(add(p, scale(m, s)))
            depths.append(s if s > 0 else 0.0)
    if cand:
        return reduce_manifold(cand, depths)
    mid = ((ca[0] + cb[0]) * 0.5, (ca[1] + cb[1]) * 0.5, (ca[2] + cb[2]) * 0.5)
    return [mid], [least]


def reduce_manifold(cand, depths):
    k = len(cand)
    if k <= 4:
        return list(cand), list(depths)

    def d2(i, j):
        d = sub(cand[i], cand[j])
        return ((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2]

    def pick(value, start):
        index, best = 0, start
        for j in range(k):
            v = value(j)
            if v > best:
                index, best = j, v
        return index

    i0 = pick(lambda j: cand[j][0], cand[0][0])
    i1 = pick(lambda j: d2(j, i0), -1.0)
    i2 = pick(lambda j: sqrt(d2(j, i0)) + sqrt(d2(j, i1)), -1.0)
    i3 = pick(lambda j: sqrt(d2(j, i2)), -1.0)
    order = []
    for i in (i0, i1, i2, i3):
        if i not in order:
            order.append(i)
    return [cand[i] for i in order], [depths[i] for i in order]


def box_box(ca, Ra, ha, cb, Rb, hb):
    """Oriented box against oriented box: (count, normal from a towards b,
    points, depths) with at most four contacts on the reference face."""
    ca, Ra, ha, cb, Rb, hb = _vec(ca), _mat(Ra), _vec(ha), _vec(cb), _mat(Rb), _vec(hb)
    r = box_sat(ca, Ra, ha, cb, Rb, hb)
    if r is None:
        return SEPARATED
    normal, pts, dep = r
    return (len(pts), tuple(normal), [tuple(p) for p in pts], list(dep))


# --------------------------------------------------------------- capsules


def closest_pt_triangle(p, a, b, c):
    ab, ac, pa = sub(b, a), sub(c, a), sub(p, a)
    s1, s2 = dot(ab, pa), dot(ac, pa)
    if s1 <= 0 and s2 <= 0:
        return a
    pb = sub(p, b)
    s3, s4 = dot(ab, pb), dot(ac, pb)
    if s3 >= 0 and s4 <= s3:
        return b
    wc = s1 * s4 - s3 * s2
    if wc <= 0 and s1 >= 0 and s3 <= 0:
        return add(a, scale(ab, s1 / (s1 - s3)))
    pc = sub(p, c)
    s5, s6 = dot(ab, pc), dot(ac, pc)
    if s6 >= 0 and s5 <= s6:
        return c
    wb = s5 * s2 - s1 * s6
    if wb <= 0 and s2 >= 0 and s6 <= 0:
        return add(a, scale(ac, s2 / (s2 - s6)))
    wa = s3 * s6 - s5 * s4
    if wa <= 0 and (s4 - s3) >= 0 and (s5 - s6) >= 0:
        return add(b, scale(sub(c, b), (s4 - s3) / ((s4 - s3) + (s5 - s6))))
    g = 1 / (wa + wb + wc)
    return add(add(a, scale(ab, wb * g)), scale(ac, wc * g))


def _clamp(x):
    return 0.0 if x < 0 else (1.0 if x > 1 else x)


def closest_pts_segment_segment(p1, q1, p2, q2):
    u, w, r = sub(q1, p1), sub(q2, p2), sub(p1, p2)
    A, E, F = dot(u, u), dot(w, w), dot(w, r)
    if A <= 1e-09 and E <= 1e-09:
        return p1, p2
    if A <= 1e-09:
        s, t = 0.0, _clamp(F / E)
    else:
        C = dot(u, r)
        if E <= 1e-09:
            t, s = 0.0, _clamp(-C / A)
        else:
            B = dot(u, w)
            D = A * E - B * B
            s = _clamp((B * F - C * E) / D) if D > 1e-09 else 0.0
            t = (B * s + F) / E
            if t < 0:
                t, s = 0.0, _clamp(-C / A)
            elif t > 1:
                t, s = 1.0, _clamp((B - C) / A)
    return add(p1, scale(u, s)), add(p2, scale(w, t))


def capsule_triangle_contact(c0, c1, radius, v0, v1, v2):
    """The contact of capsule c0-c1 of `radius` with triangle v0 v1 v2: None
    for a miss, else (point on the triangle, normal from the triangle towards
    the capsule, depth)."""
    centre = scale(add(c1, c0), 0.5)
    radius_sq = radius * radius
    e1, e2 = sub(v1, v0), sub(v2, v0)
    cr = (e1[1] * e2[2] - e2[1] * e1[2], e2[0] * e1[2] - e1[0] * e2[2], e1[0] * e2[1] - e2[0] * e1[1])
    face_len = sqrt(dot(cr, cr))
    if face_len <= 1e-09:
        return None
    winding = (cr[0] / face_len, cr[1] / face_len, cr[2] / face_len)
    normal = neg(winding) if dot(sub(centre, v0), winding) < 0 else winding
    best_reach, bestpt = -1e300, None
    for sp in (c0, c1):
        height = dot(sub(sp, v0), normal)
        foot = sub(sp, scale(normal, height))
        tp = closest_pt_triangle(sp, v0, v1, v2)
        ft = sub(foot, tp)
        reach = radius - height
        if dot(ft, ft) <= 1e-18 and reach > 0 and reach > best_reach:
            best_reach, bestpt = reach, tp
    if bestpt is not None:
        return bestpt, normal, best_reach
    best_d2, best = 1e300, None
    cands = [(sp, closest_pt_triangle(sp, v0, v1, v2)) for sp in (c0, c1)]
    cands += [closest_pts_segment_segment(c0, c1, a, b) for a, b in ((v0, v1), (v1, v2), (v2, v0))]
    for axis_pt, tri_pt in cands:
        d = sub(axis_pt, tri_pt)
        d2 = dot(d, d)
        if d2 < best_d2:
            best_d2, best = d2, (axis_pt, tri_pt)
    # No candidate below the starting distance (overflow or NaN): a miss.
    if best is None or best_d2 >= radius_sq:
        return None
    bsp, btp = best
    dist = sqrt(best_d2)
    if dist > 1e-09:
        n = ((bsp[0] - btp[0]) / dist, (bsp[1] - btp[1]) / dist, (bsp[2] - btp[2]) / dist)
    else:
        n = winding
    return btp, n, radius - dist


def capsule_triangles(cp0, cp1, radius, verts, hit, points, normals, depths):
    """capsule_triangle_contact for every triangle of verts ((N, 3, 3)),
    written in place like the native function: a hit sets hit[i] = 1 and
    row i of points, normals and depths; a miss sets only hit[i] = 0."""
    c0, c1, r = _vec(cp0), _vec(cp1), float(radius)
    for i in range(len(verts)):
        tri = verts[i]
        found = capsule_triangle_contact(c0, c1, r, _vec(tri[0]), _vec(tri[1]), _vec(tri[2]))
        hit[i] = 0 if found is None else 1
        if found is not None:
            point, normal, depth = found
            depths[i] = depth
            points[i][0], points[i][1], points[i][2] = point
            normals[i][0], normals[i][1], normals[i][2] = normal


# ------------------------------------------------- planes, capsules, boxes
#
# The pair kinds beyond the core: the same arithmetic as narrow/plane.cpp,
# sphere_capsule.cpp, capsule_capsule.cpp, capsule_box.cpp and
# geometry/segment_box.cpp, operation for operation.

PARALLEL_SIN2 = 0.0012179748700879012  # sin(2 deg)^2: axes this close count as parallel
UNIT_TOLERANCE = 1e-9
RELATIVE_EPS = 1e-12  # of the coordinates' magnitude: a distance below it is rounding noise
PARALLEL_RELATIVE = 1e-24  # A E - B^2 at most this times A E: parallel segments


def magnitude(*points):
    m = 0.0
    for p in points:
        for x in (abs(p[0]), abs(p[1]), abs(p[2])):
            if x > m:
                m = x
    return m


def _finite(*values):
    return all(x - x == 0 for x in values)


def _radius(r, name, fn):
    r = float(r)
    if r < 0:
        raise ValueError(f"{fn}() argument '{name}' is {r!r}; a radius must be >= 0")
    return r


def _unit(n, fn):
    n = _vec(n)
    length = sqrt(dot(n, n))
    if length > 1 + UNIT_TOLERANCE or length < 1 - UNIT_TOLERANCE:
        raise ValueError(f"{fn}() argument 'n' has length {length!r}, and a plane's normal must have length 1 "
                         "within 1e-9")
    return n


def _extents(h, fn):
    h = _vec(h)
    for j in range(3):
        if h[j] < 0:
            raise ValueError(f"{fn}() argument 'hb' has half-extent {h[j]!r} on axis {j}; half-extents must be >= 0")
    return h


def _result(normal, points, depths):
    if not points:
        return SEPARATED
    return (len(points), tuple(normal), [tuple(p) for p in points], list(depths))


def clearly_apart(lo_a, hi_a, lo_b, hi_b):
    """Are the intervals apart by more than rounding could explain?"""
    below, above = lo_b - hi_a, lo_a - hi_b
    size = (abs(lo_a) + abs(hi_a)) + (abs(lo_b) + abs(hi_b))
    return below > RELATIVE_EPS * size or above > RELATIVE_EPS * size


def closest_on_segment(x, p0, p1):
    """The parameter t in [0, 1] of the point of p0-p1 closest to x (0 for a point segment)."""
    u = sub(p1, p0)
    len2 = dot(u, u)
    if not len2 > 0:
        return 0.0
    return _clamp(dot(sub(x, p0), u) / len2)


def closest_pts_segments_scaled(p1, q1, p2, q2):
    """Closest points of two segments with scale-free tolerances (a point only at length 0)."""
    u, w, r = sub(q1, p1), sub(q2, p2), sub(p1, p2)
    A, E, F = dot(u, u), dot(w, w), dot(w, r)
    if not A > 0 and not E > 0:
        return p1, p2
    if not A > 0:
        s, t = 0.0, _clamp(F / E)
    else:
        C = dot(u, r)
        if not E > 0:
            t, s = 0.0, _clamp(-C / A)
        else:
            B = dot(u, w)
            AE = A * E
            D = AE - B * B
            s = _clamp((B * F - C * E) / D) if D > PARALLEL_RELATIVE * AE else 0.0
            t = (B * s + F) / E
            if t < 0:
                t, s = 0.0, _clamp(-C / A)
            elif t > 1:
                t, s = 1.0, _clamp((B - C) / A)
    return add(p1, scale(u, s)), add(p2, scale(w, t))


RESCALE = 2.0**600  # a power of two: scaling by it is exact


def _rescaled(u):
    m = magnitude(u)
    if 0 < m < 1e-280:
        return scale(u, RESCALE)
    if m > 1e280:
        return scale(u, 1 / RESCALE)
    return u


def direction(v, length):
    """v / |v|, taken from v rescaled by a power of two when its length is tiny or huge."""
    if length < 1e-280 or length > 1e280:
        v = _rescaled(v)
        length = norm3(v[0], v[1], v[2])
    return (v[0] / length, v[1] / length, v[2] / length)


def perpendicular(u):
    """A unit vector perpendicular to u: the least aligned world axis with its part along u removed."""
    u = _rescaled(u)
    len2 = dot(u, u)
    if not len2 > 0:
        return (0.0, 1.0, 0.0)
    a = (abs(u[0]), abs(u[1]), abs(u[2]))
    j = 0
    if a[1] < a[j]:
        j = 1
    if a[2] < a[j]:
        j = 2
    f = u[j] / len2
    w = [-(u[0] * f), -(u[1] * f), -(u[2] * f)]
    w[j] = 1.0 + w[j]
    return direction(w, norm3(w[0], w[1], w[2]))


def _round_contact(qa, ra, qb, rb, fallback):
    """Two round cores: (normal a -> b, point in both, depth), or None when apart."""
    v = sub(qb, qa)
    dist = norm3(v[0], v[1], v[2])
    r = ra + rb
    if not dist <= r:
        return None
    noise2 = (RELATIVE_EPS * RELATIVE_EPS) * (dot(qa, qa) + dot(qb, qb))
    n = direction(v, dist) if dist * dist > noise2 else fallback()
    lo_b, hi_b = dist - rb, dist + rb
    lo = lo_b if lo_b > -ra else -ra
    hi = hi_b if hi_b < ra else ra
    return n, add(qa, scale(n, (lo + hi) * 0.5)), r - dist


# planes


def _plane_round(n, d, c, r, points, depths):
    depth = r - (dot(n, c) - d)
    if depth >= 0:
        points.append(sub(c, scale(n, r)))
        depths.append(depth)


def plane_sphere(n, d, cs, rs):
    """Plane n . x <= d against a sphere: at most one contact, the sphere's lowest point."""
    fn = "plane_sphere"
    d, rs = float(d), _radius(rs, "rs", fn)
    n, cs = _unit(n, fn), _vec(cs)
    points, depths = [], []
    if _finite(*n, d, *cs, rs):
        _plane_round(n, d, cs, rs, points, depths)
    return _result(n, points, depths)


def plane_capsule(n, d, cp0, cp1, rc):
    """Plane n . x <= d against a capsule: the lowest point of each end that reaches it, cp0's first."""
    fn = "plane_capsule"
    d, rc = float(d), _radius(rc, "rc", fn)
    n, cp0, cp1 = _unit(n, fn), _vec(cp0), _vec(cp1)
    points, depths = [], []
    if _finite(*n, d, *cp0, *cp1, rc):
        _plane_round(n, d, cp0, rc, points, depths)
        if cp0 != cp1:
            _plane_round(n, d, cp1, rc, points, depths)
    return _result(n, points, depths)


def plane_box(n, d, cb, Rb, hb):
    """Plane n . x <= d against a box: the corners at or below it (the four deepest), in corner order."""
    fn = "plane_box"
    d = float(d)
    n = _unit(n, fn)
    cb, R, h = _vec(cb), _mat(Rb), _extents(hb, fn)
    s = dot(n, cb) - d
    reach = [h[j] * dot(n, col(R, j)) for j in range(3)]
    total = ((s + reach[0]) + reach[1]) + reach[2]
    lowest = ((s - abs(reach[0])) - abs(reach[1])) - abs(reach[2])
    if not lowest <= 0 or total - total != 0:  # clear of the plane, or not finite
        return SEPARATED
    depth = []
    for k in range(8):
        z = s
        for j in range(3):
            z = z - reach[j] if k >> j & 1 else z + reach[j]
        depth.append(-z)
    keep = [x >= 0 for x in depth]
    below = sum(keep)
    while below > MAX_CONTACTS:
        drop = -1
        for k in range(8):
            if keep[k] and (drop < 0 or depth[k] <= depth[drop]):
                drop = k
        keep[drop] = False
        below -= 1
    e = [scale(col(R, j), h[j]) for j in range(3)]
    points, depths = [], []
    for k in range(8):
        if keep[k]:
            p = cb
            for j in range(3):
                p = sub(p, e[j]) if k >> j & 1 else add(p, e[j])
            points.append(p)
            depths.append(depth[k])
    return _result(n, points, depths)


# round pairs


def sphere_capsule(cs, rs, cp0, cp1, rc):
    """Sphere against capsule: at most one contact, normal from the sphere towards the capsule."""
    fn = "sphere_capsule"
    rs, rc = _radius(rs, "rs", fn), _radius(rc, "rc", fn)
    cs, cp0, cp1 = _vec(cs), _vec(cp0), _vec(cp1)
    if not _finite(*cs, rs, *cp0, *cp1, rc):
        return SEPARATED
    u = sub(cp1, cp0)
    q = add(cp0, scale(u, closest_on_segment(cs, cp0, cp1)))
    c = _round_contact(cs, rs, q, rc, lambda: perpendicular(u))
    if c is None:
        return SEPARATED
    n, p, depth = c
    return (1, n, [p], [depth])


def _meeting_normal(ua, ub, ca, cb):
    w = cross(ua, ub)
    w2 = dot(w, w)
    if w2 > PARALLEL_SIN2 * (dot(ua, ua) * dot(ub, ub)) and w2 > 0:
        n = direction(w, norm3(w[0], w[1], w[2]))
    else:
        n = perpendicular(ua if dot(ua, ua) > 0 else ub)
    return neg(n) if dot(n, sub(cb, ca)) < 0 else n


def capsule_capsule(ap0, ap1, ra, bp0, bp1, rb):
    """Capsule against capsule: the closest points' contact, and for parallel axes the far end of their overlap."""
    fn = "capsule_capsule"
    ra, rb = _radius(ra, "ra", fn), _radius(rb, "rb", fn)
    ap0, ap1, bp0, bp1 = _vec(ap0), _vec(ap1), _vec(bp0), _vec(bp1)
    if not _finite(*ap0, *ap1, ra, *bp0, *bp1, rb):
        return SEPARATED
    for j in range(3):  # bounding boxes clearly apart
        a0, a1, b0, b1 = ap0[j], ap1[j], bp0[j], bp1[j]
        if clearly_apart((a0 if a0 < a1 else a1) - ra, (a1 if a0 < a1 else a0) + ra,
                         (b0 if b0 < b1 else b1) - rb, (b1 if b0 < b1 else b0) + rb):
            return SEPARATED
    ua, ub = sub(ap1, ap0), sub(bp1, bp0)
    on_a, on_b = closest_pts_segments_scaled(ap0, ap1, bp0, bp1)
    c = _round_contact(on_a, ra, on_b, rb, lambda: _meeting_normal(
        ua, ub, scale(add(ap0, ap1), 0.5), scale(add(bp0, bp1), 0.5)))
    if c is None:
        return SEPARATED
    n, p, depth = c
    points, depths = [p], [depth]
    la, lb = dot(ua, ua), dot(ub, ub)
    w = cross(ua, ub)
    if la > 0 and lb > 0 and dot(w, w) <= PARALLEL_SIN2 * (la * lb):
        t0, t1 = dot(sub(bp0, ap0), ua) / la, dot(sub(bp1, ap0), ua) / la
        lo_b, hi_b = (t0, t1) if t0 < t1 else (t1, t0)
        lo = lo_b if lo_b > 0 else 0.0
        hi = hi_b if hi_b < 1 else 1.0
        if lo < hi:
            at_lo, at_hi = add(ap0, scale(ua, lo)), add(ap0, scale(ua, hi))
            d_lo, d_hi = dot(sub(at_lo, on_a), sub(at_lo, on_a)), dot(sub(at_hi, on_a), sub(at_hi, on_a))
            pa = at_hi if d_hi > d_lo else at_lo
            noise2 = (RELATIVE_EPS * RELATIVE_EPS) * (dot(pa, pa) + dot(on_a, on_a))
            if dot(sub(pa, on_a), sub(pa, on_a)) > noise2:
                qb = add(bp0, scale(ub, closest_on_segment(pa, bp0, bp1)))
                far = _round_contact(pa, ra, qb, rb, lambda: n)
                if far is not None:
                    d_far = (ra + rb) - dot(sub(qb, pa), n)
                    points.append(far[1])
                    depths.append(d_far if d_far < depth else depth)
    return (len(points), n, points, depths)


# capsule and box


def _beyond(x, h):
    return x - h if x > h else (x + h if x < -h else 0.0)


def _clamp_to(x, h):
    return h if x > h else (-h if x < -h else x)


def closest_segment_box(l0, l1, h):
    """Closest points of the segment l0-l1 and the box [-h, h], in the box's frame:
    (t, on_segment, on_box, excess, dist), by exact minimisation piece by piece."""
    u = sub(l1, l0)
    ts = [0.0]
    for j in range(3):
        if u[j] == 0:
            continue
        for side in (-h[j], h[j]):
            t = (side - l0[j]) / u[j]
            if 0 < t < 1:
                ts.append(t)
    ts.append(1.0)
    for i in range(1, len(ts)):  # insertion sort, as the native code
        k = i
        while k > 0 and ts[k] < ts[k - 1]:
            ts[k], ts[k - 1] = ts[k - 1], ts[k]
            k -= 1
    best_f, best_t, have = 0.0, 0.0, False
    for i in range(len(ts) - 1):
        a, b = ts[i], ts[i + 1]
        mid = add(l0, scale(u, (a + b) * 0.5))
        A = B = 0.0
        outside = False
        for j in range(3):
            if mid[j] > h[j] or mid[j] < -h[j]:
                off = l0[j] - h[j] if mid[j] > h[j] else l0[j] + h[j]
                A = A + u[j] * u[j]
                B = B + off * u[j]
                outside = True
        t = a if outside else (a + b) * 0.5
        if A > 0:
            q = -B / A
            t = a if q < a else (b if q > b else q)
        x = add(l0, scale(u, t))
        e = (_beyond(x[0], h[0]), _beyond(x[1], h[1]), _beyond(x[2], h[2]))
        f = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]
        if not have or f < best_f:
            have, best_f, best_t = True, f, t
    x = add(l0, scale(u, best_t))
    e = (_beyond(x[0], h[0]), _beyond(x[1], h[1]), _beyond(x[2], h[2]))
    on_box = (_clamp_to(x[0], h[0]), _clamp_to(x[1], h[1]), _clamp_to(x[2], h[2]))
    return best_t, x, on_box, e, norm3(e[0], e[1], e[2])


def clip_to_slabs(l0, u, h, axes):
    """The interval of t in [0, 1] where l0 + u t is within the box on the axes of the bit set `axes`."""
    lo, hi = 0.0, 1.0
    for j in range(3):
        if not axes >> j & 1:
            continue
        if u[j] == 0:
            if l0[j] > h[j] or l0[j] < -h[j]:
                return 1.0, 0.0
            continue
        t1, t2 = (-h[j] - l0[j]) / u[j], (h[j] - l0[j]) / u[j]
        if t1 > t2:
            t1, t2 = t2, t1
        if t1 > lo:
            lo = t1
        if t2 < hi:
            hi = t2
    return lo, hi


def _capsule_box_apart(l0, u, h, rc, closest):
    t_star, _, on_box, e, dist = closest
    n = direction(neg(e), dist)
    points, depths = [on_box], [rc - dist]
    beyond = (e[0] != 0) + (e[1] != 0) + (e[2] != 0)
    len2 = dot(u, u)
    if beyond != 1 or not len2 > 0:
        return n, points, depths
    j = 0 if e[0] != 0 else (1 if e[1] != 0 else 2)
    if not u[j] * u[j] <= PARALLEL_SIN2 * len2:
        return n, points, depths
    lo, hi = clip_to_slabs(l0, u, h, 7 & ~(1 << j))
    if not lo < hi:
        return n, points, depths
    t = hi if abs(hi - t_star) > abs(lo - t_star) else lo
    if t == t_star:
        return n, points, depths
    x = add(l0, scale(u, t))
    side = 1.0 if e[j] > 0 else -1.0
    depth = rc - (side * x[j] - h[j])
    if not depth >= 0:
        return n, points, depths
    on_face = [_clamp_to(x[0], h[0]), _clamp_to(x[1], h[1]), _clamp_to(x[2], h[2])]
    on_face[j] = side * h[j]
    points.append(tuple(on_face))
    depths.append(depth if depth < depths[0] else depths[0])
    return n, points, depths


def _capsule_box_meeting(l0, l1, u, h, rc, closest):
    axes = [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]
    len2 = dot(u, u)
    if len2 > 0:
        for j in range(3):
            w = cross(u, axes[j])
            if not dot(w, w) > 1e-18 * len2:
                continue
            axes.append(direction(w, norm3(w[0], w[1], w[2])))
    best, n, face = math.inf, (0.0, 0.0, 1.0), -1
    for k, L in enumerate(axes):
        s0, s1 = dot(L, l0), dot(L, l1)
        lo, hi = (s0, s1) if s0 < s1 else (s1, s0)
        reach = (h[0] * abs(L[0]) + h[1] * abs(L[1])) + h[2] * abs(L[2])
        up, down = hi + reach, reach - lo
        if up < best:
            best, n, face = up, L, k
        if down < best:
            best, n, face = down, neg(L), k
    depth = best + rc
    t_in, t_out = clip_to_slabs(l0, u, h, 7)
    if not t_in <= t_out:
        return n, [closest[2]], [depth]
    xa, xb = add(l0, scale(u, t_in)), add(l0, scale(u, t_out))
    b_deeper = dot(n, xb) > dot(n, xa)
    deep, other = (xb, xa) if b_deeper else (xa, xb)
    points, depths = [deep], [depth]
    if face < 3 and t_in < t_out and len2 > 0 and u[face] * u[face] <= PARALLEL_SIN2 * len2:
        other_depth = depth - (dot(n, deep) - dot(n, other))
        if other_depth >= 0:
            points.append(other)
            depths.append(other_depth)
    return n, points, depths


def capsule_box(cp0, cp1, rc, cb, Rb, hb):
    """Capsule against oriented box: the deepest contact first, and for an axis lying along the face the
    normal leaves, the far end of its stretch over that face. Normal from the capsule towards the box."""
    fn = "capsule_box"
    rc = _radius(rc, "rc", fn)
    cp0, cp1 = _vec(cp0), _vec(cp1)
    cb, R, h = _vec(cb), _mat(Rb), _extents(hb, fn)
    if not _finite(*cp0, *cp1, rc, *cb, *h, *R[0], *R[1], *R[2]):
        return SEPARATED
    r0, r1 = sub(cp0, cb), sub(cp1, cb)
    l0 = (dot(r0, col(R, 0)), dot(r0, col(R, 1)), dot(r0, col(R, 2)))
    l1 = (dot(r1, col(R, 0)), dot(r1, col(R, 1)), dot(r1, col(R, 2)))
    for j in range(3):  # the capsule's bounding box clearly apart from the box, in its frame
        a, b = l0[j], l1[j]
        if clearly_apart((a if a < b else b) - rc, (b if a < b else a) + rc, -h[j], h[j]):
            return SEPARATED
    u = sub(l1, l0)
    closest = closest_segment_box(l0, l1, h)
    if not closest[4] <= rc:
        return SEPARATED
    if closest[4] > RELATIVE_EPS * magnitude(l0, l1, h):
        n, points, depths = _capsule_box_apart(l0, u, h, rc, closest)
    else:
        n, points, depths = _capsule_box_meeting(l0, l1, u, h, rc, closest)
    normal = (dot(R[0], n), dot(R[1], n), dot(R[2], n))
    world = [(((cb[0] + R[0][0] * x[0]) + R[0][1] * x[1]) + R[0][2] * x[2],
              ((cb[1] + R[1][0] * x[0]) + R[1][1] * x[1]) + R[1][2] * x[2],
              ((cb[2] + R[2][0] * x[0]) + R[2][1] * x[1]) + R[2][2] * x[2]) for x in points]
    return (len(world), normal, world, depths)
