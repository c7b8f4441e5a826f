"""quarvel on a small built-in example: a ternary conversion in miniature.

A small weight matrix is fitted, group by group, as 1 to 3 additive ternary planes with
half-precision scales under the curvature of its own calibration activations; the
measured error curves then decide how many planes every group keeps under a
bits-per-weight budget. This is the conversion's core on a toy scale: no checkpoint, no
download. Last, a tiny ternary model in GGUF form is written, loaded and asked to continue
a prompt on the host runtime.
"""

import random
import tempfile
from pathlib import Path

import quarvel
from quarvel import _quarvel

ROWS, GROUP, SAMPLES = 8, 64, 256
TARGET_BPW = 3.2


def calibration_metric(rng):
    # Input Gram matrix of correlated activations, XᵀX / N: the curvature a group is fitted under.
    mix = [[rng.gauss(0.0, 1.0) * (0.5 if i != j else 1.0) for j in range(GROUP)] for i in range(GROUP)]
    gram = [0.0] * (GROUP * GROUP)
    for _ in range(SAMPLES):
        z = [rng.gauss(0.0, 1.0) for _ in range(GROUP)]
        x = [sum(mix[i][k] * z[k] for k in range(GROUP)) for i in range(GROUP)]
        for i in range(GROUP):
            xi = x[i] / SAMPLES
            row = i * GROUP
            for j in range(GROUP):
                gram[row + j] += xi * x[j]
    return gram


def main() -> None:
    rng = random.Random(7)
    print(f"quarvel {quarvel.__version__}  ({_quarvel.source_identity()})")
    print("compiled backends:", ", ".join(_quarvel.compiled_backends()))
    metric = calibration_metric(rng)
    weights = [[rng.gauss(0.0, 0.02) for _ in range(GROUP)] for _ in range(ROWS)]

    curves = []
    print(f"\nfitting {ROWS} groups of {GROUP} weights under their activation curvature")
    for row, w in enumerate(weights):
        base = sum(wi * sum(metric[i * GROUP + j] * w[j] for j in range(GROUP)) for i, wi in enumerate(w))
        curve = [base]
        for planes in (1, 2, 3):
            scales, trits, _, objective = _quarvel.fit_joint_ternary_dense(
                w, metric, planes, 25, 1e-6, 4, 1e12, "f16", False, False)
            curve.append(objective)
        curves.append(curve)
        rel = "  ".join(f"{p} plane{'s' if p > 1 else ' '}: {c / base:6.2%}" for p, c in zip((1, 2, 3), curve[1:]))
        print(f"  group {row}: relative curvature error  {rel}")

    counts, bpw = _quarvel.allocate_planes([GROUP] * ROWS, [1.0] * ROWS, curves, TARGET_BPW, 1, 3)
    print(f"\nplane counts under a {TARGET_BPW} bits-per-weight budget: {counts} ({bpw:.2f} bpw)")

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "tiny-bitnet.gguf"
        write_tiny_ternary_model(path, rng)
        model = _quarvel.Model.load(str(path))
        prompt = [1, 5, 9]
        tokens = model.generate(prompt, 8)
        print(f"\na tiny ternary GGUF model (BitNet b1.58 layout) continues {prompt} with {list(tokens)}")


def write_tiny_ternary_model(path, rng, width=256, heads=4, kv_heads=2, ff=512, layers=2, vocab=64):
    """A BitNet b1.58-layout model with random TQ2_0 ternary projections, written by gguf-py."""
    import gguf
    import numpy as np

    nrng = np.random.default_rng(rng.randrange(2**32))
    arch = "bitnet-b1.58"
    w = gguf.GGUFWriter(str(path), arch)
    for key, value in [("embedding_length", width), ("attention.head_count", heads),
                       ("attention.head_count_kv", kv_heads), ("block_count", layers),
                       ("feed_forward_length", ff), ("context_length", 64)]:
        w.add_uint32(f"{arch}.{key}", value)
    w.add_float32(f"{arch}.rope.freq_base", 10000.0)
    w.add_float32(f"{arch}.attention.layer_norm_rms_epsilon", 1e-5)

    def norm(name, n):
        w.add_tensor(name, (1.0 + 0.1 * nrng.standard_normal(n)).astype(np.float32))

    def ternary(name, rows, cols):
        trits = nrng.integers(-1, 2, size=(rows, cols)).astype(np.float32)
        trits[:, 0] = 1.0  # a nonzero in every block keeps each block's scale
        qtype = gguf.GGMLQuantizationType.TQ2_0
        w.add_tensor(name, gguf.quants.quantize(trits * np.float32(0.05), qtype), raw_dtype=qtype)

    head_dim = width // heads
    w.add_tensor("token_embd.weight", nrng.standard_normal((vocab, width)).astype(np.float32))
    norm("output_norm.weight", width)
    for i in range(layers):
        b = f"blk.{i}."
        norm(b + "attn_norm.weight", width)
        norm(b + "attn_sub_norm.weight", heads * head_dim)
        norm(b + "ffn_norm.weight", width)
        norm(b + "ffn_sub_norm.weight", ff)
        for name, rows, cols in [("attn_q", heads * head_dim, width), ("attn_k", kv_heads * head_dim, width),
                                 ("attn_v", kv_heads * head_dim, width), ("attn_output", width, heads * head_dim),
                                 ("ffn_gate", ff, width), ("ffn_up", ff, width), ("ffn_down", width, ff)]:
            ternary(f"{b}{name}.weight", rows, cols)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


# ---- packing a module conversion directory ----


def module_conversion_demo():
    """A module-level conversion made outside quarvel (per-weight trit planes and f16 scales,
    written here with numpy and hashlib) packed into one DRAV V2 package with each codec,
    and each package reopened strictly against its receipt."""
    import numpy as np

    from module_conversion import demo_weights, write_conversion

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp) / "conversion"
        weights = demo_weights(np.random.default_rng(11))
        write_conversion(directory, weights, excluded=["model.norm.weight"])
        print(f"\na module conversion directory of {len(weights)} weights, packed with each codec:")
        for w in weights:
            print(f"  {w['path']}: {w['rows']}x{w['columns']}, {len(w['planes'])} plane(s), "
                  f"scale group {w['group_size']}")
        for packing in ("d2", "b3", "s34"):
            output = Path(tmp) / f"module.{packing}.qdrav2"
            receipt = _quarvel.pack_module_conversion_drav_v2(str(directory), str(output), packing=packing)
            identity, codec, serialized, resident = _quarvel.verify_drav_v2_package(
                str(output), receipt.package_id, receipt.serialized_bytes, receipt.resident_bytes,
                expected_tensors=receipt.tensors)
            print(f"  {codec:>3}: {receipt.tensors} tensors, {serialized} bytes serialized, {resident} resident, "
                  f"{identity}")


if __name__ == "__main__":
    main()
    module_conversion_demo()
