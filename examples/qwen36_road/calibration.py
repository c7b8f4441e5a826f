"""The calibration window: the pack's windows the capture feeds, in the order the calibration
choice takes them, and the digest of how their activations are made.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import pathlib

import numpy as np

import stage7_token_pack

from .facts import (CALIBRATION, CALIBRATION_SEQUENCES, CALIBRATIONS, CAPTURE_RECIPE, DTYPE, LOSSES,
    TOKENS_PER_SEQUENCE, RoadError, reason)
from .losses import Loss

PARTITION = "calibration"


@dataclasses.dataclass
class Calibration:
    tokens: np.ndarray  # (sequences, tokens) int64
    pack_id: str
    start_sequence: int  # the first window's place in the order
    order: str = "prefix"
    # Each window's index in the calibration partition (None: the partition's windows from
    # start_sequence on), and its dataset when it was read from a pack.
    indices: tuple | None = None
    datasets: tuple | None = None

    @property
    def windows(self) -> list:
        """Each window's index in the pack's calibration partition, in feeding order."""
        if self.indices is not None:
            return list(self.indices)
        return list(range(self.start_sequence, self.start_sequence + int(self.tokens.shape[0])))

    @property
    def token_stream_digest(self) -> str:
        """SHA-256 of the token ids fed, as little-endian u32 in feeding order: for whole
        windows taken in partition order this is the window's own ordered_token_sha256."""
        return hashlib.sha256(self.tokens.astype("<u4").tobytes()).hexdigest()


def covering_order(records):
    """The calibration partition's windows (its sequence records, in partition order) in the
    covering order: each dataset's windows in partition order, the datasets interleaved by
    smooth weighted round robin over their window counts, in the order of the pack's
    composition table (allenai/c4, open-web-math, starcoderdata); so every prefix of the
    order holds each dataset within a window of its share. A function of the manifest alone."""
    repos = [d.repo_id for d in stage7_token_pack.DATASETS]
    by_dataset = [[i for i, r in enumerate(records) if r["dataset_repo_id"] == repo] for repo in repos]
    taken = [0] * len(repos)
    order = []
    for d in stage7_token_pack.smooth_round_robin([len(w) for w in by_dataset]):
        order.append(by_dataset[d][taken[d]])
        taken[d] += 1
    return order


def window_order(records, order):
    """The partition's window indices in the order `order` takes them."""
    return covering_order(records) if order == "covering" else list(range(len(records)))


def runs(indices):
    """(first, count) of each run of consecutive indices, in order."""
    out = []
    for i in indices:
        if out and out[-1][0] + out[-1][1] == i:
            out[-1][1] += 1
        else:
            out.append([i, 1])
    return [tuple(r) for r in out]


def calibration_records(manifest):
    """The manifest's calibration sequence records, each with the sequence id it hashes to
    (the pack writer's canonical form, an absent "dataset_data_dir" being null)."""
    try:
        records = json.loads(pathlib.Path(manifest).read_text())["partitions"][PARTITION]["sequences"]
        hashed = [stage7_token_pack.sequence_id({"dataset_data_dir": None, **r}) for r in records]
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        raise RoadError(f"--pack {manifest}: its calibration windows do not read ({reason(e)})") from e
    return records, hashed


def read_calibration(shipped, manifest, pack_id, tokenizer_digest, vocab_size, sequences, tokens, start=0,
                     order=CALIBRATION):
    """`sequences` calibration windows of the pack from place `start` of the order `order`
    ("covering" or "prefix"), each cut to its first `tokens` ids. The windows are read by the
    shipped reader, which admits the pack and rehashes every window it reads and, at the end,
    the whole payload; the order and the datasets come from the manifest's records, which must
    be the ones it admitted (their sequence ids are the windows')."""
    if not 1 <= tokens <= TOKENS_PER_SEQUENCE:
        raise RoadError(f"--tokens {tokens}: a window holds {TOKENS_PER_SEQUENCE} tokens; give 1 to "
                        f"{TOKENS_PER_SEQUENCE}")
    if order not in CALIBRATIONS:
        raise RoadError(f"--calibration {order}: give {' or '.join(CALIBRATIONS)}")
    reader = shipped.Stage7TokenEvidencePack(str(manifest), pack_id, tokenizer_digest, vocab_size)
    if not (sequences >= 1 and start >= 0 and start + sequences <= CALIBRATION_SEQUENCES):
        reader.read_sequences(PARTITION, start, sequences)  # the reader's own refusal of such a window
    records, hashed = calibration_records(manifest)
    indices = window_order(records, order)[start:start + sequences]
    blocks, ids = [], []
    for first, count in runs(indices):
        batch = reader.read_sequences(PARTITION, first, count)
        blocks.append(batch.tokens_u32le)
        ids += batch.sequence_ids
    reader.finish()
    if ids != [records[i]["id"] for i in indices] or any(hashed[i] != records[i]["id"] for i in indices):
        raise RoadError(f"--pack {manifest}: the manifest read for the windows' order is not the one the reader "
                        "admitted (it changed meanwhile, or its records do not hash to their ids)")
    ids = np.frombuffer(b"".join(blocks), dtype="<u4").reshape(sequences, TOKENS_PER_SEQUENCE)
    calibration = Calibration(ids[:, :tokens].astype(np.int64), pack_id, start, order,
                              tuple(indices) if order != "prefix" else None,
                              tuple(records[i]["dataset_repo_id"] for i in indices))
    if tokens == TOKENS_PER_SEQUENCE:
        assert calibration.token_stream_digest == hashlib.sha256(b"".join(blocks)).hexdigest()
    return calibration


def activation_cache_digest(calibration: Calibration, device: str, dtype: str = DTYPE, curvature="input-hessian",
                            seed=0) -> str:
    """SHA-256 of the canonical JSON of how the activations (and under the Fisher kinds the
    output gradients) were made: the recipe, the pack and its windows, the compute type, the
    device kind, the torch and transformers versions, and a Fisher kind's loss (and the seed
    of forward-kl-kronecker's labels). The covering calibration adds its name; the prefix's
    JSON is the one every earlier capture hashed. A resumed capture must make the same
    activations: records made otherwise are another evidence set, which a run directory never
    mixes with its own (the script refuses the run before its first stage and names what
    differs)."""
    import torch
    import transformers

    recipe = {"recipe": CAPTURE_RECIPE, "pack_id": calibration.pack_id, "partition": PARTITION,
              "start_sequence": calibration.start_sequence, "sequences": int(calibration.tokens.shape[0]),
              "tokens_per_sequence": int(calibration.tokens.shape[1]), "dtype": dtype, "attention": "sdpa",
              "device": torch.device(device).type, "torch": torch.__version__,
              "transformers": transformers.__version__}
    if calibration.order != "prefix":
        recipe["calibration"] = calibration.order
    if curvature in LOSSES:
        recipe.update(Loss(curvature, seed).recipe())
    return hashlib.sha256(json.dumps(recipe, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
