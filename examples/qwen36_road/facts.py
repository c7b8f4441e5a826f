"""The names every part of the road shares: the pin and the choices of a conversion, where a
run directory keeps its files, `Road` (where the conversion's functions come from), the
road's refusal, `RoadError`, and its failure of the machine, `RunFailure`.
"""

from __future__ import annotations

import dataclasses
import pathlib

import stage7_token_pack
from quarvel import _quarvel


# The checkpoint quarvel is pinned to, as admission holds a source to it: Qwen/Qwen3.6-27B at
# its public commit; admission refuses any other.
PINNED_REPOSITORY, PINNED_REVISION = _quarvel._qwen36_pinned_source()
PROFILES = ("compact-v1", "near-lossless-v1")
PROFILE_FILES = {"compact-v1": "compact.qdrav2", "near-lossless-v1": "near-lossless.qdrav2"}
# The curvature kinds of the evidence format, in the order of their byte in a record (from 1),
# as the native evidence calls name them (their own table); the capture makes all three.
CURVATURES = tuple(text for text, _ in _quarvel._evidence_curvature_kinds())
# What each Fisher kind's loss is, as the activation-cache digest records it.
LOSSES = {"guided-fisher": "calibration-next-token-cross-entropy-sum",
          "forward-kl-kronecker": "sampled-next-token-cross-entropy-sum"}
TOKENS_PER_SEQUENCE = stage7_token_pack.TOKENS_PER_SEQUENCE
CALIBRATION_SEQUENCES = stage7_token_pack.SEQUENCES_PER_PARTITION
# Which of the calibration partition's windows --sequences N takes: "covering" its datasets'
# windows interleaved in their proportions (the default), "prefix" its first N (the first 128
# are all allenai/c4, the pack's smoke prefix). The help says what each feeds.
CALIBRATIONS = ("covering", "prefix")
CALIBRATION = "covering"
# The default byte budget of one shared-forward batch; samples are cut to stay under it.
GROUP_BATCH_BYTES = 268435456
# The damping of each kind when none is given, in the units of its curvature (the help says why).
DAMPING = {"input-hessian": 1e-4, "guided-fisher": 1e-10, "forward-kl-kronecker": 1e-10}
# A kind the native calls add is a row of their table; the road cannot make its records until it
# has the kind's default damping here and, for a kind weighted by a loss, that loss here and its
# labels in losses.Loss.targets, the help's paragraph on the kinds (cli.HELP_EPILOG) and the
# capture's digest (calibration.activation_cache_digest, through Loss.recipe).
if set(DAMPING) != set(CURVATURES) or not set(LOSSES) < set(CURVATURES):
    raise ImportError(f"the road knows the curvature kinds {sorted(DAMPING)}, the native module "
                      f"{list(CURVATURES)}: give every kind its damping, and a Fisher kind its loss")
LANGUAGE = "model.language_model."
CAPTURE_RECIPE = "quarvel.layerwise-capture.v2"
# The forward's compute type: float32, or bfloat16 (the checkpoint's own), recorded in the
# activation-cache digest.
DTYPES = ("float32", "bfloat16")
DTYPE = "float32"
# The torch threads that widen the next layer's weights beside the forward, and those that run
# the forward's passes between its matrix products (`few_threads_between_products`).
LOADER_THREADS = 4
PASS_THREADS = 8
# The decoder layers of the pinned checkpoint: the longest segment of the Fisher kinds'
# backward sweep.
DECODER_LAYERS = 64
# A decoder layer's forward, as the Fisher kinds' backward sweep runs it again in segments,
# over the time a Fisher window spends per decoder layer in segments of one layer
# (bench/pinned_capture.py at the pinned geometry).
RECOMPUTE_SHARE = 0.27

# The package codecs, and the weights of one tile (the package's size comes from the format's
# own closed form, `_drav_v2_package_bytes`).
PACKINGS = ("d2", "b3", "s34")
TILE = 256

# The Hugging Face files a bundle carries beside the weights, each with its byte cap: JSON
# files must parse, the others be UTF-8. The packages stage copies all of them.
HF_ASSETS = {"chat_template.jinja": 1 << 20, "config.json": 1 << 20, "configuration.json": 1 << 16,
             "generation_config.json": 1 << 20, "merges.txt": 8 << 20, "tokenizer.json": 32 << 20,
             "tokenizer_config.json": 1 << 20, "vocab.json": 16 << 20}
# What the road keeps in a run's directory, and the staging it owns there.
RUN_RECORD = "run.json"
RUN_RECORD_SCHEMA = "quarvel.convert-qwen36.run.v1"
SCRATCH_PREFIX = ".capture-scratch-"
# The lock a run holds on its directory while it runs (removed when it ends), and where a
# derived file found damaged is moved aside for the stage that made it to make it again.
RUN_LOCK = ".convert-qwen36.lock"
DAMAGED = "damaged"
# Where the work store keeps its records under a run's work directory: the native store owns
# this layout and no function gives it, so these names are its one home here (held to the
# directories a conversion makes by tests/python/test_conversion_chain.py).
STORE_ROOT = ("tensor-work", "v1")
MASTER_CAMPAIGNS = "master-campaigns"
SELECTION = "selected-allocation"
STORE_OBJECTS = "objects"
# A work record opens with this magic; the reuse checks read records' fixed headers.
WORK_RECORD_MAGIC = b"QDTWORK\0"
# The staging directories quarvel's publishers make beside a bundle and an ONNX directory.
PUBLICATION_STAGING = (".quarvel-stage-", ".quarvel-onnx-stage-")
BUNDLE_PACKAGE_RECORDS = {"compact-v1": "drav-v2-compact.package", "near-lossless-v1": "drav-v2-near-lossless.package"}
ONNX_FILES = ("language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin")


@dataclasses.dataclass
class Road:
    """Where the conversion's functions come from. `pinned` holds those that enforce the
    checkpoint pin (admission, the capture session, the two reconciliations, the asset check,
    the host model, the ONNX export); `shipped` the rest (evidence builders, the token pack,
    the package and preserved-tensor verifiers, QwenOnnxModel). A real conversion takes both
    from quarvel._quarvel, whose pin is Qwen/Qwen3.6-27B at its public commit."""

    pinned: object
    shipped: object
    revision: str = PINNED_REVISION
    note: str = ""
    # What admission is told to admit, when the receipt's own names would mislead (a
    # miniature checkpoint admitted under a pin set to it names the pinned repository).
    admits: str = ""


def shipped_road(revision=PINNED_REVISION) -> Road:
    return Road(_quarvel, _quarvel, revision)


class RoadError(Exception):
    """A conversion that cannot go on as asked. The text names what differs (both values, or
    the path) and what to do; the command prints it as one line and exits with status 2."""


class RunFailure(Exception):
    """A failure of the machine met during the work (a full disk, a file of the run directory
    that no longer verifies, another process in the way). The text names the stage, the file
    or file system and what to do; the command prints it as one line and exits with status 1.
    What the stages installed stays, and the same command resumes once the cause is gone."""


class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a stage: what the stage installed stays, and a rerun resumes."""

    def __init__(self, stage):
        super().__init__(stage)
        self.stage = stage


def reason(e):
    """The first line of an exception's text, with its kind."""
    return stage7_token_pack.reason(e)


def store_root(work):
    return pathlib.Path(work).joinpath(*STORE_ROOT)
