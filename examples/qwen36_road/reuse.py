"""A bundle and ONNX directories an earlier run published, checked against this run's records
before the later stages reuse them: a published directory is never written again.
"""

from __future__ import annotations

import dataclasses
import gc
import json
import os
import pathlib
import struct

from .facts import (BUNDLE_PACKAGE_RECORDS, ONNX_FILES, PROFILES, SELECTION, STORE_OBJECTS, WORK_RECORD_MAGIC,
    RoadError, reason, store_root)
from .rundir import campaign_dir


def work_records(directory):
    """The records of a tensor work store's object directory as {name: [(path, payload
    offset, payload length)]}, from each record's fixed header: its length (u64 at 12), its
    payload's (u64 at 20), its name's (u32 at 124) and the name (at 136); the payload ends
    32 bytes before the record does."""
    out = {}
    for path in sorted(pathlib.Path(directory).glob("*/*.twr")):
        with open(path, "rb") as f:
            head = f.read(136)
            if len(head) < 136 or head[:8] != WORK_RECORD_MAGIC:
                continue
            length, payload = struct.unpack_from("<QQ", head, 12)
            name = f.read(struct.unpack_from("<I", head, 124)[0]).decode("utf-8", "replace")
        out.setdefault(name, []).append((path, length - payload - 32, payload))
    return out


def same_bytes(path, offset, length, other, other_offset=0, chunk=1 << 24):
    """Whether `length` bytes of `path` at `offset` equal those of `other` at `other_offset`."""
    with open(path, "rb") as a, open(other, "rb") as b:
        a.seek(offset)
        b.seek(other_offset)
        while length:
            n = min(chunk, length)
            if a.read(n) != b.read(n):
                return False
            length -= n
    return True


@dataclasses.dataclass
class PublishedBundle:
    """The receipt of a bundle an earlier run published, as far as the later stages use it."""

    artifact_dir: pathlib.Path
    campaign_id: str
    completion_id: str
    selection_id: str
    admission_id: str
    source_model_id: str
    compact_path: pathlib.Path
    compact_package_id: str
    compact_serialized_bytes: int
    compact_resident_bytes: int
    near_lossless_path: pathlib.Path
    near_lossless_package_id: str
    near_lossless_serialized_bytes: int
    near_lossless_resident_bytes: int
    preserved_path: pathlib.Path
    preserved_package_id: str
    preserved_tensor_count: int
    preserved_payload_bytes: int
    preserved_total_bytes: int
    reused: bool = True


def reuse_bundle(road, o, masters):
    """The bundle in OUT/bundle, checked against what this run holds before it is reused:
    its manifest against the sealed campaign, its file list against the manifest, both
    packages byte for byte against the package records of the campaign's selection, and
    every preserved tensor against the workspace's record of it. The verify stage then
    proves every file against the manifest again."""
    bundle = o.bundle
    advice = (f"a published bundle is never replaced: move {bundle} away and rerun to publish this run's, or give a "
              "new --out")

    def refuse(what):
        raise RoadError(f"{bundle} does not belong to this run: {what}; {advice}")

    try:
        m = json.loads((bundle / "quarvel.json").read_text())
        profiles, preserved, assets = m["profiles"], m["preserved"], m["hf_assets"]
        files = {profiles[p]["file"] for p in PROFILES} | {preserved["file"]} | {a["file"] for a in assets}
    except (OSError, ValueError, KeyError, TypeError) as e:
        refuse(f"its quarvel.json does not read ({reason(e)})")
    for key, want in (("campaign_id", masters.campaign_id), ("completion_id", masters.completion_id),
                      ("source_model_id", masters.source_model_id), ("source_revision", road.revision),
                      ("packing", o.packing)):
        if m.get(key) != want:
            refuse(f"its manifest's {key} is {m.get(key)}, this run's {want}")
    present = set(os.listdir(bundle))
    if present != files | {"quarvel.json"}:
        refuse(f"it holds {sorted(present - files - {'quarvel.json'})} beside the manifest's files and lacks "
               f"{sorted((files | {'quarvel.json'}) - present)}")
    selection = work_records(campaign_dir(o, masters.campaign_id) / SELECTION / STORE_OBJECTS)
    for profile in PROFILES:
        entry, path = profiles[profile], bundle / profiles[profile]["file"]
        held = selection.get(BUNDLE_PACKAGE_RECORDS[profile], [])
        size = path.stat().st_size
        if not any(n == size and same_bytes(p, at, n, path) for p, at, n in held):
            refuse(f"its {profile} package {path} is not the package this run's selection holds")
        if entry.get("serialized_bytes") != size:
            refuse(f"its manifest gives {profile} {entry.get('serialized_bytes')} bytes, the file holds {size}")
    workspace = work_records(store_root(o.work) / STORE_OBJECTS)
    path = bundle / preserved["file"]
    try:
        with open(path, "rb") as f:
            header_bytes = struct.unpack("<Q", f.read(8))[0]
            header = json.loads(f.read(header_bytes))
    except (OSError, ValueError, struct.error) as e:
        refuse(f"its preserved tensors {path} do not read ({reason(e)})")
    tensors = {k: v for k, v in header.items() if k != "__metadata__"}
    if len(tensors) != preserved.get("tensors"):
        refuse(f"its preserved file holds {len(tensors)} tensors, its manifest says {preserved.get('tensors')}")
    for name, t in tensors.items():
        start, end = t["data_offsets"]
        if not any(n == end - start and same_bytes(p, at, n, path, 8 + header_bytes + start)
                   for p, at, n in workspace.get(name, [])):
            refuse(f"its preserved tensor {name} is not the one this run's workspace holds")
    return PublishedBundle(
        bundle, m["campaign_id"], m["completion_id"], m.get("selection_id"), m.get("admission_id"), m["source_model_id"],
        bundle / profiles["compact-v1"]["file"], profiles["compact-v1"]["package_id"],
        profiles["compact-v1"]["serialized_bytes"], profiles["compact-v1"]["resident_bytes"],
        bundle / profiles["near-lossless-v1"]["file"], profiles["near-lossless-v1"]["package_id"],
        profiles["near-lossless-v1"]["serialized_bytes"], profiles["near-lossless-v1"]["resident_bytes"],
        path, preserved["package_id"], preserved["tensors"], preserved["payload_bytes"], preserved["serialized_bytes"])


def reuse_onnx(road, o, profile):
    """An ONNX directory an earlier run exported, checked before it is reused: its files
    those of an ONNX bundle, its manifest bound to this run's bundle (the profile's package
    and the conversion's identities), and every file proven against the manifest by
    QwenOnnxModel's own load."""
    directory = o.onnx(profile)
    advice = f"an exported directory is never replaced: move {directory} away and rerun to export this run's"
    bundle = json.loads((o.bundle / "quarvel.json").read_text())
    try:
        m = json.loads((directory / "quarvel-onnx-manifest.json").read_text())
        identity, conversion = m["identity"], m["conversion"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RoadError(f"{directory}: its manifest does not read ({reason(e)}); {advice}") from e
    present = sorted(os.listdir(directory))
    if present != sorted(ONNX_FILES):
        raise RoadError(f"{directory} holds {present}, an ONNX bundle {sorted(ONNX_FILES)}; {advice}")
    want = bundle["profiles"][profile]["package_id"]
    if identity.get("package_id") != want:
        raise RoadError(f"{directory} was exported from the package {identity.get('package_id')}, this run's {profile} "
                        f"is {want}; {advice}")
    for key in ("admission_id", "campaign_id", "completion_id", "selection_id"):
        if conversion.get(key) != bundle.get(key):
            raise RoadError(f"{directory}: its conversion's {key} is {conversion.get(key)}, the bundle's "
                            f"{bundle.get(key)}; {advice}")
    try:
        road.shipped.QwenOnnxModel.load(str(directory))
    except Exception as e:  # the loader's refusals
        raise RoadError(f"{directory} does not verify: {reason(e)}; {advice}") from e
    gc.collect()
