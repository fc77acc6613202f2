"""zuli_physics: rigid-body contact generation for Python, native and bit-exact.

Single pairs, every kind among planes, spheres, capsules and boxes, each
returning (count, normal, points, depths):
    sphere_sphere(ca, ra, cb, rb)                  at most 1 contact
    sphere_box(cs, rs, cb, Rb, hb)                 1
    box_box(ca, Ra, ha, cb, Rb, hb)                4
    plane_sphere(n, d, cs, rs)                     1
    plane_capsule(n, d, cp0, cp1, rc)              2
    plane_box(n, d, cb, Rb, hb)                    4
    sphere_capsule(cs, rs, cp0, cp1, rc)           1
    capsule_capsule(ap0, ap1, ra, bp0, bp1, rb)    2
    capsule_box(cp0, cp1, rc, cb, Rb, hb)          2
and a capsule against N triangles, into caller-owned arrays:
    capsule_triangles(cp0, cp1, radius, verts, hit, points, normals, depths)

Modules:
    broad    every overlapping pair of N bounding boxes (sort and sweep)
    batch    every pair kind, many pairs per call, into NumPy arrays, on threads
    mesh     TriangleMesh: capsule, sphere and box contacts against large meshes (a BVH)
    scene    Scene: every contact of a frame in one call (broad phase, pairs, meshes, planes)
    collide  the pure-Python twin of the native functions, bit for bit

A plane is the solid half-space n . x <= d (n of unit length); a capsule the
segment cp0-cp1 swept by radius rc. Conventions (docs/conventions.md): normals
point from the first body towards the second (for capsule_triangles and mesh, from the triangle towards the
capsule); a box rotation's column j is the box's axis j; depths are positive
in contact.
"""

try:
    from ._collide_native import box_box, capsule_triangles, sphere_box, sphere_sphere
except ModuleNotFoundError as error:  # only without a build
    if error.name != f"{__name__}._collide_native":
        raise
    raise ImportError(
        "zuli_physics: the native extension is not built. Install the package with "
        "`pip install .` from the source tree (it needs a C++20 compiler and Python 3.14 headers), "
        "or run `make test`, which builds it into build/."
    ) from error

from ._pairs import capsule_box, capsule_capsule, plane_box, plane_capsule, plane_sphere, sphere_capsule
from . import batch, broad, collide, mesh
from .scene import Contacts, Scene

def _version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("zuli_physics")
    except PackageNotFoundError:  # run from a build tree, not installed
        return "0.1.0"


__version__ = _version()
del _version

__all__ = ["box_box", "sphere_sphere", "sphere_box", "plane_sphere", "plane_capsule", "plane_box", "sphere_capsule",
           "capsule_capsule", "capsule_box", "capsule_triangles", "Scene", "Contacts", "batch", "broad", "mesh", "scene",
           "collide", "__version__"]
