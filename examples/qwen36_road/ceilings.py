"""The profiles' byte ceilings, from the package format's closed-form size.
"""

from __future__ import annotations


from quarvel import _quarvel

from .facts import TILE, RoadError


def package_bytes(packing, tensors, planes):
    """The serialized and resident bytes of a package of these (name, rows, columns) tensors
    holding `planes` planes in all: the format's closed form for whole-tile tensors."""
    return _quarvel._drav_v2_package_bytes(packing, [(name, (rows, columns)) for name, rows, columns in tensors], planes)


def ceilings_for(packing, tensors, compact_planes_per_tile=1.25, near_lossless_planes_per_tile=3.0,
                 compact_bytes=None, near_lossless_bytes=None):
    """The four byte ceilings: each profile at a target size in bytes when one is given, else at
    its planes per tile (1 to 3; every tile keeps at least one plane, so 1.0 is the smallest
    package and 3.0 the whole master)."""
    tiles = sum(rows * columns // TILE for _, rows, columns in tensors)

    def at(per_tile, target):
        if target is not None:
            return target, target
        if not 1.0 <= per_tile <= 3.0:
            raise RoadError(f"{per_tile} planes per tile: they lie between 1 and 3")
        return package_bytes(packing, tensors, int(tiles * per_tile))

    compact, near = at(compact_planes_per_tile, compact_bytes), at(near_lossless_planes_per_tile, near_lossless_bytes)
    if compact[0] > near[0]:
        raise RoadError(f"the compact-v1 ceiling {compact[0]} bytes exceeds the near-lossless-v1 one {near[0]}: "
                        "compact-v1 nests inside near-lossless-v1")
    return dict(compact_max_bytes=compact[0], compact_max_resident_bytes=compact[1],
                near_lossless_max_bytes=near[0], near_lossless_max_resident_bytes=near[1])
