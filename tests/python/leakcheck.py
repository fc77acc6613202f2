"""Reference-leak check, run under a debug interpreter (python3.14d).

Every function is called many times on its success path, its separated path,
every class of argument error and every size refusal; the interpreter's total
reference count and its count of allocated memory blocks must not move.
Prints one JSON line, with the growth of both counts over 2 x calls for
each case that leaks.
"""

import ctypes
import json
import struct
import sys
import weakref
from decimal import Decimal
from fractions import Fraction

from zuli_physics import _collide_native as native
import zuli_physics as zp
from zuli_physics import batch, mesh

# The buffers come from memoryview and ctypes, which belong to the debug
# interpreter itself: an extension built without reference-count debugging
# (NumPy, here) exports buffers whose references the debug total does not see,
# which would show up as drift that is not ours.


def array(values, shape=None, fmt="d"):
    raw = bytearray(struct.pack(f"<{len(values)}{fmt}", *values))
    return memoryview(raw).cast("B").cast(fmt, shape or [len(values)])


def v(*xs):
    return array(xs)


def eye():
    return array([1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0], [3, 3])


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("x")


class Key(str):
    pass


class Padded(ctypes.Structure):  # one double, then 8 pad bytes: "T{<d:x:8x}"
    _fields_ = [("x", ctypes.c_double)]
    _align_ = 16


I3 = eye()
TRI = array([0.0, 0, 0, 1, 0, 0, 0, 1, 0] * 2 + [0.0, 0, 5, 1, 0, 5, 0, 1, 5], [3, 3, 3])
READONLY = memoryview(bytes(24)).cast("d")
PARAMS = {
    "box_box": ("ca", "Ra", "ha", "cb", "Rb", "hb"),
    "sphere_sphere": ("ca", "ra", "cb", "rb"),
    "sphere_box": ("cs", "rs", "cb", "Rb", "hb"),
    "capsule_triangles": ("cp0", "cp1", "radius", "verts", "hit", "points", "normals", "depths"),
}
# Per function: arguments of a call that finds contacts, and of one that
# finds none.
HIT = {
    "box_box": lambda: [v(0, 0, 0), I3, v(1, 1, 1), v(0, 0, 1.5), I3, v(1, 1, 1)],
    "sphere_sphere": lambda: [v(0, 0, 0), 1.0, v(1.5, 0, 0), 1],
    "sphere_box": lambda: [v(2, 0, 0), 1.5, v(0, 0, 0), I3, v(1, 1, 1)],
    "capsule_triangles": lambda: [v(0.25, 0.25, 0.5), v(0.25, 0.25, 2), 1.0, TRI, array([0, 0, 0], fmt="B"),
                                  array([0.0] * 9, [3, 3]), array([0.0] * 9, [3, 3]), v(0, 0, 0)],
}
MISS = {
    "box_box": lambda: HIT["box_box"]()[:3] + [v(0, 0, 5), I3, v(1, 1, 1)],
    "sphere_sphere": lambda: [v(0, 0, 0), 1.0, v(3, 0, 0), 1.0],
    "sphere_box": lambda: [v(3, 0, 0), 1.0, v(0, 0, 0), I3, v(1, 1, 1)],
    "capsule_triangles": lambda: HIT["capsule_triangles"]()[:2] + [0.01] + HIT["capsule_triangles"]()[3:],
}
# Objects refused while converting an array argument, one per error class.
BAD_ARRAYS = {
    "dtype": lambda: array([0.0] * 3, fmt="f"),
    "ndim": lambda: array([0.0] * 27, [3, 3, 3]),
    "big-endian": lambda: (ctypes.c_double.__ctype_be__ * 3)(),
    "unknown char": lambda: (ctypes.c_wchar * 3)(),
    "item size": lambda: (Padded * 3)(),
    "two elements": lambda: (ctypes.c_double * 2 * 3)(),
    "readonly": lambda: READONLY,
    "strided": lambda: v(0, 0, 0, 0, 0, 0)[::2],
    "no buffer": lambda: [0.0, 0.0, 0.0],
}
BAD_NUMBERS = {"float raises": BadFloat, "str": lambda: "1.0"}


def too_small(param):
    """An argument of the right kind that is smaller than the call needs."""
    if param in ("Ra", "Rb", "points", "normals"):
        return array([0.0] * 6, [3, 2])
    if param == "verts":
        return array([0.0] * 18, [3, 2, 3])
    if param == "hit":
        return array([0, 0], fmt="B")
    return v(0, 0)


def cases():
    out = {}
    for name, params in PARAMS.items():
        fn = getattr(native, name)
        hit, miss = HIT[name], MISS[name]
        n = len(params)
        out[f"{name} hit"] = lambda fn=fn, hit=hit: fn(*hit())
        out[f"{name} miss"] = lambda fn=fn, miss=miss: fn(*miss())
        out[f"{name} keywords"] = lambda fn=fn, hit=hit, params=params: fn(**dict(zip(params, hit())))
        out[f"{name} str subclass"] = lambda fn=fn, hit=hit, params=params: fn(
            *hit()[:-1], **{Key(params[-1]): hit()[-1]})
        out[f"{name} count"] = lambda fn=fn, hit=hit: fn(*hit()[:-1])
        out[f"{name} missing"] = lambda fn=fn, hit=hit, params=params: fn(
            *hit()[:1], **dict(list(zip(params, hit()))[2:]))
        out[f"{name} multiple"] = lambda fn=fn, hit=hit, params=params: fn(*hit(), **{params[0]: hit()[0]})
        out[f"{name} unexpected"] = lambda fn=fn, hit=hit: fn(*hit(), bogus=1)
        out[f"{name} non-str key"] = lambda fn=fn, hit=hit: fn(*hit()[:-1], **{1: 2})
        for index, param in enumerate(params):
            if param in ("ra", "rb", "rs", "radius"):
                for label, bad in BAD_NUMBERS.items():
                    out[f"{name} {param} {label}"] = lambda fn=fn, hit=hit, i=index, bad=bad: fn(
                        *hit()[:i], bad(), *hit()[i + 1:])
                continue
            for label, bad in BAD_ARRAYS.items() if index == 0 or param == "hit" else ():
                out[f"{name} {param} {label}"] = lambda fn=fn, hit=hit, i=index, bad=bad: fn(
                    *hit()[:i], bad(), *hit()[i + 1:])
            out[f"{name} {param} None"] = lambda fn=fn, hit=hit, i=index: fn(*hit()[:i], None, *hit()[i + 1:])
            out[f"{name} {param} too small"] = lambda fn=fn, hit=hit, i=index, param=param: fn(
                *hit()[:i], too_small(param), *hit()[i + 1:])
    return out


def rows(n, fmt="d", *values):
    """An (n, 3) array (values repeated), or of another shape via `values`."""
    values = values or (0.5,)
    return array([values[i % len(values)] for i in range(3 * n)], [n, 3], fmt)


def batch_cases():
    """zuli_physics.batch on its success paths (with caller-owned outputs:
    NumPy is not available to this interpreter) and every class of refusal."""
    n = 4
    eyes = lambda: array([1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0] * n, [n, 3, 3])  # noqa: E731
    box = lambda: [rows(n, "d", 0.0, 0.1, 0.2), eyes(), rows(n)]  # noqa: E731
    pairs = lambda *idx: array(list(idx), [len(idx) // 2, 2], "q")  # noqa: E731
    box_out = lambda: (array([0] * n, fmt="B"), rows(n), array([0.0] * 12 * n, [n, 4, 3]),  # noqa: E731
                       array([0.0] * 4 * n, [n, 4]))
    sphere_out = lambda: (array([0] * n, fmt="B"), rows(n), rows(n), array([0.0] * n))  # noqa: E731
    readonly_out = lambda: (box_out()[0], memoryview(bytes(24 * n)).cast("d", [n, 3]), *box_out()[2:])  # noqa: E731
    out = {
        "batch box_box hit": lambda: batch.box_box(*box(), *box(), out=box_out(), threads=2),
        "batch box_box pairs": lambda: batch.box_box(*box(), *box(), pairs(0, 1, 2, 3, 3, 0, 1, 1), out=box_out()),
        "batch sphere_sphere": lambda: batch.sphere_sphere(rows(n), 0.4, rows(n, "d", 0.0, 0.3), array([0.4] * n),
                                                           out=sphere_out()),
        "batch sphere_box": lambda: batch.sphere_box(rows(n), 0.4, *box(), out=sphere_out()),
        "batch bad dtype": lambda: batch.box_box(rows(n, "f"), *box()[1:], *box(), out=box_out()),
        "batch bad shape": lambda: batch.box_box(rows(n - 1), *box()[1:], *box(), out=box_out()),
        "batch list": lambda: batch.box_box([[0.0] * 3] * n, *box()[1:], *box(), out=box_out()),
        "batch bad index": lambda: batch.box_box(*box(), *box(), pairs(0, 9, 1, 1), out=box_out()),
        "batch no pairing": lambda: batch.box_box(*box(), rows(3), *box()[1:], out=box_out()),
        "batch read-only out": lambda: batch.box_box(*box(), *box(), out=readonly_out()),
        "batch out not a tuple": lambda: batch.box_box(*box(), *box(), out=[1, 2]),
        "batch bad radius": lambda: batch.sphere_sphere(rows(n), "0.4", rows(n), 0.4, out=sphere_out()),
        "batch bad threads": lambda: batch.box_box(*box(), *box(), out=box_out(), threads=0),
        "batch threads not an int": lambda: batch.box_box(*box(), *box(), out=box_out(), threads="2"),
    }
    unit_z = lambda: rows(n, "d", 0.0, 0.0, 1.0)  # noqa: E731
    capsule_out = lambda: (array([0] * n, fmt="B"), rows(n), array([0.0] * 6 * n, [n, 2, 3]),  # noqa: E731
                           array([0.0] * 2 * n, [n, 2]))
    out.update({
        "batch plane_sphere": lambda: batch.plane_sphere(unit_z(), 0.6, rows(n), 0.4, out=sphere_out()),
        "batch plane_capsule": lambda: batch.plane_capsule(unit_z(), 0.6, rows(n), rows(n, "d", 1.0), 0.4,
                                                           out=capsule_out()),
        "batch plane_box": lambda: batch.plane_box(unit_z(), 0.6, *box(), out=box_out(), threads=2),
        "batch sphere_capsule": lambda: batch.sphere_capsule(rows(n), 0.4, rows(n), rows(n, "d", 1.0), 0.4,
                                                             out=sphere_out()),
        "batch capsule_capsule": lambda: batch.capsule_capsule(rows(n), rows(n, "d", 1.0), 0.4, rows(n),
                                                               rows(n, "d", 1.0), array([0.4] * n), out=capsule_out()),
        "batch capsule_box": lambda: batch.capsule_box(rows(n), rows(n, "d", 1.0), 0.4, *box(), out=capsule_out()),
        "batch negative radius": lambda: batch.capsule_box(rows(n), rows(n), array([0.4, -1, 0, 0]), *box(),
                                                           out=capsule_out()),
        "batch plane not unit": lambda: batch.plane_box(rows(n), 0.0, *box(), out=box_out()),
    })
    shared = box_out()
    out["batch out overlaps"] = lambda: batch.box_box(*box(), *box(), out=(shared[0], shared[1], shared[2],
                                                                             shared[1]))
    return out


def pair_cases():
    """The single-pair functions of planes and capsules, hits, misses and refusals."""
    z = lambda: v(0, 0, 1)  # noqa: E731
    return {
        "plane_sphere": lambda: zp.plane_sphere(z(), 0.0, v(0, 0, 0.5), 1.0),
        "plane_capsule": lambda: zp.plane_capsule(z(), 0.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0),
        "plane_box": lambda: zp.plane_box(z(), 0.0, v(0, 0, 0.5), eye(), v(1, 1, 1)),
        "plane_box miss": lambda: zp.plane_box(z(), 0.0, v(0, 0, 5), eye(), v(1, 1, 1)),
        "sphere_capsule": lambda: zp.sphere_capsule(v(0, 0, 0), 1.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0),
        "capsule_capsule": lambda: zp.capsule_capsule(v(0, 0, 0), v(1, 0, 0), 1.0, v(0, 0, 0.5), v(1, 0, 0.5), 1.0),
        "capsule_box": lambda: zp.capsule_box(v(0, 0, 0), v(1, 0, 0), 1.0, v(0, 0, 0.5), eye(), v(1, 1, 1)),
        "capsule_box negative radius": lambda: zp.capsule_box(v(0, 0, 0), v(1, 0, 0), -1.0, v(0, 0, 0.5), eye(),
                                                              v(1, 1, 1)),
        "plane_sphere not unit": lambda: zp.plane_sphere(v(0, 0, 2), 0.0, v(0, 0, 0.5), 1.0),
        "capsule_capsule bad argument": lambda: zp.capsule_capsule(v(0, 0), v(1, 0, 0), 1.0, v(0, 0, 0.5),
                                                                   v(1, 0, 0.5), 1.0),
    }


def mesh_cases():
    """zuli_physics.mesh: building, queries into caller-owned outputs,
    pickling and every class of refusal (NumPy is not available here)."""
    verts = lambda: array([0.0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0], [4, 3])  # noqa: E731
    faces = lambda *f: array(list(f), [len(f) // 3, 3], "q")  # noqa: E731
    built = mesh.TriangleMesh(verts(), faces(0, 1, 2, 1, 3, 2))
    state = built.__getstate__()
    out = lambda c: (array([0] * c, [c], "q"), array([0.0] * 3 * c, [c, 3]), array([0.0] * 3 * c, [c, 3]),  # noqa: E731
                     array([0.0] * c))

    class Tagged(mesh.TriangleMesh):
        pass

    tagged = Tagged(verts(), faces(0, 1, 2, 1, 3, 2))
    tagged.tags = ["ground"]

    def fresh_tagged(s):
        m = Tagged.__new__(Tagged)
        Tagged.__setstate__(m, s)

    def fresh(s):
        m = mesh.TriangleMesh.__new__(mesh.TriangleMesh)
        m.__setstate__(s)

    return {
        "mesh build": lambda: mesh.TriangleMesh(verts(), faces(0, 1, 2, 1, 3, 2)),
        "mesh from_triangles": lambda: mesh.TriangleMesh.from_triangles(TRI),
        "mesh sphere": lambda: built.sphere(v(0.5, 0.5, 0.2), 0.3, out=out(4)),
        "mesh box": lambda: built.box(v(0.5, 0.5, 0.2), eye(), v(0.2, 0.2, 0.3), out=out(8)),
        "mesh box unreduced": lambda: built.box(v(0.5, 0.5, 0.2), eye(), v(0.2, 0.2, 0.3), reduce=False, out=out(8)),
        "mesh sphere negative": lambda: built.sphere(v(0.5, 0.5, 0.2), -0.3, out=out(4)),
        "mesh capsule": lambda: built.capsule(v(0.5, 0.5, 0.2), v(0.5, 0.5, 1), 0.3, out=out(4)),
        "mesh capsule too small": lambda: built.capsule(v(0.5, 0.5, 0.1), v(0.5, 0.5, 1), 0.3, out=out(0)),
        "mesh bad face": lambda: mesh.TriangleMesh(verts(), faces(0, 1, 9)),
        "mesh non-finite": lambda: mesh.TriangleMesh(array([0.0, 0, 0, 1, 0, 0, 0, 1, float("nan")], [3, 3]),
                                                     faces(0, 1, 2)),
        "mesh bad dtype": lambda: mesh.TriangleMesh(array([0.0] * 9, [3, 3], "f"), faces(0, 1, 2)),
        "mesh bad radius": lambda: built.capsule(v(0, 0, 0), v(0, 0, 1), "x", out=out(4)),
        "mesh Fraction radius": lambda: built.capsule(v(0.5, 0.5, 0.2), v(0.5, 0.5, 1), Fraction(3, 10), out=out(4)),
        "mesh radius too large": lambda: built.capsule(v(0, 0, 0), v(0, 0, 1), Fraction(10**400), out=out(4)),
        "mesh radius unreadable": lambda: built.capsule(v(0, 0, 0), v(0, 0, 1), Decimal("sNaN"), out=out(4)),
        "mesh weakref": lambda: weakref.ref(mesh.TriangleMesh(verts(), faces(0, 1, 2))),
        "mesh copies": lambda: (built.__copy__(), built.__deepcopy__({}), built.__sizeof__()),
        # Called on the class: copy and pickle look the methods up on the
        # instance, and each bound method nanobind makes keeps a reference
        # to its type (nanobind's, no memory grows).
        "mesh subclass copies": lambda: (Tagged.__copy__(tagged), Tagged.__deepcopy__(tagged, {}),
                                         fresh_tagged(Tagged.__reduce__(tagged)[2])),
        "mesh pickle": lambda: fresh(built.__getstate__()),
        "mesh reduce": lambda: built.__reduce__(),
        "mesh corrupted state": lambda: fresh((1, state[1][:-8], *state[2:])),
        "mesh bad checksum": lambda: fresh((*state[:4], state[4] + 1)),
    }


def scene_cases():
    """zuli_physics.Scene: a frame into caller-owned outputs, and its
    refusals (without NumPy: outputs are memoryviews, no planes)."""
    verts = array([0.0, 0, 0, 4, 0, 0, 0, 4, 0, 4, 4, 0], [4, 3])
    ground = mesh.TriangleMesh(verts, array([0, 1, 2, 1, 3, 2], [2, 3], "q"))
    scene = zp.Scene([ground])
    spheres = lambda z: (array([1.0, 1, z, 1.2, 1, z], [2, 3]), v(0.3, 0.3))  # noqa: E731
    boxes = lambda h: (array([2.0, 2, 0.1], [1, 3]), array([1.0, 0, 0, 0, 1, 0, 0, 0, 1], [1, 3, 3]),  # noqa: E731
                       array([0.2, 0.2, h], [1, 3]))
    out = lambda c: (array([0] * c, [c], "i"), array([0] * c, [c], "i"), array([0.0] * 3 * c, [c, 3]),  # noqa: E731
                     array([0.0] * 3 * c, [c, 3]), array([0.0] * c), array([0] * c, [c], "q"))
    return {
        "scene frame": lambda: scene.contacts(spheres(0.2), boxes=boxes(0.2), out=out(16)),
        "scene frame threads": lambda: scene.contacts(spheres(0.2), boxes=boxes(0.2), threads=2, out=out(16)),
        "scene no room": lambda: scene.contacts(spheres(0.2), boxes=boxes(0.2), out=out(1)),
        "scene bad body": lambda: scene.contacts(spheres(float("nan")), out=out(16)),
        "scene negative extent": lambda: scene.contacts(boxes=boxes(-1.0), out=out(16)),
        "scene bad out": lambda: scene.contacts(spheres(0.2), out=out(16)[:5]),
        "scene bad kind": lambda: scene.contacts(spheres=3, out=out(16)),
        "scene one radius": lambda: scene.contacts((spheres(0.2)[0], Fraction(3, 10)), out=out(16)),
        "scene bad radius": lambda: scene.contacts((spheres(0.2)[0], "x"), out=out(16)),
        "scene bad mesh": lambda: zp.Scene([ground, 3]),
    }


CASES = {**cases(), **batch_cases(), **pair_cases(), **mesh_cases(), **scene_cases()}


def run(fn, calls):
    for _ in range(calls):
        try:
            fn()
        except Exception:
            pass


def delta(fn, calls):
    """Change of (total references, allocated blocks) over `calls` calls."""
    r0, b0 = sys.gettotalrefcount(), sys.getallocatedblocks()
    run(fn, calls)
    return sys.gettotalrefcount() - r0, sys.getallocatedblocks() - b0


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    leaks = {}
    for name, fn in CASES.items():
        run(fn, 200)  # warm caches and free lists
        # The measurement itself may move the counts by a constant; anything
        # the calls leave behind grows with their number. References must not
        # grow at all; allocated blocks wobble by a few with the interpreter's
        # own caches, while a leaked object per call would add 2 x calls.
        # A refused batch call's traceback runs through Python frames, whose
        # cycles the collector frees whenever it runs: the longer run can end
        # with fewer references than the shorter, and now and then with one
        # or two more (seen once in 158 cases of 20,000 calls), never with
        # anything like a reference per call.
        # A leak grows on every attempt; the collector's timing does not
        # repeat, so a case counts as leaking only if all three attempts grow
        # (as CPython's own reference-leak runs decide).
        for _ in range(3):
            short, long = delta(fn, calls), delta(fn, 3 * calls)
            growth = [long[0] - short[0], long[1] - short[1]]
            if growth[0] <= 2 and growth[1] <= calls // 10:
                break
        else:
            leaks[name] = growth
    print(json.dumps({"cases": len(CASES), "calls": 4 * calls, "leaks": leaks}))


if __name__ == "__main__":
    main()
