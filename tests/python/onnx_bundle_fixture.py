"""Tiny Qwen ONNX bundles built with third-party tools only: onnx.helper for the graphs,
onnx.external_data_helper for weights.bin in the bundle layout (every range at a multiple of
64 after zero padding, no padding after the last range, the embedding and head descriptors
of the language graph copied into the MTP graph), gguf.quants for the TQ2_0 rows and blake3
for the digests. Nothing of the program under test takes part, so its verifier and runtime
can be held against them.

The graphs are small but real: they run in ONNX Runtime with the quarvel.ops domain.
Language graph, L layers (every one "full_attention", interval 1):
    h_0 = embed(tokens);  per layer i: k = h_i K_i, v = h_i V_i (rows [T, n_kv, hd] appended
    to the layer's cache), h_{i+1} = h_i + v O_i;  logits = h_L H.
MTP graph, one layer over the same embedding and head:
    h_0 = [embed(shifted_tokens) * e, target_hidden * g] F;  the layer as above;
    mtp.final_hidden = h_1, mtp.logits = h_1 H.
Every matrix is ternary with unit block scales and one power-of-two scale per row, and
every vector a power of two, so numpy computes the outputs exactly (`reference_language`,
`reference_mtp`). With `drav=True` the embedding and head are DRAV V2 matrices (codec D2,
one plane per tile, one power-of-two f16 scale, packed by the independent plane-codec
model of drav_v2_reference) read by the DRAV V2 operators, the family exported bundles use;
their empty rank-prefix lists are empty ranges of weights.bin.

Fixed-geometry bundles (schema "2") freeze `tokens` and `past_tokens`; with past tokens
the layers take "past_k.{i}"/"past_v.{i}" inputs and append to them. Dynamic bundles
(schema "3", "dynamic-cache-v1") take "past_tokens" as a scalar and keep the first
past_tokens rows of each cache input (Slice) before appending (Concat).

    bundle = build_bundle(directory, dynamic=True)   # writes weights.bin, keeps the models
    files = bundle.write()                           # binds them to weights.bin as it is now
    files.digests["language"]                        # hex BLAKE3 of language.onnx
    write_manifest(bundle, files)                    # quarvel-onnx-manifest.json

Tests change `bundle.language` / `bundle.mtp` (onnx.ModelProto, metadata without the three
"quarvel.external_data." entries, which `write` appends) or weights.bin, then `write` again.
"""

import copy
import dataclasses
import json
import pathlib

import blake3
import numpy as np
from gguf import GGMLQuantizationType, quants
from onnx import TensorProto, external_data_helper, helper, numpy_helper

import drav_v2_reference

DOMAIN = "quarvel.ops"
ALIGNMENT = 64
WEIGHTS = "weights.bin"
FAMILY = ("tok_embeddings.packed", "tok_embeddings.scales", "lm_head.packed", "lm_head.scales")
DRAV_SUFFIXES = ("drav_payload", "drav_scales", "drav_allocation_map", "drav_rank_prefixes")
DRAV_FAMILY = tuple(f"{m}.{s}" for m in ("tok_embeddings", "lm_head") for s in DRAV_SUFFIXES)
DRAV_SCALE_GROUP = 64

IDENTITY = {
    "quarvel.source_model_id": "Qwen/Qwen3.6-27B@" + "ab" * 20,
    "quarvel.tokenizer_id": "qvp1_" + "1" * 64 + "#hf-tokenizer-assets",
    "quarvel.recipe_id": "quarvel.d2kf-additive-ptq@1/compact-v1",
    "quarvel.build_id": "source-git:" + "c" * 40,
    "quarvel.package_id": "qvp1_" + "2" * 64,
    "quarvel.coverage.converted_id": "qvp1_" + "1" * 64 + "#language-mtp",
    "quarvel.coverage.deferred_id": "qvp1_" + "1" * 64 + "#vision",
}
ANCESTRY = {
    "quarvel.conversion.mode": "ptq",
    "quarvel.conversion.completion_id": "qdc1_" + "3" * 64,
    "quarvel.conversion.campaign_id": "qdc1_" + "4" * 64,
    "quarvel.conversion.admission_id": "qdc1_" + "5" * 64,
    "quarvel.conversion.selection_id": "qdc1_" + "6" * 64,
}


@dataclasses.dataclass(frozen=True)
class Geometry:
    hidden: int = 32
    vocab: int = 48
    layers: int = 2
    n_head: int = 2
    n_kv_head: int = 2
    head_dim: int = 16
    rotary_dim: int = 8
    rms_epsilon: str = "0.000001"
    rope_theta: str = "10000000"

    @property
    def kv_width(self):
        return self.n_kv_head * self.head_dim


def align(n):
    return -(-n // ALIGNMENT) * ALIGNMENT


def tq2_rows(trits):
    """The TQ2_0 rows of a trit matrix [N, K] as gguf writes them: ceil(K / 256) blocks of 66
    bytes per row. Rows are padded with zero trits to whole blocks."""
    n, k = trits.shape
    padded = np.zeros((n, -(-k // 256) * 256), dtype=np.float32)
    padded[:, :k] = trits
    return quants.quantize(padded, GGMLQuantizationType.TQ2_0)


def ternary_matrix(rng, rows, cols):
    """Random trits with a non-zero entry in every block (so gguf gives each block the
    scale 1.0) and one power-of-two scale per row."""
    trits = rng.integers(-1, 2, size=(rows, cols)).astype(np.int8)
    for block in range(0, cols, 256):
        empty = ~trits[:, block:block + 256].any(axis=1)
        trits[empty, block] = 1
    scales = (2.0 ** rng.integers(-3, 1, size=rows)).astype(np.float32)
    return trits, scales


def power_of_two_vector(rng, n):
    return (2.0 ** rng.integers(-1, 2, size=n) * rng.choice([-1.0, 1.0], size=n)).astype(np.float32)


@dataclasses.dataclass
class BundleFiles:
    language: pathlib.Path
    mtp: pathlib.Path
    weights: pathlib.Path
    digests: dict  # "language", "mtp", "weights" -> 64 lowercase hex digits
    weights_bytes: int


class TinyBundle:
    def __init__(self, directory, geometry, dynamic, tokens, past_tokens, family):
        self.directory = pathlib.Path(directory)
        self.geometry = geometry
        self.dynamic = dynamic
        self.family = family  # the shared embedding and head names, FAMILY or DRAV_FAMILY
        self.tokens = tokens
        self.past_tokens = past_tokens
        self.language = None
        self.mtp = None
        # name -> (trits int8 [N, K], row scales f32 [N]) and name -> f32 vector, per graph.
        self.matrices = {"language": {}, "mtp": {}}
        self.vectors = {"mtp": {}}

    @property
    def weights_path(self):
        return self.directory / WEIGHTS

    def write(self, *, external_data=None):
        """Writes language.onnx and mtp.onnx bound to weights.bin as it is now. `external_data`
        replaces some of the three "quarvel.external_data." values (None leaves one out)."""
        weights = self.weights_path.read_bytes()
        digest = blake3.blake3(weights).hexdigest()
        bound = {"quarvel.external_data.file": WEIGHTS, "quarvel.external_data.bytes": str(len(weights)),
                 "quarvel.external_data.blake3": digest}
        bound.update(external_data or {})
        paths = {}
        for name, model in (("language", self.language), ("mtp", self.mtp)):
            m = copy.deepcopy(model)
            for k, v in bound.items():
                if v is None:
                    continue
                entry = m.metadata_props.add()
                entry.key, entry.value = k, v
            paths[name] = self.directory / f"{name}.onnx"
            paths[name].write_bytes(m.SerializeToString())
        digests = {k: blake3.blake3(p.read_bytes()).hexdigest() for k, p in paths.items()}
        digests["weights"] = digest
        return BundleFiles(paths["language"], paths["mtp"], self.weights_path, digests, len(weights))

    def copy(self, directory):
        """The same bundle in another directory (weights.bin copied), for a mutation."""
        other = copy.copy(self)
        other.directory = pathlib.Path(directory)
        other.directory.mkdir(parents=True, exist_ok=True)
        (other.directory / WEIGHTS).write_bytes(self.weights_path.read_bytes())
        other.language = copy.deepcopy(self.language)
        other.mtp = copy.deepcopy(self.mtp)
        return other

    # -- references -------------------------------------------------------------------------

    def _matmul(self, graph, name, x):
        trits, scales = self.matrices[graph][name]
        return (x @ trits.T.astype(np.float32)) * scales

    def _embed(self, tokens):
        trits, scales = self.matrices["language"]["tok_embeddings"]
        return trits[np.asarray(tokens)].astype(np.float32) * scales[np.asarray(tokens)][:, None]

    def _layer(self, graph, i, h, past):
        g = self.geometry
        k = self._matmul(graph, f"layer.{i}.k_proj", h).reshape(-1, g.n_kv_head, g.head_dim)
        v_flat = self._matmul(graph, f"layer.{i}.v_proj", h)
        v = v_flat.reshape(-1, g.n_kv_head, g.head_dim)
        past_k, past_v = past if past is not None else (np.zeros((0, g.n_kv_head, g.head_dim), np.float32),) * 2
        return h + self._matmul(graph, f"layer.{i}.o_proj", v_flat), (np.concatenate([past_k, k]),
                                                                      np.concatenate([past_v, v]))

    def reference_language(self, tokens, past=None):
        """(logits, [(present_k.i, present_v.i) per layer]) for `tokens`, after the kept cache
        rows `past` (a list of (k, v) per layer, or None)."""
        h = self._embed(tokens)
        presents = []
        for i in range(self.geometry.layers):
            h, present = self._layer("language", i, h, past[i] if past else None)
            presents.append(present)
        return self._matmul("language", "lm_head", h), presents

    def reference_mtp(self, shifted_tokens, target_hidden, past=None):
        """(mtp.logits, mtp.final_hidden, (present_k.0, present_v.0))."""
        e = self._embed(shifted_tokens) * self.vectors["mtp"]["mtp.pre_fc_norm_embedding.weight"]
        t = np.asarray(target_hidden, np.float32) * self.vectors["mtp"]["mtp.pre_fc_norm_hidden.weight"]
        h = self._matmul("mtp", "mtp.fc", np.concatenate([e, t], axis=1))
        h, present = self._layer("mtp", 0, h, past)
        return self._matmul("language", "lm_head", h), h, present


class _Writer:
    """Appends initializers to weights.bin with onnx.external_data_helper, each at the next
    multiple of 64 (the helper writes the zero padding), and keeps their descriptors."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        (self.directory / WEIGHTS).write_bytes(b"")
        self.size = 0
        self.written = {}

    def external(self, name, array, data_type=None):
        tensor = numpy_helper.from_array(np.ascontiguousarray(array), name)
        if data_type is not None:
            tensor.data_type = data_type
        offset = align(self.size)
        external_data_helper.set_external_data(tensor, WEIGHTS, offset=offset, length=len(tensor.raw_data))
        external_data_helper.save_external_data(tensor, str(self.directory))
        tensor.ClearField("raw_data")
        self.size = offset + int(dict((e.key, e.value) for e in tensor.external_data)["length"])
        self.written[name] = tensor
        return tensor


def _int64_constant(name, values):
    return helper.make_tensor(name, TensorProto.INT64, [len(values)],
                              np.asarray(values, dtype="<i8").tobytes(), raw=True)


def _gemm(name, inputs, output, k):
    return helper.make_node("QuarvelTernaryMpGemm", inputs, [output], name=name, domain=DOMAIN, K=k, format=0)


def _ternary(writer, graph_matrices, initializers, rng, prefix, rows, cols):
    trits, scales = ternary_matrix(rng, rows, cols)
    graph_matrices[prefix] = (trits, scales)
    initializers.append(writer.external(f"{prefix}.packed", tq2_rows(trits)))
    initializers.append(writer.external(f"{prefix}.scales", scales))


def _drav_matrix(writer, graph_matrices, initializers, rng, prefix, rows, cols):
    """A DRAV V2 matrix [rows, cols] in codec D2 with one plane per 256-weight tile and one
    power-of-two f16 scale for every group, packed by the independent model of the plane
    codecs; returns the attributes its two operators take. Matrices of at most 256 tiles
    have no rank prefixes, so that initializer is an empty range of weights.bin."""
    trits = rng.integers(-1, 2, size=(rows, cols)).astype(np.int8)
    scale = np.float32(2.0 ** int(rng.integers(-3, 1)))
    flat = trits.reshape(-1)
    payload, scales = bytearray(), []
    tiles = -(-flat.size // 256)
    for t in range(tiles):
        tile = flat[256 * t:256 * t + 256]
        payload += drav_v2_reference.pack("D2", [int(v) for v in tile])
        scales += [scale] * -(-tile.size // DRAV_SCALE_GROUP)
    # Planes before every 256th tile: one per tile here.
    ranks = np.array([256 * k for k in range(1, -(-tiles // 256))], np.uint32)
    graph_matrices[prefix] = (trits, np.full(rows, scale, np.float32))
    for suffix, array in (("drav_payload", np.frombuffer(bytes(payload), np.uint8)),
                          ("drav_scales", np.array(scales, np.float16)),
                          ("drav_allocation_map", np.zeros(tiles // 4, np.uint8)),
                          ("drav_rank_prefixes", ranks)):
        initializers.append(writer.external(f"{prefix}.{suffix}", array))
    return dict(K=cols, rows=rows, codec=0, scale_group_size=DRAV_SCALE_GROUP, terminal_map_value=0)


def _shared_matrix(bundle, writer, initializers, rng, prefix, rows, cols):
    """The embedding or head in the bundle's family: its initializers and the attributes of
    the nodes that read it."""
    if bundle.family == DRAV_FAMILY:
        return _drav_matrix(writer, bundle.matrices["language"], initializers, rng, prefix, rows, cols)
    trits, scales = ternary_matrix(rng, rows, cols)
    bundle.matrices["language"][prefix] = (trits, scales)
    initializers.append(writer.external(f"{prefix}.packed", tq2_rows(trits)))
    initializers.append(writer.external(f"{prefix}.scales", scales))
    return dict(K=cols, format=0)


def _shared_node(bundle, kind, inputs, output, name, attributes):
    """A node over the embedding or the head: `inputs` is the activation (or the token ids)
    and the matrix prefix."""
    source, prefix = inputs
    if bundle.family == DRAV_FAMILY:
        op = "QuarvelDravV2Embedding" if kind == "embedding" else "QuarvelDravV2MpGemm"
        operands = [f"{prefix}.{s}" for s in DRAV_SUFFIXES]
    else:
        op = "QuarvelTernaryEmbedding" if kind == "embedding" else "QuarvelTernaryMpGemm"
        operands = [f"{prefix}.packed", f"{prefix}.scales"]
    return helper.make_node(op, [source] + operands, [output], name=name, domain=DOMAIN, **attributes)


def _layer_nodes(bundle, writer, graph, initializers, nodes, rng, i, source, output):
    g = bundle.geometry
    p = f"layer.{i}"
    for proj, rows, cols in (("k_proj", g.kv_width, g.hidden), ("v_proj", g.kv_width, g.hidden),
                             ("o_proj", g.hidden, g.kv_width)):
        _ternary(writer, bundle.matrices[graph], initializers, rng, f"{p}.{proj}", rows, cols)
    initializers.append(_int64_constant(f"{p}.kv_shape", [0, g.n_kv_head, g.head_dim]))
    nodes.append(_gemm(f"{p}.k_proj", [source, f"{p}.k_proj.packed", f"{p}.k_proj.scales"], f"{p}.k", g.hidden))
    nodes.append(_gemm(f"{p}.v_proj", [source, f"{p}.v_proj.packed", f"{p}.v_proj.scales"], f"{p}.v", g.hidden))
    for kv in ("k", "v"):
        rows = f"{p}.{kv}_rows"
        nodes.append(helper.make_node("Reshape", [f"{p}.{kv}", f"{p}.kv_shape"], [rows], name=f"{p}.{kv}_reshape"))
        present = f"present_{kv}.{i}"
        if bundle.dynamic:
            kept = f"{p}.{kv}_kept"
            nodes.append(helper.make_node("Slice", [f"past_{kv}.{i}", "sequence.zero", "sequence.past_end",
                                                    "sequence.zero"], [kept], name=f"{p}.{kv}_keep"))
            nodes.append(helper.make_node("Concat", [kept, rows], [present], name=f"{p}.{kv}_append", axis=0))
        elif bundle.past_tokens > 0:
            nodes.append(helper.make_node("Concat", [f"past_{kv}.{i}", rows], [present], name=f"{p}.{kv}_append",
                                          axis=0))
        else:
            nodes.append(helper.make_node("Identity", [rows], [present], name=f"{p}.{kv}_present"))
    nodes.append(_gemm(f"{p}.o_proj", [f"{p}.v", f"{p}.o_proj.packed", f"{p}.o_proj.scales"], f"{p}.mixed",
                       g.kv_width))
    nodes.append(helper.make_node("Add", [source, f"{p}.mixed"], [output], name=f"{p}.residual"))


def _dims(bundle, fixed, symbol):
    return symbol if bundle.dynamic else fixed


def _cache_io(bundle, layers):
    g = bundle.geometry
    inputs, outputs = [], []
    takes_cache = bundle.dynamic or bundle.past_tokens > 0
    rows_in = _dims(bundle, bundle.past_tokens, "cache_capacity")
    rows_out = _dims(bundle, bundle.past_tokens + bundle.tokens, "total_tokens")
    for i in range(layers):
        for kv in ("k", "v"):
            if takes_cache:
                inputs.append(helper.make_tensor_value_info(f"past_{kv}.{i}", TensorProto.FLOAT,
                                                            [rows_in, g.n_kv_head, g.head_dim]))
            outputs.append(helper.make_tensor_value_info(f"present_{kv}.{i}", TensorProto.FLOAT,
                                                         [rows_out, g.n_kv_head, g.head_dim]))
    return inputs, outputs


def _metadata(bundle, language, ancestry):
    g = bundle.geometry
    m = {"quarvel.schema_version": "3" if bundle.dynamic else "2",
         "quarvel.graph_kind": "qwen-causal-lm" if language else "qwen35-mtp"}
    if bundle.dynamic:
        m["quarvel.sequence_mode"] = "dynamic-cache-v1"
    m.update(IDENTITY)
    m["quarvel.layers"] = str(g.layers if language else 1)
    if not bundle.dynamic:
        m["quarvel.tokens"] = str(bundle.tokens)
        m["quarvel.past_tokens"] = str(bundle.past_tokens)
    m.update({"quarvel.hidden": str(g.hidden), "quarvel.vocab": str(g.vocab), "quarvel.n_head": str(g.n_head),
              "quarvel.n_kv_head": str(g.n_kv_head), "quarvel.head_dim": str(g.head_dim),
              "quarvel.rotary_dim": str(g.rotary_dim), "quarvel.rms_epsilon": g.rms_epsilon})
    if language:
        m["quarvel.full_attention_interval"] = "1"
        m["quarvel.layer_schedule"] = ",".join(["full_attention"] * g.layers)
    else:
        m["quarvel.input_alignment"] = "caller-shifted-target-aligned"
    m.update({"quarvel.rms_norm_weight_semantics": "zero-centered-offset", "quarvel.tied_embedding_head": "false",
              "quarvel.rope_theta": g.rope_theta})
    if ancestry:
        m.update(ANCESTRY)
    return m


def _model(bundle, graph, language, ancestry):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21), helper.make_opsetid(DOMAIN, 2)],
                              producer_name="quarvel-onnx", producer_version="1.1.0-rc.2", domain=DOMAIN)
    model.ir_version = 10
    model.model_version = 3 if bundle.dynamic else 2
    for k, v in _metadata(bundle, language, ancestry).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    return model


def build_bundle(directory, *, dynamic=False, tokens=2, past_tokens=1, ancestry=True, seed=0,
                 geometry=Geometry(), drav=False):
    """Writes `directory`/weights.bin and returns the bundle with both models unbound. The
    token counts are frozen into fixed-geometry graphs and unused by dynamic ones. With
    `drav` the embedding and head are DRAV V2 matrices (DRAV_FAMILY), else TQ2_0 rows."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    g = geometry
    bundle = TinyBundle(directory, g, dynamic, 0 if dynamic else tokens, 0 if dynamic else past_tokens,
                        DRAV_FAMILY if drav else FAMILY)
    rng = np.random.default_rng(seed)
    writer = _Writer(directory)
    tokens_dim = _dims(bundle, bundle.tokens, "query_tokens")

    # Language graph.
    inits, nodes = [], []
    embedding = _shared_matrix(bundle, writer, inits, rng, "tok_embeddings", g.vocab, g.hidden)
    nodes.append(_shared_node(bundle, "embedding", ("tokens", "tok_embeddings"), "layer.0.input", "tok_embeddings",
                              embedding))
    inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [tokens_dim])]
    if dynamic:
        inputs.append(helper.make_tensor_value_info("past_tokens", TensorProto.INT64, []))
        inits.append(_int64_constant("sequence.zero", [0]))
        nodes.append(helper.make_node("Unsqueeze", ["past_tokens", "sequence.zero"], ["sequence.past_end"],
                                      name="sequence.past_end"))
    for i in range(g.layers):
        _layer_nodes(bundle, writer, "language", inits, nodes, rng, i, f"layer.{i}.input", f"layer.{i + 1}.input")
    head = _shared_matrix(bundle, writer, inits, rng, "lm_head", g.vocab, g.hidden)
    nodes.append(_shared_node(bundle, "gemm", (f"layer.{g.layers}.input", "lm_head"), "logits", "lm_head", head))
    cache_in, cache_out = _cache_io(bundle, g.layers)
    graph = helper.make_graph(nodes, "quarvel.qwen_causal_lm.dynamic", inputs + cache_in,
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [tokens_dim, g.vocab])]
                              + cache_out, initializer=inits)
    bundle.language = _model(bundle, graph, True, ancestry)

    # MTP graph: the shared descriptors, then its own weights after the language graph's.
    inits = [copy.deepcopy(writer.written[name]) for name in bundle.family]
    nodes = [_shared_node(bundle, "embedding", ("shifted_tokens", "tok_embeddings"), "mtp.embedded",
                          "mtp.tok_embeddings", embedding)]
    for name, source in (("mtp.pre_fc_norm_embedding.weight", "mtp.embedded"),
                         ("mtp.pre_fc_norm_hidden.weight", "target_hidden")):
        vector = power_of_two_vector(rng, g.hidden)
        bundle.vectors["mtp"][name] = vector
        inits.append(writer.external(name, vector))
        nodes.append(helper.make_node("Mul", [source, name], [name.removesuffix(".weight") + ".out"],
                                      name=name.removesuffix(".weight")))
    nodes.append(helper.make_node("Concat", ["mtp.pre_fc_norm_embedding.out", "mtp.pre_fc_norm_hidden.out"],
                                  ["mtp.fused"], name="mtp.fusion", axis=1))
    _ternary(writer, bundle.matrices["mtp"], inits, rng, "mtp.fc", g.hidden, 2 * g.hidden)
    nodes.append(_gemm("mtp.fc", ["mtp.fused", "mtp.fc.packed", "mtp.fc.scales"], "layer.0.input", 2 * g.hidden))
    inputs = [helper.make_tensor_value_info("shifted_tokens", TensorProto.INT64, [tokens_dim]),
              helper.make_tensor_value_info("target_hidden", TensorProto.FLOAT, [tokens_dim, g.hidden])]
    if dynamic:
        inputs.append(helper.make_tensor_value_info("past_tokens", TensorProto.INT64, []))
        inits.append(_int64_constant("sequence.zero", [0]))
        nodes.append(helper.make_node("Unsqueeze", ["past_tokens", "sequence.zero"], ["sequence.past_end"],
                                      name="sequence.past_end"))
    _layer_nodes(bundle, writer, "mtp", inits, nodes, rng, 0, "layer.0.input", "mtp.final_hidden")
    nodes.append(_shared_node(bundle, "gemm", ("mtp.final_hidden", "lm_head"), "mtp.logits", "mtp.lm_head", head))
    cache_in, cache_out = _cache_io(bundle, 1)
    outputs = [helper.make_tensor_value_info("mtp.logits", TensorProto.FLOAT, [tokens_dim, g.vocab]),
               helper.make_tensor_value_info("mtp.final_hidden", TensorProto.FLOAT, [tokens_dim, g.hidden])]
    graph = helper.make_graph(nodes, "quarvel.qwen35_mtp.dynamic", inputs + cache_in, outputs + cache_out,
                              initializer=inits)
    bundle.mtp = _model(bundle, graph, False, ancestry)
    return bundle


def manifest_object(bundle, files):
    """The bundle manifest of written files, as QwenOnnxModel reads it."""
    def identity(key):
        return bundle.language.metadata_props[[e.key for e in bundle.language.metadata_props].index(key)].value

    obj = {
        "schema": "quarvel-qwen35-onnx-bundle-v2" if bundle.dynamic else "quarvel-qwen35-onnx-bundle-v1",
        "language": {"file": "language.onnx", "blake3": files.digests["language"]},
        "mtp": {"file": "mtp.onnx", "blake3": files.digests["mtp"]},
        "weights": {"file": WEIGHTS, "blake3": files.digests["weights"], "bytes": files.weights_bytes},
        "identity": {
            "source_model_id": identity("quarvel.source_model_id"),
            "tokenizer_id": identity("quarvel.tokenizer_id"),
            "recipe_id": identity("quarvel.recipe_id"),
            "package_id": identity("quarvel.package_id"),
            "converted_coverage_id": identity("quarvel.coverage.converted_id"),
            "deferred_coverage_id": identity("quarvel.coverage.deferred_id"),
        },
        "conversion": {k.removeprefix("quarvel.conversion."): v for k, v in ANCESTRY.items()},
    }
    if bundle.dynamic:
        obj["sequence_mode"] = "dynamic-cache-v1"
    return obj


def write_manifest(bundle, files, obj=None):
    """Writes quarvel-onnx-manifest.json beside the files (`obj` in place of the bundle's own)."""
    text = json.dumps(manifest_object(bundle, files) if obj is None else obj, indent=2, sort_keys=True,
                      ensure_ascii=False)
    path = bundle.directory / "quarvel-onnx-manifest.json"
    path.write_text(text, encoding="utf-8")
    return path


def external_ranges(model):
    """(name, offset, length) of every external initializer of a model."""
    out = []
    for t in model.graph.initializer:
        if t.data_location == TensorProto.EXTERNAL:
            entries = {e.key: e.value for e in t.external_data}
            out.append((t.name, int(entries["offset"]), int(entries["length"])))
    return out


def metadata(model):
    return {e.key: e.value for e in model.metadata_props}


def set_metadata(model, key, value):
    """Sets (or with None removes) one metadata entry, keeping the order of the others."""
    entries = [(e.key, e.value) for e in model.metadata_props if e.key != key]
    if value is not None:
        found = [i for i, e in enumerate(model.metadata_props) if e.key == key]
        entries.insert(found[0] if found else len(entries), (key, value))
    del model.metadata_props[:]
    for k, v in entries:
        e = model.metadata_props.add()
        e.key, e.value = k, v


def initializer(model, name):
    return next(t for t in model.graph.initializer if t.name == name)


def set_external(tensor, key, value):
    for e in tensor.external_data:
        if e.key == key:
            e.value = value
