"""Native part of zuli_physics.broad, which documents these functions."""

import numpy as np
import numpy.typing as npt

def pairs(
    lo: npt.ArrayLike, hi: npt.ArrayLike, groups: npt.ArrayLike | None, masks: npt.ArrayLike | None, threads: int, /
) -> npt.NDArray[np.int32] | npt.NDArray[np.int64]: ...
def pairs_between(
    lo_a: npt.ArrayLike, hi_a: npt.ArrayLike, lo_b: npt.ArrayLike, hi_b: npt.ArrayLike, threads: int, /
) -> npt.NDArray[np.int32] | npt.NDArray[np.int64]: ...
