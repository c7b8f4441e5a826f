"""A conversion's options and their ranges, checked before anything is read.
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import re

from .facts import (CALIBRATION, CALIBRATION_SEQUENCES, CALIBRATIONS, CURVATURES, DAMPING, DECODER_LAYERS, DTYPE,
    LOSSES, PACKINGS, PINNED_REPOSITORY, PINNED_REVISION, TOKENS_PER_SEQUENCE, RoadError)


@dataclasses.dataclass
class Options:
    checkpoint: pathlib.Path
    pack: pathlib.Path
    pack_id: str
    out: pathlib.Path
    tokenizer_digest: str | None = None
    vocab_size: int | None = None
    sequences: int = 128
    calibration: str = CALIBRATION
    tokens: int = TOKENS_PER_SEQUENCE
    batch: int = 1
    device: str = "cpu"
    dtype: str = DTYPE
    curvature: str = "input-hessian"
    damping: float | None = None  # the kind's own default when not given
    segment_layers: int | None = None  # the scratch's room chooses when not given
    packing: str = "b3"
    compact_planes: float = 1.25
    near_lossless_planes: float = 3.0
    compact_bytes: int | None = None
    near_lossless_bytes: int | None = None
    ceilings: dict | None = None
    prompt: str = "The capital of France is"
    new_tokens: int = 8
    stop_after: str | None = None
    revision: str = PINNED_REVISION
    seed: int = 0

    def __post_init__(self):
        if self.damping is None:
            self.damping = DAMPING.get(self.curvature, DAMPING["input-hessian"])

    @property
    def work(self):
        return self.out / "work"

    @property
    def evidence(self):
        return self.out / "evidence"

    @property
    def bundle(self):
        return self.out / "bundle"

    def onnx(self, profile):
        return self.out / f"onnx-{profile}"


SHA256_ID = re.compile(r"sha256:[0-9a-f]{64}")


def id_problem(option, value):
    if value is None or SHA256_ID.fullmatch(value):
        return None
    if value.startswith("sha256:sha256:"):
        return f"{option} {value}: the printed id already begins with sha256:; give it as printed"
    return f"{option} {value}: an id is sha256: and 64 lowercase hex digits, as the pack writer prints it"


def check_options(o):
    """Every option's range, before anything is read; all problems in one message."""
    problems = []

    def need(ok, text):
        if not ok:
            problems.append(text)

    need(1 <= o.sequences <= CALIBRATION_SEQUENCES, f"--sequences {o.sequences}: the pack's calibration partition "
         f"holds {CALIBRATION_SEQUENCES} windows; give 1 to {CALIBRATION_SEQUENCES}")
    need(o.calibration in CALIBRATIONS, f"--calibration {o.calibration}: give {' or '.join(CALIBRATIONS)}")
    need(1 <= o.tokens <= TOKENS_PER_SEQUENCE,
         f"--tokens {o.tokens}: a window holds {TOKENS_PER_SEQUENCE} tokens; give 1 to {TOKENS_PER_SEQUENCE}")
    need(o.batch >= 1, f"--batch {o.batch}: give at least 1 window a forward pass")
    need(math.isfinite(o.damping) and o.damping >= 0, f"--damping {o.damping}: give a finite value of 0 or more")
    need(o.curvature in CURVATURES, f"--curvature {o.curvature}: not a curvature kind; give "
         f"{', '.join(CURVATURES[:-1])} or {CURVATURES[-1]}")
    # A row no position's gradient reaches (the embedding row of a token no window holds)
    # has no curvature, and its record is refused without damping.
    need(not (o.curvature in LOSSES and o.damping == 0), f"--damping {o.damping} with --curvature {o.curvature}: "
         "the embedding rows of tokens no window holds get no curvature, and their record needs damping above 0")
    need(0 <= o.seed < 1 << 64, f"--seed {o.seed}: give 0 to {(1 << 64) - 1}")
    if o.segment_layers is not None:
        need(1 <= o.segment_layers <= DECODER_LAYERS, f"--segment-layers {o.segment_layers}: a segment holds 1 to "
             f"{DECODER_LAYERS} decoder layers")
        need(o.curvature in LOSSES, f"--segment-layers {o.segment_layers} with --curvature {o.curvature}: only the "
             "Fisher kinds' backward sweep runs in segments")
    need(o.packing in PACKINGS, f"--packing {o.packing}: one of {', '.join(PACKINGS)}")
    if o.ceilings is None:
        for option, planes, target, size in (("compact", o.compact_planes, o.compact_bytes, "--compact-gb"),
                                             ("near-lossless", o.near_lossless_planes, o.near_lossless_bytes,
                                              "--near-lossless-gb")):
            if target is None:
                need(math.isfinite(planes) and 1.0 <= planes <= 3.0, f"--{option}-planes {planes}: planes per tile lie "
                     "between 1 (every tile keeps one plane) and 3 (every plane the fit makes)")
            else:
                need(target > 0, f"{size} {target / 1e9:g}: give a size above 0")
        if o.compact_bytes is None and o.near_lossless_bytes is None:
            need(not o.compact_planes > o.near_lossless_planes,
                 f"--compact-planes {o.compact_planes} exceeds --near-lossless-planes {o.near_lossless_planes}: "
                 "compact-v1 nests inside near-lossless-v1")
        if o.compact_bytes is not None and o.near_lossless_bytes is not None:
            need(o.compact_bytes <= o.near_lossless_bytes, f"--compact-gb {o.compact_bytes / 1e9:g} exceeds "
                 f"--near-lossless-gb {o.near_lossless_bytes / 1e9:g}: compact-v1 nests inside near-lossless-v1")
    else:
        c = o.ceilings
        need(all(v > 0 for v in c.values()), f"--ceilings {' '.join(map(str, c.values()))}: give four sizes above 0")
        need(c["compact_max_bytes"] <= c["near_lossless_max_bytes"] and
             c["compact_max_resident_bytes"] <= c["near_lossless_max_resident_bytes"],
             f"--ceilings {' '.join(map(str, c.values()))}: compact-v1 nests inside near-lossless-v1, so neither of its "
             "ceilings may exceed near-lossless-v1's")
    need(o.new_tokens >= 0, f"--new-tokens {o.new_tokens}: give 0 or more")
    need(o.vocab_size is None or 1 <= o.vocab_size <= 1 << 32, f"--vocab-size {o.vocab_size}: give 1 to {1 << 32}")
    for option, value in (("--pack-id", o.pack_id), ("--tokenizer-digest", o.tokenizer_digest)):
        problem = id_problem(option, value)
        if problem:
            problems.append(problem)
    if re.fullmatch(r"[0-9a-f]{40}", o.revision or "") is None:
        problems.append(f"--revision {o.revision}: a commit is 40 lowercase hex digits")
    else:
        need(o.revision == PINNED_REVISION, f"--revision {o.revision}: quarvel converts {PINNED_REPOSITORY} at commit "
             f"{PINNED_REVISION} only; download the checkpoint at that commit (hf download {PINNED_REPOSITORY} "
             f"--revision {PINNED_REVISION} --local-dir DIR) and leave --revision out")
    need(o.stop_after in (None, "capture", "masters", "packages"), f"--stop-after {o.stop_after}: capture, masters or "
         "packages")
    if problems:
        raise RoadError("; ".join(problems))
