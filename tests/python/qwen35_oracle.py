"""What the native side and transformers share when a Qwen 3.5 block is compared: ternary
weight matrices that both read exactly, and the transformers text configuration."""

import numpy as np
import torch

F32 = np.float32


def ternary_matrix(rng, name, rows, cols, arrays, max_scale=0.3):
    """Trits and one f16 scale per 64 weights for the driver; the exact f32 matrix for torch."""
    trits = rng.integers(-1, 2, size=rows * cols).astype(np.int8)
    scales = rng.uniform(0.02, max_scale, size=-(-rows * cols // 64)).astype(np.float16)
    arrays[f"{name}.trits.i8"] = trits
    arrays[f"{name}.scales.u16"] = scales.view(np.uint16)
    dense = trits.astype(F32) * np.repeat(scales.astype(F32), 64)[: rows * cols]
    return torch.from_numpy(dense.reshape(rows, cols))


def text_config(**kw):
    from transformers.models.qwen3_5.configuration_qwen3_5 import Qwen3_5TextConfig

    return Qwen3_5TextConfig(**kw)
