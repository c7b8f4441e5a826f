"""Tiny legacy (BitNet b1.58 layout) GGUF models written with gguf-py's GGUFWriter, and a
numpy reference of the runtime's forward pass: per-row int8 activation quantisation, the
ternary or 2-bit product, RMS norms, full-width rotary embedding and causal grouped-query
attention, then greedy decoding with the last of equal maxima winning."""

import dataclasses

import gguf
import numpy as np

I2_S = 36
Q2_0 = 42


def finish(writer):
    """Writes out what a GGUFWriter holds (header, key-values, tensors) and closes the file."""
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


@dataclasses.dataclass
class Geometry:
    n_embd: int = 256
    n_head: int = 4
    n_head_kv: int = 2
    n_ff: int = 512
    layers: int = 2
    vocab: int = 97
    n_ctx: int = 64
    rope_theta: float = 10000.0
    rms_eps: float = 1e-5

    @property
    def head_dim(self):
        return self.n_embd // self.n_head


def encode_i2s(trits, scale):
    flat = np.asarray(trits, dtype=np.int8).reshape(-1)
    codes = (flat + 1).astype(np.uint8).reshape(-1, 4, 32)  # per 128: four runs of 32
    packed = (codes[:, 0] << 6) | (codes[:, 1] << 4) | (codes[:, 2] << 2) | codes[:, 3]
    return np.concatenate([packed.reshape(-1), np.frombuffer(np.float32(scale).tobytes(), dtype=np.uint8),
                           np.zeros(28, dtype=np.uint8)])


def encode_q2(trits, block_scales):
    """trits (N, K); block_scales (N, K/64) f16 values. 18 bytes per block."""
    n, k = trits.shape
    codes = (trits.astype(np.int8) + 1).astype(np.uint8).reshape(n, k // 64, 16, 4)
    packed = codes[..., 0] | (codes[..., 1] << 2) | (codes[..., 2] << 4) | (codes[..., 3] << 6)
    scales = np.asarray(block_scales, dtype=np.float16).reshape(n, k // 64, 1).view(np.uint8)
    return np.concatenate([scales, packed], axis=-1).reshape(-1)


@dataclasses.dataclass
class Projection:
    """What the runtime multiplies: trits with one scale per row (ternary kinds) or the
    2-bit blocks with their f16 scales (and an optional exact uniform scale)."""

    trits: np.ndarray  # (N, K) int8
    row_scales: np.ndarray | None = None  # ternary kinds: (N,) f32
    block_scales: np.ndarray | None = None  # Q2_0: (N, K/64) f32 (widened f16)
    uniform: float | None = None  # Q2_0 override

    def dense(self):
        """The dequantised weights, (N, K) f32."""
        if self.row_scales is not None:
            return self.trits.astype(np.float32) * self.row_scales[:, None]
        scale = self.block_scales if self.uniform is None else np.full_like(self.block_scales, self.uniform)
        return (self.trits.astype(np.float32).reshape(*self.block_scales.shape, 64) * scale[..., None]).reshape(
            self.trits.shape)


def write_model(path, kind="tq2", tied=True, geometry=None, seed=0, arch="bitnet-b1.58", override=False,
                stale=None):
    """Writes a model whose projections are all of `kind` (tq1, tq2, i2s or q2) and returns
    (geometry, weights) with the weights as the runtime sees them. With `stale` = (name,
    value), that tensor's exact-scale key holds `value` instead."""
    g = geometry or Geometry()
    rng = np.random.default_rng(seed)
    writer = gguf.GGUFWriter(str(path), arch)
    writer.add_uint32(f"{arch}.embedding_length", g.n_embd)
    writer.add_uint32(f"{arch}.attention.head_count", g.n_head)
    writer.add_uint32(f"{arch}.attention.head_count_kv", g.n_head_kv)
    writer.add_uint32(f"{arch}.block_count", g.layers)
    writer.add_uint32(f"{arch}.feed_forward_length", g.n_ff)
    writer.add_uint32(f"{arch}.context_length", g.n_ctx)
    writer.add_float32(f"{arch}.rope.freq_base", g.rope_theta)
    writer.add_float32(f"{arch}.attention.layer_norm_rms_epsilon", g.rms_eps)
    weights = {}

    def vector(name, n):
        v = (1.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)
        writer.add_tensor(name, v)
        weights[name] = v

    def projection(name, n, k):
        trits = rng.integers(-1, 2, size=(n, k)).astype(np.int8)
        scale = np.float32(rng.uniform(0.02, 0.08))
        if stale and stale[0] == name and len(stale) > 2:
            scale = np.float32(stale[2])
        if kind in ("tq1", "tq2"):
            qtype = gguf.GGMLQuantizationType.TQ1_0 if kind == "tq1" else gguf.GGMLQuantizationType.TQ2_0
            data = gguf.quants.quantize(trits.astype(np.float32) * scale, qtype)
            writer.add_tensor(name, data, raw_dtype=qtype)
            seen = np.float32(np.float16(scale))
            if stale and stale[0] == name:
                writer.add_float32(f"quarvel.i2s_scale.{name}", stale[1])
            elif override:
                writer.add_float32(f"quarvel.i2s_scale.{name}", float(scale))
                seen = scale
            weights[name] = Projection(trits, row_scales=np.full(n, seen, dtype=np.float32))
        elif kind == "i2s":
            writer.add_tensor(name, encode_i2s(trits, scale).view(np.int8), raw_shape=(n, k), raw_dtype=I2_S)
            weights[name] = Projection(trits, row_scales=np.full(n, scale, dtype=np.float32))
        else:
            blocks = np.full((n, k // 64), np.float16(scale), dtype=np.float16)
            writer.add_tensor(name, encode_q2(trits, blocks).view(np.int8), raw_shape=(n, k), raw_dtype=Q2_0)
            uniform = None
            if override:
                writer.add_float32(f"quarvel.i2s_scale.{name}", float(scale))
                uniform = scale
            weights[name] = Projection(trits, block_scales=blocks.astype(np.float32), uniform=uniform)

    table = rng.standard_normal((g.vocab, g.n_embd)).astype(np.float32)
    writer.add_tensor("token_embd.weight", table)
    weights["token_embd.weight"] = table
    vector("output_norm.weight", g.n_embd)
    q_width, kv_width = g.n_head * g.head_dim, g.n_head_kv * g.head_dim
    for i in range(g.layers):
        b = f"blk.{i}."
        vector(b + "attn_norm.weight", g.n_embd)
        vector(b + "attn_sub_norm.weight", q_width)
        vector(b + "ffn_norm.weight", g.n_embd)
        vector(b + "ffn_sub_norm.weight", g.n_ff)
        projection(b + "attn_q.weight", q_width, g.n_embd)
        projection(b + "attn_k.weight", kv_width, g.n_embd)
        projection(b + "attn_v.weight", kv_width, g.n_embd)
        projection(b + "attn_output.weight", g.n_embd, q_width)
        projection(b + "ffn_gate.weight", g.n_ff, g.n_embd)
        projection(b + "ffn_up.weight", g.n_ff, g.n_embd)
        projection(b + "ffn_down.weight", g.n_embd, g.n_ff)
    if not tied:
        projection("output.weight", g.vocab + 11, g.n_embd)
    finish(writer)
    return g, weights


# ---- the numpy reference -------------------------------------------------------------

f32 = np.float32


def sum_squares_canonical(row):
    lanes = np.zeros(256, dtype=f32)
    sq = (row * row).astype(f32)
    for start in range(0, len(sq), 256):
        chunk = sq[start:start + 256]
        lanes[:len(chunk)] = lanes[:len(chunk)] + chunk
    w = 128
    while w >= 1:
        lanes[:w] = lanes[:w] + lanes[w:2 * w]
        w //= 2
    return lanes[0]


def rmsnorm(x, weight, eps):
    out = np.empty_like(x)
    for r in range(x.shape[0]):
        mean = f32(sum_squares_canonical(x[r]) / f32(x.shape[1]))
        inv = f32(1.0) / np.sqrt(f32(eps) + mean, dtype=f32)
        out[r] = (x[r] * inv).astype(f32) * weight
    return out


def quantize_rows(x):
    q = np.zeros_like(x)
    scales = np.zeros(x.shape[0], dtype=f32)
    for r, row in enumerate(x):
        absmax = f32(np.max(np.abs(row)))
        if absmax == 0:
            continue
        q[r] = np.clip(np.rint(row * (f32(127.0) / absmax)), -128, 127)
        scales[r] = absmax / f32(127.0)
    return q, scales


def project(p, x):
    q, act = quantize_rows(x)
    t = p.trits.astype(np.float64)
    if p.row_scales is not None:
        sums = (q.astype(np.float64) @ t.T).astype(f32)  # exact integers
        return ((sums * p.row_scales[None, :]).astype(f32) * act[:, None]).astype(f32)
    n, k = p.trits.shape
    block_sums = np.einsum("mbe,nbe->mnb", q.reshape(len(q), k // 64, 64).astype(np.float64),
                           t.reshape(n, k // 64, 64)).astype(f32)
    if p.uniform is None:
        total = np.zeros((len(q), n), dtype=f32)
        for b in range(k // 64):
            total = (total + (block_sums[:, :, b] * p.block_scales[None, :, b]).astype(f32)).astype(f32)
    else:
        total = (block_sums.sum(axis=-1, dtype=np.float64).astype(f32) * f32(p.uniform)).astype(f32)
    return (total * act[:, None]).astype(f32)


def rope(x, positions, heads, head_dim, theta):
    half = head_dim // 2
    inv = np.power(np.float64(np.float32(theta)), (1.0 / head_dim) * (np.arange(half) * -2.0))
    angle = inv[None, :] * np.asarray(positions, dtype=np.float64)[:, None]
    c, s = np.cos(angle).astype(f32), np.sin(angle).astype(f32)
    v = x.reshape(len(positions), heads, head_dim)
    x1, x2 = v[..., :half].copy(), v[..., half:].copy()
    v[..., :half] = (x1 * c[:, None]).astype(f32) - (x2 * s[:, None]).astype(f32)
    v[..., half:] = (x1 * s[:, None]).astype(f32) + (x2 * c[:, None]).astype(f32)
    return v.reshape(x.shape)


def attention(q, k, v, g):
    t = q.shape[0]
    d, h, hkv = g.head_dim, g.n_head, g.n_head_kv
    scale = f32(1.0) / np.sqrt(f32(d), dtype=f32)
    qh = q.reshape(t, h, d)
    kh, vh = k.reshape(t, hkv, d), v.reshape(t, hkv, d)
    out = np.zeros_like(qh)
    for head in range(h):
        kv = head // (h // hkv)
        scores = (qh[:, head] @ kh[:, kv].T).astype(f32) * scale
        scores[np.triu_indices(t, 1)] = -np.inf
        scores = np.exp(scores - scores.max(axis=1, keepdims=True))
        scores /= scores.sum(axis=1, keepdims=True)
        out[:, head] = (scores @ vh[:, kv]).astype(f32)
    return out.reshape(t, h * d)


class TokenOutsideTable(Exception):
    """A token with no row in the token table: an untied head has more rows than the table,
    so greedy decoding can pick one, and feeding it back fails."""

    def __init__(self, token):
        super().__init__(f"token {token} has no token_embd row")
        self.token = token


def logits(g, w, tokens):
    """Logits of the last token after running all tokens from position 0."""
    table = w["token_embd.weight"]
    for token in tokens:
        if token >= len(table):
            raise TokenOutsideTable(token)
    x = table[np.asarray(tokens)].astype(f32)
    positions = np.arange(len(tokens))
    for i in range(g.layers):
        b = f"blk.{i}."
        n = rmsnorm(x, w[b + "attn_norm.weight"], g.rms_eps)
        q = rope(project(w[b + "attn_q.weight"], n), positions, g.n_head, g.head_dim, g.rope_theta)
        k = rope(project(w[b + "attn_k.weight"], n), positions, g.n_head_kv, g.head_dim, g.rope_theta)
        v = project(w[b + "attn_v.weight"], n)
        a = rmsnorm(attention(q, k, v, g), w[b + "attn_sub_norm.weight"], g.rms_eps)
        x = (project(w[b + "attn_output.weight"], a) + x).astype(f32)
        n = rmsnorm(x, w[b + "ffn_norm.weight"], g.rms_eps)
        gate = project(w[b + "ffn_gate.weight"], n)
        up = project(w[b + "ffn_up.weight"], n)
        h = (up * np.square(np.maximum(gate, 0))).astype(f32)
        h = rmsnorm(h, w[b + "ffn_sub_norm.weight"], g.rms_eps)
        x = (x + project(w[b + "ffn_down.weight"], h)).astype(f32)
    last = rmsnorm(x[-1:], w["output_norm.weight"], g.rms_eps)
    if "output.weight" in w:
        return project(w["output.weight"], last)[0]
    return (last @ w["token_embd.weight"].T).astype(f32)[0]


def greedy(values):
    best, best_value = 0, None
    for i, v in enumerate(values):
        if np.isnan(v):
            continue
        if best_value is None or v >= best_value:
            best, best_value = i, v
    return best


def generate(g, w, prompt, max_new_tokens, eos):
    tokens, out = list(prompt), []
    for _ in range(max_new_tokens):
        token = greedy(logits(g, w, tokens))
        if token == eos:
            break
        out.append(token)
        tokens.append(token)
    return out
