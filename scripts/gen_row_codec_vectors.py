#!/usr/bin/env python3
"""Writes the row-codec and backward-pass vectors under tests/data/row_codecs.

The TQ1_0 and TQ2_0 bytes come from gguf's own quantizer, the I2_S trits from a small
numpy parser of the layout's byte table, and the backward-pass results from float64 numpy,
so the C++ tests compare against code this project did not write. Run it from the repository
root; tests/python/test_row_codec_vectors.py checks the committed files are what it writes.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np
from gguf import GGMLQuantizationType
from gguf.quants import dequantize, quantize

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "row_codecs"

ROWS = 12
ROW_TRITS = 768  # three blocks of 256


def tq_rows(rng: np.random.Generator) -> np.ndarray:
    trits = rng.integers(-1, 2, size=(ROWS, ROW_TRITS), dtype=np.int8)
    # Some rows lean to one value so long runs of a code appear; every block keeps one
    # nonzero so gguf's block scale (the block's absmax) is exactly 1.0.
    trits[1, :] = 1
    trits[2, :] = -1
    trits[3, :] = 0
    trits[4, :] = np.where(rng.random(ROW_TRITS) < 0.9, 0, trits[4, :])
    for r in range(ROWS):
        for b in range(ROW_TRITS // 256):
            block = trits[r, 256 * b : 256 * (b + 1)]
            if not block.any():
                block[(37 * r + b) % 256] = 1 if (r + b) % 2 else -1
    return trits


def i2s_parse(data: np.ndarray, n: int) -> tuple[np.ndarray, float]:
    """Byte 32g + j holds trits 128g + j (bits 7-6), +32 (5-4), +64 (3-2), +96 (1-0)."""
    codes = data[: n // 4].reshape(-1, 32)
    out = np.empty((codes.shape[0], 4, 32), dtype=np.int8)
    for field, shift in enumerate((6, 4, 2, 0)):
        out[:, field, :] = ((codes >> shift) & 3).astype(np.int8) - 1
    scale = float(np.frombuffer(data[n // 4 : n // 4 + 4].tobytes(), dtype="<f4")[0])
    return out.reshape(-1), scale


def vjp_case(rng: np.random.Generator, m: int, n: int, k: int) -> dict[str, np.ndarray]:
    x = rng.standard_normal((m, k)).astype(np.float32)
    w = rng.integers(-1, 2, size=(n, k), dtype=np.int8)
    scales = (rng.random(n).astype(np.float32) + np.float32(0.25)) * np.where(rng.random(n) < 0.2, -1, 1).astype(np.float32)
    g = rng.standard_normal((m, n)).astype(np.float32)
    x64, w64, s64, g64 = (a.astype(np.float64) for a in (x, w, scales, g))
    return {
        "x.f32le": x,
        "w.i8": w,
        "scales.f32le": scales,
        "grad_out.f32le": g,
        "grad_input.f64le": g64 @ (w64 * s64[:, None]),
        "grad_weight.f64le": g64.T @ x64,
        "grad_bias.f64le": g64.sum(axis=0),
    }


def build() -> dict[str, bytes]:
    rng = np.random.default_rng(20261215)
    files: dict[str, bytes] = {}

    trits = tq_rows(rng)
    files["tq_rows.i8"] = trits.tobytes()
    values = trits.astype(np.float32)
    for name, qtype in (("tq1_0", GGMLQuantizationType.TQ1_0), ("tq2_0", GGMLQuantizationType.TQ2_0)):
        packed = quantize(values, qtype)
        back = dequantize(packed, qtype)
        if not np.array_equal(back, values):
            raise SystemExit(f"gguf {name} does not round-trip its own rows")
        files[f"{name}.bin"] = np.ascontiguousarray(packed, dtype=np.uint8).tobytes()

    n = 512
    codes = rng.integers(0, 3, size=n, dtype=np.uint8)  # never the reserved code 3
    packed = np.zeros(n // 4, dtype=np.uint8)
    for i in range(n // 4):
        # Random bytes built field by field so all four positions see every code.
        packed[i] = (codes[4 * i] << 6) | (codes[4 * i + 1] << 4) | (codes[4 * i + 2] << 2) | codes[4 * i + 3]
    scale = np.array([0.8125], dtype="<f4").view(np.uint8)
    blob = np.concatenate([packed, scale, np.array([0xFF, 0xFF, 0x03], dtype=np.uint8)])
    i2s_trits, parsed_scale = i2s_parse(blob, n)
    if parsed_scale != 0.8125:
        raise SystemExit("I2_S scale misparsed")
    files["i2s.bin"] = blob.tobytes()
    files["i2s_trits.i8"] = i2s_trits.tobytes()

    case = vjp_case(rng, 5, 9, 300)
    for key, array in case.items():
        dtype = {"f32le": "<f4", "f64le": "<f8", "i8": "i1"}[key.split(".")[1]]
        files[f"vjp_{key}"] = np.ascontiguousarray(array, dtype=dtype).tobytes()
    return files


def main() -> int:
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in build().items():
        (OUT / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
