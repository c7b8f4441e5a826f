"""The Fisher kinds' loss: the labels at the language head and the drafter (the calibration
tokens, or draws from the model's own distribution), the summed cross-entropy, and its
gradient at a head's input.
"""

from __future__ import annotations

import hashlib

from .facts import LOSSES


# The heads a loss is taken at, by the position their label lies ahead of the one predicting
# it: the language head predicts the next token, the drafter the one after.
HEAD_OFFSETS = {"language": 1, "drafter": 2}


def uniform_draws(seed, head, window, positions):
    """One number in [0, 1) per position of a window: the top 53 bits of the BLAKE2b digest
    (8 bytes, little-endian) of "SEED/HEAD/WINDOW/POSITION", the window by its index in the
    pack's calibration partition. A function of those alone, so that a draw does not depend
    on how the capture batches its windows, nor on any library's random stream."""
    return [(int.from_bytes(hashlib.blake2b(f"{seed}/{head}/{window}/{p}".encode(), digest_size=8).digest(), "little")
             >> 11) / 2.0 ** 53 for p in range(positions)]


class Loss:
    """The loss whose output gradients a Fisher kind's records take, at the language head and
    at the drafter (the definitions are the script's help's): the cross-entropy of each
    position's label, summed over positions and windows. guided-fisher's labels are the
    calibration tokens; forward-kl-kronecker's are drawn from the model's own distribution at
    each position, by the inverse of its cumulative distribution at `uniform_draws`."""

    def __init__(self, curvature, seed=0):
        self.curvature, self.seed = curvature, seed

    def targets(self, head, ids, windows):
        """Per position of the windows `ids` (windows, tokens), flattened: the label (-100 where
        the window holds none), or the draw that picks it (-1 where the head predicts nothing:
        the drafter's last position reads no shifted token of the window). `windows` are the
        windows' indices in the calibration partition, or the first of consecutive ones."""
        import torch

        offset, tokens = HEAD_OFFSETS[head], ids.shape[1]
        if isinstance(windows, int):
            windows = range(windows, windows + ids.shape[0])
        windows = list(windows)
        assert len(windows) == ids.shape[0]
        if self.curvature == "guided-fisher":
            labels = torch.full((len(windows), tokens), -100, dtype=torch.int64)
            labels[:, :tokens - offset] = torch.as_tensor(ids)[:, offset:]
            return labels.reshape(-1)
        draws = torch.tensor([uniform_draws(self.seed, head, w, tokens) for w in windows], dtype=torch.float64)
        draws[:, tokens - offset + 1:] = -1.0
        return draws.reshape(-1)

    def labels(self, targets, logits):
        """The labels of positions whose logits are given, from their `targets`."""
        import torch

        if self.curvature == "guided-fisher":
            return targets
        cumulative = torch.softmax(logits.double(), dim=-1).cumsum(-1)
        picked = torch.searchsorted(cumulative, (targets * cumulative[:, -1]).unsqueeze(-1), right=True).squeeze(-1)
        return torch.where(targets < 0, -100, picked.clamp(max=logits.shape[-1] - 1))

    @staticmethod
    def of(labels, logits):
        """The loss of the labelled positions: each one's cross-entropy, summed (no mean, so
        that a position's gradient is the same however many share its pass)."""
        import torch

        return torch.nn.functional.cross_entropy(logits.float(), labels, ignore_index=-100, reduction="sum")

    def recipe(self):
        """What the activation-cache digest binds of the loss."""
        out = {"loss": LOSSES[self.curvature]}
        if self.curvature == "forward-kl-kronecker":
            out["label_seed"] = self.seed
        return out


def head_gradient(head, z, loss, targets, step, capture=None):
    """The gradient of the loss at a head's input z (positions, hidden), in slices of `step`
    positions: each slice's logits, labels, summed cross-entropy and backward. `capture` (the
    language head's) takes each slice's input and output gradient."""
    import torch

    grad = torch.empty_like(z)
    for a in range(0, len(z), step):
        zs = z[a:a + step].detach().requires_grad_()
        with torch.enable_grad():
            logits = head(zs)
            loss.of(loss.labels(targets[a:a + step], logits.detach()), logits).backward()
        grad[a:a + step] = zs.grad
        if capture is not None:
            capture.feed()
    return grad
