"""quarvel on a small built-in example: a ternary conversion in miniature.

A small weight matrix is fitted, group by group, as 1 to 3 additive ternary planes with
half-precision scales under the curvature of its own calibration activations; the
measured error curves then decide how many planes every group keeps under a
bits-per-weight budget. This is the conversion's core on a toy scale: no checkpoint, no
download. Last, a tiny ternary model in GGUF form, with random weights, is written, loaded
and asked to continue a prompt on the host runtime; its greedy tokens are held against an
independent numpy forward over the same file.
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
        tokens = list(model.generate(prompt, 8))
        expected, tops = numpy_greedy(path, prompt, 8)
    print("\na tiny GGUF model in the BitNet b1.58 layout whose ternary weights are random, so its")
    print(f"continuation means nothing; what can be checked is that the host runtime continues {prompt}")
    print("exactly as a numpy forward over the same file does (top three logits of each step):")
    for step, (token, top) in enumerate(zip(tokens, tops)):
        ranked = "  ".join(f"{t:2d} ({v:7.3f})" for t, v in top)
        print(f"  step {step}: runtime {token:2d}   numpy {ranked}")
    if tokens != expected:
        raise SystemExit(f"the runtime's tokens {tokens} differ from the numpy forward's {expected}")
    print(f"greedy tokens agree: {tokens}")


def numpy_greedy(path, prompt, steps, arch="bitnet-b1.58"):
    """Greedy decoding by a numpy forward written apart from the runtime, over the weights as
    gguf-py decodes them from the file: int8 activations per row ahead of every ternary
    product, RMS norms, rotary embedding over each head's two halves, causal grouped-query
    attention, a squared-ReLU gate, a ternary head. Returns the tokens and
    each step's three highest (token, logit) pairs."""
    import gguf
    import numpy as np

    reader = gguf.GGUFReader(str(path))

    def meta(key):
        field = reader.fields[f"{arch}.{key}"]
        return field.parts[field.data[0]][0].item()

    w = {t.name: gguf.quants.dequantize(t.data, t.tensor_type).astype(np.float64) for t in reader.tensors}
    width, heads, kv_heads = meta("embedding_length"), meta("attention.head_count"), meta("attention.head_count_kv")
    eps, theta, head_dim = meta("attention.layer_norm_rms_epsilon"), meta("rope.freq_base"), width // heads

    def norm(x, gain):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * gain

    def linear(x, weight):
        x = x.astype(np.float32)
        absmax = np.max(np.abs(x), axis=-1, keepdims=True)
        q = np.clip(np.rint(x * (np.float32(127.0) / absmax)), -128, 127)
        return (q.astype(np.float64) @ weight.T) * (absmax.astype(np.float64) / 127.0)

    def rope(x, n_heads):
        half = head_dim // 2
        angle = np.arange(len(x))[:, None] * theta ** (-2.0 * np.arange(half) / head_dim)
        cos, sin = np.cos(angle)[:, None], np.sin(angle)[:, None]
        v = x.reshape(len(x), n_heads, head_dim)
        a, b = v[..., :half], v[..., half:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1).reshape(len(x), -1)

    def attention(q, k, v):
        t, group = len(q), heads // kv_heads
        q, k, v = (m.reshape(t, -1, head_dim) for m in (q, k, v))
        out = []
        for h in range(heads):
            scores = q[:, h] @ k[:, h // group].T / np.sqrt(head_dim)
            scores[np.triu_indices(t, 1)] = -np.inf
            p = np.exp(scores - scores.max(axis=1, keepdims=True))
            out.append((p / p.sum(axis=1, keepdims=True)) @ v[:, h // group])
        return np.concatenate(out, axis=-1)

    def logits(tokens):
        x = w["token_embd.weight"][tokens]
        for i in range(meta("block_count")):
            b = lambda name: w[f"blk.{i}.{name}.weight"]  # noqa: E731
            n = norm(x, b("attn_norm"))
            q, k, v = rope(linear(n, b("attn_q")), heads), rope(linear(n, b("attn_k")), kv_heads), linear(n, b("attn_v"))
            x = x + linear(norm(attention(q, k, v), b("attn_sub_norm")), b("attn_output"))
            n = norm(x, b("ffn_norm"))
            h = linear(n, b("ffn_up")) * np.maximum(linear(n, b("ffn_gate")), 0.0) ** 2
            x = x + linear(norm(h, b("ffn_sub_norm")), b("ffn_down"))
        return linear(norm(x[-1:], w["output_norm.weight"]), w["output.weight"])[0]

    tokens, tops = list(prompt), []
    for _ in range(steps):
        values = logits(tokens)
        order = np.argsort(-values, kind="stable")
        tops.append([(int(t), float(values[t])) for t in order[:3]])
        tokens.append(int(len(values) - 1 - np.argmax(values[::-1])))  # the last of equal maxima
    return tokens[len(prompt):], tops


def write_tiny_ternary_model(path, rng, width=256, heads=4, kv_heads=2, ff=512, layers=2, vocab=64):
    """A BitNet b1.58-layout model with random TQ2_0 ternary projections and head, written by gguf-py."""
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
    # A head of its own: tied to the embedding, the last token would echo itself.
    ternary("output.weight", vocab, width)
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
