"""The per-tensor contract of the pinned Qwen3.6-27B checkpoint, written out in Python from
the published tables alone: the names, shapes, scopes, roles and dispositions the native
coverage policy must produce, its canonical metadata text and its totals.

Nothing here is shared with the C++ contract; the tests hold one against the other.
"""

H, F, V = 5120, 17408, 248320

TOP = [
    ("model.language_model.embed_tokens.weight", "TokenEmbedding", [V, H]),
    ("lm_head.weight", "OutputHead", [V, H]),
    ("model.language_model.norm.weight", "Normalization", [H]),
    ("mtp.fc.weight", "MtpFusionProjection", [H, 2 * H]),
    ("mtp.norm.weight", "Normalization", [H]),
    ("mtp.pre_fc_norm_hidden.weight", "Normalization", [H]),
    ("mtp.pre_fc_norm_embedding.weight", "Normalization", [H]),
    ("model.visual.patch_embed.proj.weight", "VisionPatchEmbedding", [1152, 3, 2, 16, 16]),
    ("model.visual.patch_embed.proj.bias", "Bias", [1152]),
    ("model.visual.pos_embed.weight", "VisionPositionalEmbedding", [2304, 1152]),
    ("model.visual.merger.norm.weight", "Normalization", [1152]),
    ("model.visual.merger.norm.bias", "Normalization", [1152]),
    ("model.visual.merger.linear_fc1.weight", "VisionMergerProjection", [4608, 4608]),
    ("model.visual.merger.linear_fc1.bias", "Bias", [4608]),
    ("model.visual.merger.linear_fc2.weight", "VisionMergerProjection", [5120, 4608]),
    ("model.visual.merger.linear_fc2.bias", "Bias", [5120]),
]

BOTH = [
    ("input_layernorm.weight", "Normalization", [H]),
    ("post_attention_layernorm.weight", "Normalization", [H]),
    ("mlp.gate_proj.weight", "MlpProjection", [F, H]),
    ("mlp.up_proj.weight", "MlpProjection", [F, H]),
    ("mlp.down_proj.weight", "MlpProjection", [H, F]),
]
DELTANET = [
    ("linear_attn.in_proj_qkv.weight", "DeltaNetProjection", [10240, H]),
    ("linear_attn.in_proj_z.weight", "DeltaNetProjection", [6144, H]),
    ("linear_attn.in_proj_a.weight", "DeltaNetProjection", [48, H]),
    ("linear_attn.in_proj_b.weight", "DeltaNetProjection", [48, H]),
    ("linear_attn.out_proj.weight", "DeltaNetProjection", [H, 6144]),
    ("linear_attn.conv1d.weight", "DeltaNetConvolution", [10240, 1, 4]),
    ("linear_attn.A_log", "DeltaNetState", [48]),
    ("linear_attn.dt_bias", "DeltaNetState", [48]),
    ("linear_attn.norm.weight", "Normalization", [128]),
]
FULL = [
    ("self_attn.q_proj.weight", "FullAttentionProjection", [12288, H]),
    ("self_attn.k_proj.weight", "FullAttentionProjection", [1024, H]),
    ("self_attn.v_proj.weight", "FullAttentionProjection", [1024, H]),
    ("self_attn.o_proj.weight", "FullAttentionProjection", [H, 6144]),
    ("self_attn.q_norm.weight", "Normalization", [256]),
    ("self_attn.k_norm.weight", "Normalization", [256]),
]
VISION = [
    ("norm1.weight", "Normalization", [1152]),
    ("norm1.bias", "Normalization", [1152]),
    ("norm2.weight", "Normalization", [1152]),
    ("norm2.bias", "Normalization", [1152]),
    ("attn.qkv.weight", "VisionAttentionProjection", [3456, 1152]),
    ("attn.qkv.bias", "Bias", [3456]),
    ("attn.proj.weight", "VisionAttentionProjection", [1152, 1152]),
    ("attn.proj.bias", "Bias", [1152]),
    ("mlp.linear_fc1.weight", "VisionMlpProjection", [4304, 1152]),
    ("mlp.linear_fc1.bias", "Bias", [4304]),
    ("mlp.linear_fc2.weight", "VisionMlpProjection", [1152, 4304]),
    ("mlp.linear_fc2.bias", "Bias", [1152]),
]

SCOPES = ["Language", "MtpDrafter", "DeferredVision"]
ROLES = ["TokenEmbedding", "OutputHead", "Normalization", "MlpProjection", "FullAttentionProjection",
         "DeltaNetProjection", "DeltaNetState", "DeltaNetConvolution", "MtpFusionProjection",
         "VisionAttentionProjection", "VisionMlpProjection", "VisionPatchEmbedding", "VisionPositionalEmbedding",
         "VisionMergerProjection", "Bias"]
DISPOSITIONS = ["AdditiveTernary", "PreserveSource", "ExcludedFutureVision"]
BUCKETS = ["total", "language", "mtp", "vision", "included", "additive_ternary", "preserve_source",
           "excluded_future_vision"]


def scope_of(name):
    if name.startswith("model.visual."):
        return "DeferredVision"
    if name.startswith("mtp."):
        return "MtpDrafter"
    return "Language"


def disposition_of(scope, shape):
    if scope == "DeferredVision":
        return "ExcludedFutureVision"
    return "AdditiveTernary" if len(shape) == 2 else "PreserveSource"


def tensors():
    """Every tensor as (name, shape, scope, role, disposition), sorted by name bytes."""
    rows = list(TOP)
    for layer in range(64):
        kind = FULL if layer % 4 == 3 else DELTANET
        rows += [(f"model.language_model.layers.{layer}.{s}", r, d) for s, r, d in BOTH + kind]
    rows += [(f"mtp.layers.0.{s}", r, d) for s, r, d in BOTH + FULL]
    for block in range(27):
        rows += [(f"model.visual.blocks.{block}.{s}", r, d) for s, r, d in VISION]
    out = []
    for name, role, shape in rows:
        scope = scope_of(name)
        out.append((name, list(shape), scope, role, disposition_of(scope, shape)))
    out.sort(key=lambda t: t[0].encode())
    return out


def coefficients(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def metadata_text(rows=None):
    """The canonical metadata text: name TAB "BF16" TAB dims joined by "," LF, per tensor."""
    rows = tensors() if rows is None else rows
    return b"".join(f"{t[0]}\tBF16\t{','.join(map(str, t[1]))}\n".encode() for t in rows)


def summary(rows=None):
    """The eight (tensors, coefficients) buckets, in declaration order."""
    rows = tensors() if rows is None else rows
    sums = {b: [0, 0] for b in BUCKETS}

    def add(bucket, n):
        sums[bucket][0] += 1
        sums[bucket][1] += n

    for name, shape, scope, role, disposition in rows:
        n = coefficients(shape)
        add("total", n)
        if scope == "Language":
            add("language", n)
            add("included", n)
        elif scope == "MtpDrafter":
            add("mtp", n)
            add("included", n)
        else:
            add("vision", n)
        add({"AdditiveTernary": "additive_ternary", "PreserveSource": "preserve_source",
             "ExcludedFutureVision": "excluded_future_vision"}[disposition], n)
    return [tuple(sums[b]) for b in BUCKETS]


def policy_bytes(revision, rows=None):
    """The canonical policy encoding, from the published byte table, with struct."""
    import struct

    rows = tensors() if rows is None else rows
    out = bytearray(b"QV36COV\x00")
    out += struct.pack("<B", 1)
    out += struct.pack("<I", len(revision)) + revision.encode()
    out += struct.pack("<I", len(rows))
    for name, shape, scope, role, disposition in rows:
        raw = name.encode()
        out += struct.pack("<I", len(raw)) + raw
        out += struct.pack("<BI", 1, len(shape))
        out += struct.pack(f"<{len(shape)}Q", *shape)
        out += struct.pack("<Q", coefficients(shape))
        out += struct.pack("<BBB", SCOPES.index(scope) + 1, ROLES.index(role) + 1,
                           DISPOSITIONS.index(disposition) + 1)
    return bytes(out)
