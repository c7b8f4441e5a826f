"""Writes f32_to_f16_sweep.txt: the count and SHA-256 of numpy's float32 -> float16 bits over a
dense sweep of f32 values (subnormal and normal half ranges, every tie position, overflow).

The sweep, in this order (the C++ test builds the same sequence):
  1. sign 0..1, f32 exponent field 100..145, top ten mantissa bits 0..1023, low thirteen
     mantissa bits each of 0x0000 0x0001 0x0fff 0x1000 0x1001 0x1fff;
  2. every f32 bit pattern k * 65521 for k = 0, 1, ... below 2^32 that is not a NaN.
The digest covers the half bits as little-endian u16 values.
"""

import hashlib

import numpy as np

LOW = np.array([0x0000, 0x0001, 0x0FFF, 0x1000, 0x1001, 0x1FFF], dtype=np.uint32)

sign = np.arange(2, dtype=np.uint32)[:, None, None, None] << 31
exp = np.arange(100, 146, dtype=np.uint32)[None, :, None, None] << 23
high = np.arange(1024, dtype=np.uint32)[None, None, :, None] << 13
dense = (sign | exp | high | LOW[None, None, None, :]).ravel()

stride = np.arange(0, 2**32, 65521, dtype=np.uint64).astype(np.uint32)
stride = stride[~np.isnan(stride.view(np.float32))]

bits = np.concatenate([dense, stride])
with np.errstate(over="ignore"):
    halves = bits.view(np.float32).astype(np.float16).view(np.uint16).astype("<u2")
digest = hashlib.sha256(halves.tobytes()).hexdigest()
with open("f32_to_f16_sweep.txt", "w") as f:
    f.write(f"{len(bits)} {digest}\n")
print(len(bits), digest)
