"""The calibration window: the pack's windows the capture feeds, and the digest of how their
activations are made.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json

import numpy as np

from .facts import CAPTURE_RECIPE, DTYPE, LOSSES, TOKENS_PER_SEQUENCE, RoadError
from .losses import Loss


@dataclasses.dataclass
class Calibration:
    tokens: np.ndarray  # (sequences, tokens) int64
    pack_id: str
    start_sequence: int

    @property
    def token_stream_digest(self) -> str:
        """SHA-256 of the token ids fed, as little-endian u32 in feeding order: for whole
        windows this is the window's own ordered_token_sha256."""
        return hashlib.sha256(self.tokens.astype("<u4").tobytes()).hexdigest()


def read_calibration(shipped, manifest, pack_id, tokenizer_digest, vocab_size, sequences, tokens, start=0):
    """The first calibration windows of the pack, each cut to its first `tokens` ids; the
    reader rehashes the whole payload before the window is used."""
    if not 1 <= tokens <= TOKENS_PER_SEQUENCE:
        raise RoadError(f"--tokens {tokens}: a window holds {TOKENS_PER_SEQUENCE} tokens; give 1 to "
                        f"{TOKENS_PER_SEQUENCE}")
    reader = shipped.Stage7TokenEvidencePack(str(manifest), pack_id, tokenizer_digest, vocab_size)
    batch = reader.read_sequences("calibration", start, sequences)
    reader.finish()
    ids = np.frombuffer(batch.tokens_u32le, dtype="<u4").reshape(sequences, TOKENS_PER_SEQUENCE)
    calibration = Calibration(ids[:, :tokens].astype(np.int64), pack_id, start)
    if tokens == TOKENS_PER_SEQUENCE:
        assert "sha256:" + calibration.token_stream_digest == batch.ordered_token_sha256
    return calibration


def activation_cache_digest(calibration: Calibration, device: str, dtype: str = DTYPE, curvature="input-hessian",
                            seed=0) -> str:
    """SHA-256 of the canonical JSON of how the activations (and under the Fisher kinds the
    output gradients) were made: the recipe, the pack and its window, the compute type, the
    device kind, the torch and transformers versions, and a Fisher kind's loss (and the seed
    of forward-kl-kronecker's labels). A resumed capture must make the same activations:
    records made otherwise are another evidence set, which a run directory never mixes with
    its own (the script refuses the run before its first stage and names what differs)."""
    import torch
    import transformers

    recipe = {"recipe": CAPTURE_RECIPE, "pack_id": calibration.pack_id, "partition": "calibration",
              "start_sequence": calibration.start_sequence, "sequences": int(calibration.tokens.shape[0]),
              "tokens_per_sequence": int(calibration.tokens.shape[1]), "dtype": dtype, "attention": "sdpa",
              "device": torch.device(device).type, "torch": torch.__version__,
              "transformers": transformers.__version__}
    if curvature in LOSSES:
        recipe.update(Loss(curvature, seed).recipe())
    return hashlib.sha256(json.dumps(recipe, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
