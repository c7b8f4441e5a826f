"""Independent encoder of a tensor-master record and its tile-frame payload.

Written from the record and frame tables alone (struct, the Python blake3 package), so
the C++ encoder, decoder and digests can be checked against bytes nobody derived from
them. Usage: tensor_master.py VARIANT METADATA_CTX IDENTITY_CTX LINEAGE_CTX RADIX3_TAG

Prints the record, the payload, the parent lineage digest and the master identity as
hex, one per line, then one line per tile: the admissible prefix, the loss bit patterns,
and per plane its trits (as a string over "-0+") and scales.
"""
import random
import struct
import sys

import blake3

variant, metadata_ctx, identity_ctx, lineage_ctx, radix3_tag = sys.argv[1:6]
rng = random.Random(variant)


def seq(start):
    return bytes((start + i) % 256 for i in range(32))


def optional(digest):
    return b"\x01" + digest if digest is not None else b"\x00" * 33


name = "model.layers.0.mlp.up_proj.weight".encode()
dims = [3, 100]
coefficients = 300
tiles = 2
if variant == "dense":
    constraint, pmax, track, extra, lineage = 0, 3, 0, None, None
else:
    constraint, pmax, track, extra, lineage = 1, 2, 1, seq(1), seq(33)


def frame_size(n):
    return 1 + pmax * (16 + (n + 4) // 5 + 2 * ((n + 127) // 128))


payload_length = sum(frame_size(min(256, coefficients - 256 * t)) for t in range(tiles))

body = b"QDV2MTR\x00" + struct.pack("<HHQ", 1, 0, 7)
body += seq(0) + seq(32) + seq(64) + seq(100) + seq(132) + seq(164) + seq(196)
body += optional(extra) + optional(lineage)
body += bytes([constraint + 1, track + 1, pmax, 0])
body += struct.pack("<I", len(name)) + name + struct.pack("<I", len(dims))
body += b"".join(struct.pack("<Q", d) for d in dims)
body += struct.pack("<QQQ", coefficients, tiles, payload_length)
record = body + blake3.blake3(body, derive_key_context=metadata_ctx).digest()


def b3(trits):
    out = bytearray()
    for i in range(0, len(trits), 5):
        digits = [t + 1 for t in trits[i:i + 5]] + [1] * (5 - len(trits[i:i + 5]))
        out.append(sum(d * 3 ** j for j, d in enumerate(digits)))
    return bytes(out)


def random_trits(n):
    if constraint == 0:
        return [rng.choice((-1, 0, 1)) for _ in range(n)]
    trits = []
    for _ in range(n // 4):  # every tile length here is a multiple of four
        group = [rng.choice((-1, 1)) for _ in range(4)]
        group[rng.randrange(4)] = 0
        trits += group
    return trits


payload = b""
lines = []
lineage_input = struct.pack("<Q", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
lineage_input += struct.pack("<Q", 128) + bytes([constraint + 1, pmax])
for t in range(tiles):
    n = min(256, coefficients - 256 * t)
    curvature = rng.uniform(1.0, 100.0)
    losses = []
    for p in range(pmax):
        losses.append((curvature, rng.uniform(0.0, 10.0)))
        curvature *= rng.uniform(0.3, 0.9)
    admissible = rng.randint(1, pmax)
    frame = bytes([admissible]) + b"".join(struct.pack("<dd", c, q) for c, q in losses)
    lineage_input += struct.pack("<QQ", t, n)
    line = [str(admissible)] + ["%016x %016x" % (struct.unpack("<Q", struct.pack("<d", c))[0],
                                                  struct.unpack("<Q", struct.pack("<d", q))[0])
                                 for c, q in losses]
    for p in range(pmax):
        trits = random_trits(n)
        scales = [rng.randrange(0x2000, 0x3c00) for _ in range((n + 127) // 128)]
        frame += b3(trits) + b"".join(struct.pack("<H", s) for s in scales)
        lineage_input += bytes(t & 0xff for t in trits) + b"".join(struct.pack("<H", s) for s in scales)
        line.append("".join("-0+"[x + 1] for x in trits))
        line.append(",".join(str(s) for s in scales))
    assert len(frame) == frame_size(n)
    payload += frame
    lines.append(" ".join(line))

identity_input = radix3_tag.encode() + struct.pack("<Q", len(record)) + record + payload
print(record.hex())
print(payload.hex())
print(blake3.blake3(lineage_input, derive_key_context=lineage_ctx).hexdigest())
print(blake3.blake3(identity_input, derive_key_context=identity_ctx).hexdigest())
for line in lines:
    print(line)
