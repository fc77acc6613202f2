"""Native part of zuli_physics.batch, which documents these functions."""

from typing import Any

import numpy as np
import numpy.typing as npt

from .batch import BoxContacts as BoxContacts, CapsuleContacts as CapsuleContacts, SphereContacts as SphereContacts

def box_box(
    ca: npt.ArrayLike, Ra: npt.ArrayLike, ha: npt.ArrayLike, cb: npt.ArrayLike, Rb: npt.ArrayLike,
    hb: npt.ArrayLike, pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> BoxContacts: ...
def sphere_sphere(
    ca: npt.ArrayLike, ra: npt.ArrayLike | float, cb: npt.ArrayLike, rb: npt.ArrayLike | float,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> SphereContacts: ...
def sphere_box(
    cs: npt.ArrayLike, rs: npt.ArrayLike | float, cb: npt.ArrayLike, Rb: npt.ArrayLike, hb: npt.ArrayLike,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> SphereContacts: ...
def plane_sphere(
    n: npt.ArrayLike, d: npt.ArrayLike | float, cs: npt.ArrayLike, rs: npt.ArrayLike | float,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> SphereContacts: ...
def plane_capsule(
    n: npt.ArrayLike, d: npt.ArrayLike | float, cp0: npt.ArrayLike, cp1: npt.ArrayLike, rc: npt.ArrayLike | float,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> CapsuleContacts: ...
def plane_box(
    n: npt.ArrayLike, d: npt.ArrayLike | float, cb: npt.ArrayLike, Rb: npt.ArrayLike, hb: npt.ArrayLike,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> BoxContacts: ...
def sphere_capsule(
    cs: npt.ArrayLike, rs: npt.ArrayLike | float, cp0: npt.ArrayLike, cp1: npt.ArrayLike, rc: npt.ArrayLike | float,
    pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> SphereContacts: ...
def capsule_capsule(
    ap0: npt.ArrayLike, ap1: npt.ArrayLike, ra: npt.ArrayLike | float, bp0: npt.ArrayLike, bp1: npt.ArrayLike,
    rb: npt.ArrayLike | float, pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> CapsuleContacts: ...
def capsule_box(
    cp0: npt.ArrayLike, cp1: npt.ArrayLike, rc: npt.ArrayLike | float, cb: npt.ArrayLike, Rb: npt.ArrayLike,
    hb: npt.ArrayLike, pairs: npt.ArrayLike | None, out: Any, threads: int, /,
) -> CapsuleContacts: ...
