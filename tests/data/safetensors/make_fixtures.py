"""safetensors fixtures written by the safetensors library itself, with what it says they hold.

Run it to rewrite the fixtures; the Python tests re-read the committed files with
safetensors and torch and compare them with expected.json, and the C++ reader tests
compare their own reading with the same table.

expected.json: per file, per tensor: dtype, shape, the raw bytes (hex) and, for the float
dtypes, the f32 bit patterns that torch's `.float()` gives (no NaNs: torch leaves a NaN's
quiet bit as it was, which the reader's widening does not).
"""
import json
import pathlib

import numpy as np
import torch
from safetensors.numpy import save_file as save_numpy
from safetensors.torch import save_file as save_torch

HERE = pathlib.Path(__file__).resolve().parent


def special_f32():
    return torch.tensor([0.0, -0.0, 1.0, -2.5, 1e-40, -1e-45, 3.4028234663852886e38, float("inf"), float("-inf"),
                         0.1, 65504.0, 6.1e-5], dtype=torch.float32)


def torch_tensors():
    g = torch.Generator().manual_seed(7)
    return {
        "model.embed.weight": (torch.randn(3, 5, generator=g) * 10).to(torch.bfloat16),
        "bf16.special": special_f32().to(torch.bfloat16),
        "f16.special": torch.tensor([0.0, -0.0, 1.0, 5.96e-8, 6.0e-5, 65504.0, float("inf"), -1.5], dtype=torch.float16),
        "f32.special": special_f32(),
        "ints": torch.tensor([[1, -2], [2147483647, -2147483648]], dtype=torch.int32),
        "empty": torch.zeros(0, 4, dtype=torch.bfloat16),
        "scalar": torch.tensor(3.25, dtype=torch.float32),
        "u8": torch.arange(7, dtype=torch.uint8),
    }


def numpy_tensors():
    return {
        "a": np.arange(6, dtype=np.float16).reshape(2, 3),
        "b": np.array([1.5, -0.0, 7.0], dtype=np.float32),
        "c": np.arange(5, dtype=np.int64),
    }


FLOAT_DTYPES = {torch.bfloat16, torch.float16, torch.float32}


def describe(t):
    entry = {
        "dtype": {torch.bfloat16: "BF16", torch.float16: "F16", torch.float32: "F32", torch.int32: "I32",
                  torch.int64: "I64", torch.uint8: "U8"}[t.dtype],
        "shape": list(t.shape),
        "bytes": t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes().hex(),
    }
    if t.dtype in FLOAT_DTYPES:
        entry["f32_bits"] = [int(v) & 0xFFFFFFFF for v in t.float().reshape(-1).view(torch.int32).tolist()]
    return entry


def expected():
    return {
        "torch.safetensors": {k: describe(v) for k, v in sorted(torch_tensors().items())},
        "numpy.safetensors": {k: describe(torch.from_numpy(v)) for k, v in sorted(numpy_tensors().items())},
    }


if __name__ == "__main__":
    save_torch(torch_tensors(), str(HERE / "torch.safetensors"), metadata={"format": "pt", "note": "fixture"})
    save_numpy(numpy_tensors(), str(HERE / "numpy.safetensors"))
    (HERE / "expected.json").write_text(json.dumps(expected(), indent=1, sort_keys=True) + "\n")
