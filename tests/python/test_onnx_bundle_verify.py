"""The bundle verifier and the operator allow-list against bundles that only third-party
tools built (tests/python/onnx_bundle_fixture.py): onnx writes the graphs and weights.bin,
gguf the TQ2_0 rows, blake3 the digests. A bundle verifies in its own mode; each mutation
of one thing fails with its own text; the graphs run in ONNX Runtime with the quarvel.ops
domain and give numpy's outputs exactly."""

import json
import subprocess

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
pytest.importorskip("gguf")
blake3 = pytest.importorskip("blake3")

from onnx import TensorProto, external_data_helper, helper, numpy_helper  # noqa: E402

import onnx_bundle_fixture as fx  # noqa: E402
from onnx_op_fixture import Case, run_cases  # noqa: E402

INVALID = "invalid Quarvel ONNX model: "
MISMATCH = "Quarvel ONNX external data mismatch: "


@pytest.fixture(scope="module")
def driver(native_tool):
    return native_tool("onnx_verifier_driver")


def verify_all(driver, tmp_path, cases):
    path = tmp_path / "cases.json"
    path.write_text(json.dumps(cases))
    done = subprocess.run([str(driver), "verify", str(path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(lines) == len(cases)
    return lines


def case_of(files, dynamic, **overrides):
    case = {"language": str(files.language), "mtp": str(files.mtp), "weights": str(files.weights),
            "language_blake3": files.digests["language"], "mtp_blake3": files.digests["mtp"],
            "weights_blake3": files.digests["weights"], "dynamic": dynamic}
    case.update(overrides)
    return case


def diagnose_all(driver, paths):
    done = subprocess.run([str(driver), "diagnose", *map(str, paths)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


# -- the fixture itself, read back by the tools that wrote it ------------------------------

@pytest.mark.parametrize("dynamic", [False, True])
def test_fixture_follows_the_bundle_layout(tmp_path, dynamic):
    bundle = fx.build_bundle(tmp_path, dynamic=dynamic)
    files = bundle.write()
    weights = files.weights.read_bytes()
    assert fx.metadata(onnx.load(files.language, load_external_data=False))["quarvel.external_data.blake3"] == \
        blake3.blake3(weights).hexdigest()
    # Every byte in one range or in the zero padding before one; the MTP graph shares only
    # the embedding and head ranges, with the language graph's very descriptors.
    ranges = sorted(set(fx.external_ranges(bundle.language)) | set(fx.external_ranges(bundle.mtp)),
                    key=lambda r: (r[1], r[2], r[0]))
    cursor = 0
    for name, offset, length in ranges:
        assert offset == fx.align(cursor), name
        assert weights[cursor:offset] == bytes(offset - cursor)
        cursor = offset + length
    assert cursor == len(weights)
    for name in bundle.family:
        assert fx.initializer(bundle.language, name) == fx.initializer(bundle.mtp, name)
    # onnx reads every initializer back; the rows are TQ2_0 with unit block scales.
    model = onnx.load(files.language)
    tensors = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    from gguf import GGMLQuantizationType, quants
    for name, (trits, scales) in bundle.matrices["language"].items():
        rows = tensors[f"{name}.packed"]
        assert (rows.reshape(rows.shape[0], -1, 66)[:, :, 64:] == [0x00, 0x3c]).all()
        decoded = quants.dequantize(rows, GGMLQuantizationType.TQ2_0)[:, :trits.shape[1]]
        np.testing.assert_array_equal(decoded, trits)
        np.testing.assert_array_equal(tensors[f"{name}.scales"], scales)


@pytest.mark.parametrize("dynamic, past_tokens, ancestry, drav",
                         [(False, 1, True, False), (False, 0, True, False), (False, 2, False, False),
                          (True, 0, True, False), (True, 0, False, False), (False, 1, True, True),
                          (True, 0, True, True)])
def test_third_party_bundles_verify_in_their_mode(driver, tmp_path, dynamic, past_tokens, ancestry, drav):
    bundle = fx.build_bundle(tmp_path / "b", dynamic=dynamic, past_tokens=past_tokens, ancestry=ancestry, drav=drav)
    files = bundle.write()
    same, other = verify_all(driver, tmp_path, [case_of(files, dynamic), case_of(files, not dynamic)])
    assert "error" not in same, same
    for graph, layers in (("language", 2), ("mtp", 1)):
        facts = same[graph]
        assert facts["model_blake3"] == blake3.blake3(getattr(files, graph).read_bytes()).hexdigest()
        assert facts["weights_blake3"] == files.digests["weights"]
        assert facts["weights_bytes"] == files.weights.stat().st_size
        assert facts["layers"] == layers
        assert facts["tokens"] == (0 if dynamic else 2)
        assert facts["past_tokens"] == (0 if dynamic else past_tokens)
        assert facts["sequence_mode"] == ("dynamic-cache-v1" if dynamic else None)
        assert facts["identity"]["quarvel_build_id"] == fx.IDENTITY["quarvel.build_id"]
        assert facts["identity"]["converted_coverage_id"] == fx.IDENTITY["quarvel.coverage.converted_id"]
    if ancestry:
        assert same["ancestry"] == {k.removeprefix("quarvel.conversion."): v for k, v in fx.ANCESTRY.items()}
    else:
        assert same["ancestry"] is None
    expected, got = ("3", "2") if not dynamic else ("2", "3")
    assert other == {"error": f'{INVALID}metadata quarvel.schema_version must be "{expected}", got "{got}"'}
    assert diagnose_all(driver, [files.language, files.mtp]) == [{"items": []}, {"items": []}]


# -- one mutation at a time ----------------------------------------------------------------

def meta(graph, key, value):
    def edit(b):
        fx.set_metadata(getattr(b, graph), key, value)
    return edit


def both(*edits):
    def edit(b):
        for e in edits:
            e(b)
    return edit


def flip_file(name, offset):
    def after(b, files, case):
        path = b.directory / name
        data = bytearray(path.read_bytes())
        data[offset] ^= 1
        path.write_bytes(bytes(data))
    return after


def weights_edit(fn):
    def edit(b):
        data = bytearray(b.weights_path.read_bytes())
        fn(data)
        b.weights_path.write_bytes(bytes(data))
    return edit


def tensor_edit(graph, name, fn):
    def edit(b):
        fn(fx.initializer(getattr(b, graph), name))
    return edit


def replace_initializer(graph, name, make):
    def edit(b):
        inits = getattr(b, graph).graph.initializer
        i = [t.name for t in inits].index(name)
        old = inits[i]
        new = make(old)
        inits.remove(old)
        inits.insert(i, new)
    return edit


def add_node(graph, node):
    def edit(b):
        getattr(b, graph).graph.node.append(node)
    return edit


def set_opsets(graph, *opsets):
    def edit(b):
        m = getattr(b, graph)
        del m.opset_import[:]
        m.opset_import.extend(helper.make_opsetid(d, v) for d, v in opsets)
    return edit


def io_edit(graph, which, name, value_info):
    def edit(b):
        values = getattr(getattr(b, graph).graph, which)
        i = [v.name for v in values].index(name)
        values[i].CopyFrom(value_info)
    return edit


def renamed(t, name):
    other = TensorProto()
    other.CopyFrom(t)
    other.name = name
    return other


def int64_data_constant(t):
    return helper.make_tensor(t.name, TensorProto.INT64, list(t.dims), numpy_helper.to_array(t).tolist())


def external_constant(t):
    # An INT64 constant moved into weights.bin by onnx itself: appended at the file's end.
    moved = TensorProto()
    moved.CopyFrom(t)
    return moved


SCALES_END = 3200  # tok_embeddings.packed holds 48 rows of 66 bytes: 3168 bytes, padding to 3200

# (name, fixture mode, edit of the models or weights before writing, write() keywords,
#  change after writing, case overrides, expected text)
MUTATIONS = [
    # bytes
    ("language bytes after admission", False, None, {}, flip_file("language.onnx", 40), {},
     MISMATCH + "language model BLAKE3 differs from admitted package manifest"),
    ("MTP bytes after admission", False, None, {}, flip_file("mtp.onnx", 40), {},
     MISMATCH + "MTP model BLAKE3 differs from admitted package manifest"),
    ("weights bytes after admission", True, None, {}, flip_file("weights.bin", 5), {},
     MISMATCH + "bundle weights BLAKE3 differs from admitted package manifest"),
    ("undecodable graph under its own digest", False, None, {},
     lambda b, f, c: (b.directory / "mtp.onnx").write_bytes(b"\x3a\x05ab"),
     {"mtp_blake3": blake3.blake3(b"\x3a\x05ab").hexdigest()},
     INVALID + "failed to decode Protobuf message: ModelProto.graph: buffer underflow"),
    # weight-file metadata
    ("weights digest in metadata", False, None, {"external_data": {"quarvel.external_data.blake3": "0" * 64}}, None, {},
     MISMATCH + "BLAKE3 digest differs from model metadata"),
    ("weights length with a plus", False, None, {"external_data": {"quarvel.external_data.bytes": "+29440"}}, None, {},
     INVALID + "metadata quarvel.external_data.bytes is not canonical decimal"),
    ("weights length with a leading zero", True, None, {"external_data": {"quarvel.external_data.bytes": "029440"}},
     None, {}, INVALID + "metadata quarvel.external_data.bytes is not canonical decimal"),
    ("weights length off by one", False, None, {"external_data": {"quarvel.external_data.bytes": "29441"}}, None, {},
     MISMATCH + "byte length 29440 differs from declared 29441"),
    ("weights file name", False, None, {"external_data": {"quarvel.external_data.file": "weights2.bin"}}, None, {},
     INVALID + 'metadata quarvel.external_data.file must be "weights.bin", got "weights2.bin"'),
    ("weights digest absent", False, None, {"external_data": {"quarvel.external_data.blake3": None}}, None, {},
     INVALID + "missing metadata key quarvel.external_data.blake3"),
    # per-graph metadata
    ("schema 3 in a fixed graph", False, meta("language", "quarvel.schema_version", "3"), {}, None, {},
     INVALID + 'metadata quarvel.schema_version must be "2", got "3"'),
    ("fixed graph with a sequence mode", False, meta("mtp", "quarvel.sequence_mode", "dynamic-cache-v1"), {}, None, {},
     INVALID + "schema-v2 graph must not declare dynamic sequence mode"),
    ("dynamic graph with frozen tokens", True, meta("language", "quarvel.tokens", "1"), {}, None, {},
     INVALID + "schema-v3 dynamic graph must not freeze token counts"),
    ("dynamic graph with another sequence mode", True, meta("mtp", "quarvel.sequence_mode", "dynamic-cache-v2"), {},
     None, {}, INVALID + 'metadata quarvel.sequence_mode must be "dynamic-cache-v1", got "dynamic-cache-v2"'),
    ("model version 3 in a fixed graph", False, lambda b: setattr(b.language, "model_version", 3), {}, None, {},
     INVALID + "model version 3 differs from schema-required 2"),
    ("MTP graph of the language kind", False, meta("mtp", "quarvel.graph_kind", "qwen-causal-lm"), {}, None, {},
     INVALID + 'metadata quarvel.graph_kind must be "qwen35-mtp", got "qwen-causal-lm"'),
    ("a key twice", False,
     lambda b: b.mtp.metadata_props.append(onnx.StringStringEntryProto(key="quarvel.hidden", value="32")), {}, None,
     {}, INVALID + "duplicate metadata key quarvel.hidden"),
    ("rms epsilon in exponent form", False, meta("language", "quarvel.rms_epsilon", "1e-06"), {}, None, {},
     INVALID + "metadata quarvel.rms_epsilon is not canonical positive f32"),
    ("rms epsilon zero in the MTP graph", False, meta("mtp", "quarvel.rms_epsilon", "0"), {}, None, {},
     INVALID + "metadata quarvel.rms_epsilon is not canonical positive f32"),
    ("tied head", False, meta("language", "quarvel.tied_embedding_head", "true"), {}, None, {},
     INVALID + 'metadata quarvel.tied_embedding_head must be "false", got "true"'),
    ("quoted with escapes", False, meta("language", "quarvel.rms_norm_weight_semantics", 'zero "centered"\n'), {}, None,
     {}, INVALID + r'metadata quarvel.rms_norm_weight_semantics must be "zero-centered-offset", got "zero \"centered\"\n"'),
    ("MTP input alignment absent", False, meta("mtp", "quarvel.input_alignment", None), {}, None, {},
     INVALID + "missing metadata key quarvel.input_alignment"),
    ("two MTP layers", False, meta("mtp", "quarvel.layers", "2"), {}, None, {},
     INVALID + "Qwen MTP bundle graph must contain one layer, got 2"),
    ("schedule with a trailing comma", False, meta("language", "quarvel.layer_schedule", "full_attention,full_attention,"),
     {}, None, {}, INVALID + "Qwen language layer schedule metadata is not canonical"),
    ("schedule of the other kind", True, meta("language", "quarvel.layer_schedule", "linear_attention,full_attention"),
     {}, None, {}, INVALID + "Qwen language layer schedule metadata is not canonical"),
    ("an identity key absent", False, meta("mtp", "quarvel.tokenizer_id", None), {}, None, {},
     INVALID + "missing metadata key quarvel.tokenizer_id"),
    # what both graphs must agree on
    ("another recipe in the MTP graph", False, meta("mtp", "quarvel.recipe_id", "quarvel.d2kf-additive-ptq@1/near-lossless-v1"),
     {}, None, {}, INVALID + "Qwen language and MTP admission identity or execution shape differs"),
    ("other frozen tokens in the MTP graph", False, meta("mtp", "quarvel.tokens", "3"), {}, None, {},
     INVALID + "Qwen language and MTP admission identity or execution shape differs"),
    ("another hidden size", True, meta("mtp", "quarvel.hidden", "64"), {}, None, {},
     INVALID + "Qwen language and MTP metadata quarvel.hidden differs"),
    ("rope theta absent from the MTP graph", False, meta("mtp", "quarvel.rope_theta", None), {}, None, {},
     INVALID + "missing metadata key quarvel.rope_theta"),
    ("ancestry only in the language graph", False,
     both(*(meta("mtp", k, None) for k in fx.ANCESTRY)), {}, None, {},
     INVALID + "Qwen language and MTP conversion ancestry differs"),
    ("another campaign in the MTP graph", True, meta("mtp", "quarvel.conversion.campaign_id", "qdc1_" + "7" * 64), {},
     None, {}, INVALID + "Qwen language and MTP conversion ancestry differs"),
    ("incomplete ancestry", False, meta("language", "quarvel.conversion.selection_id", None), {}, None, {},
     INVALID + "Qwen conversion ancestry metadata is incomplete"),
    ("an upper-case mode", False, both(meta("language", "quarvel.conversion.mode", "PTQ"),
                                       meta("mtp", "quarvel.conversion.mode", "PTQ")), {}, None, {},
     INVALID + "Qwen ONNX conversion_mode must be `qat-hard`, `ptq`, or `refined`"),
    ("an empty admission id", False, meta("language", "quarvel.conversion.admission_id", ""), {}, None, {},
     "ONNX quarvel.conversion.admission_id must be non-empty"),
    # layout of weights.bin
    ("a padding byte set", False, weights_edit(lambda d: d.__setitem__(3169, 1)), {}, None, {},
     MISMATCH + "shared weights alignment padding is not zero"),
    ("one byte more at the end", True, weights_edit(lambda d: d.append(0)), {}, None, {},
     MISMATCH + "shared weights.bin has unreferenced trailing bytes"),
    ("a range off its boundary", False,
     both(tensor_edit("language", "tok_embeddings.scales", lambda t: fx.set_external(t, "offset", "3201"))), {}, None,
     {}, MISMATCH + "initializer tok_embeddings.scales offset 3201 is not 64-byte aligned"),
    ("a range past the file", False,
     tensor_edit("mtp", "mtp.fc.scales", lambda t: fx.set_external(t, "offset", "29440")), {}, None, {},
     MISMATCH + "initializer mtp.fc.scales range exceeds weights.bin"),
    ("a descriptor with a checksum", False,
     tensor_edit("mtp", "mtp.fc.scales", lambda t: t.external_data.add(key="checksum", value="0")), {}, None, {},
     MISMATCH + "initializer mtp.fc.scales external-data descriptor is not canonical"),
    ("a descriptor naming a path", True,
     tensor_edit("language", "lm_head.packed", lambda t: fx.set_external(t, "location", "./weights.bin")), {}, None,
     {}, MISMATCH + "initializer lm_head.packed external-data descriptor is not canonical"),
    ("an offset with a leading zero", False,
     both(*(tensor_edit(g, "tok_embeddings.scales", lambda t: fx.set_external(t, "offset", "03200"))
            for g in ("language", "mtp"))), {}, None, {},
     MISMATCH + "initializer tok_embeddings.scales offset is not canonical decimal"),
    ("a length other than the shape's", False,
     tensor_edit("language", "layer.1.o_proj.scales", lambda t: fx.set_external(t, "length", "64")), {}, None, {},
     MISMATCH + "initializer layer.1.o_proj.scales length 64 differs from shape-derived 128"),
    ("shared scales of another shape", False,
     tensor_edit("mtp", "tok_embeddings.scales", lambda t: t.dims.__setitem__(slice(None), [48, 1])), {}, None, {},
     MISMATCH + "Qwen shared initializer tok_embeddings.scales has different descriptors"),
    ("head scales absent from the MTP graph", False,
     lambda b: b.mtp.graph.initializer.remove(fx.initializer(b.mtp, "lm_head.scales")), {}, None, {},
     MISMATCH + "Qwen bundle graph lacks shared initializer lm_head.scales"),
    ("a range shared outside the family", False,
     tensor_edit("mtp", "mtp.pre_fc_norm_hidden.weight",
                 lambda t: fx.set_external(t, "offset", "20224")), {}, None, {},
     MISMATCH + "initializer mtp.pre_fc_norm_hidden.weight has noncanonical overlapping shared range"),
    ("a float tensor held inline", False,
     replace_initializer("mtp", "mtp.pre_fc_norm_embedding.weight",
                         lambda t: numpy_helper.from_array(np.ones(32, np.float32), t.name)), {}, None, {},
     MISMATCH + "initializer mtp.pre_fc_norm_embedding.weight external-data descriptor is not canonical"),
    ("an int64 constant in int64_data", False, replace_initializer("language", "layer.0.kv_shape", int64_data_constant),
     {}, None, {}, MISMATCH + "shape initializer layer.0.kv_shape is not canonical inline data"),
    ("an int64 constant in weights.bin", True, None, {}, None, {},
     MISMATCH + "shape initializer sequence.zero is not canonical inline data"),
    ("an initializer twice", False,
     lambda b: b.language.graph.initializer.append(fx.initializer(b.language, "layer.0.k_proj.scales")), {}, None, {},
     INVALID + "duplicate initializer layer.0.k_proj.scales"),
    # nodes, imports and types
    ("an unsupported operator with two attributes", False,
     add_node("language", helper.make_node("Conv", ["logits"], ["conv"], name="extra", group=1, strides=[1])), {}, None,
     {}, INVALID + "graph has 3 unsupported items"),
    ("a softmax over the wrong axis", True,
     add_node("mtp", helper.make_node("Softmax", ["mtp.logits"], ["p"], name="probs", axis=0)), {}, None, {},
     INVALID + "graph has 1 unsupported items"),
    ("a value-info entry", False,
     lambda b: b.language.graph.value_info.append(helper.make_tensor_value_info("layer.1.input", TensorProto.FLOAT, None)),
     {}, None, {}, INVALID + "graph has 1 unsupported items"),
    ("unresolved coverage", False, meta("mtp", "quarvel.coverage.unresolved.visual", "deferred"), {}, None, {},
     INVALID + "graph has 1 unsupported items"),
    ("custom operators imported at 3", False, set_opsets("language", ("", 21), ("quarvel.ops", 3)), {}, None, {},
     INVALID + "graph has 8 unsupported items"),
    ("standard operators imported at 20", False, set_opsets("language", ("", 20), ("quarvel.ops", 2)), {}, None, {},
     INVALID + "graph has 10 unsupported items"),
    ("the custom domain imported twice", False,
     set_opsets("mtp", ("", 21), ("quarvel.ops", 2), ("quarvel.ops", 2)), {}, None, {},
     INVALID + "duplicate opset import for domain quarvel.ops"),
    ("no graph", False, lambda b: b.language.ClearField("graph"), {}, None, {}, INVALID + "graph is missing"),
    ("tokens of another element type", False,
     io_edit("language", "input", "tokens", helper.make_tensor_value_info("tokens", TensorProto.INT32, [2])), {},
     None, {}, INVALID + "graph has 1 unsupported items"),
    # the dynamic contract
    ("dynamic past_tokens of one dimension", True,
     io_edit("language", "input", "past_tokens", helper.make_tensor_value_info("past_tokens", TensorProto.INT64, [1])),
     {}, None, {}, INVALID + "dynamic past_tokens input must be scalar int64"),
    ("dynamic past_tokens without a shape", True,
     io_edit("mtp", "input", "past_tokens", helper.make_tensor_value_info("past_tokens", TensorProto.INT64, None)),
     {}, None, {}, INVALID + "dynamic tensor past_tokens lacks complete shape"),
    ("dynamic tokens of a fixed count", True,
     io_edit("language", "input", "tokens", helper.make_tensor_value_info("tokens", TensorProto.INT64, [1])), {}, None,
     {}, INVALID + "dynamic token input must be int64 [query_tokens]"),
    ("dynamic target_hidden of a named width", True,
     io_edit("mtp", "input", "target_hidden",
             helper.make_tensor_value_info("target_hidden", TensorProto.FLOAT, ["query_tokens", "hidden"])), {}, None,
     {}, INVALID + "dynamic MTP target_hidden must be float [query_tokens, hidden]"),
    ("dynamic cache input [cache_capacity, 2, 0]", True,
     io_edit("language", "input", "past_v.1",
             helper.make_tensor_value_info("past_v.1", TensorProto.FLOAT, ["cache_capacity", 2, 0])), {}, None, {},
     INVALID + "dynamic K/V inputs must be [cache_capacity, n_kv_head, head_dim]"),
    ("dynamic cache output of fixed rows", True,
     io_edit("mtp", "output", "present_k.0", helper.make_tensor_value_info("present_k.0", TensorProto.FLOAT, [3, 2, 16])),
     {}, None, {}, INVALID + "dynamic K/V outputs must be [total_tokens, n_kv_head, head_dim]"),
    ("one cache output more", True,
     lambda b: b.language.graph.output.append(
         helper.make_tensor_value_info("present_k.2", TensorProto.FLOAT, ["total_tokens", 2, 16])), {}, None, {},
     INVALID + "dynamic K/V outputs must be [total_tokens, n_kv_head, head_dim]"),
    # the DRAV V2 family of the embedding and head ("drav": a dynamic bundle of that family)
    ("a ternary name beside the DRAV V2 family", "drav",
     lambda b: b.language.graph.initializer.append(
         renamed(fx.initializer(b.language, "layer.0.k_proj.scales"), "lm_head.scales")), {}, None, {},
     INVALID + "Qwen shared embedding/head initializers are incomplete or mix physical formats"),
    ("a DRAV V2 family name missing from the language graph", "drav",
     lambda b: b.language.graph.initializer.remove(fx.initializer(b.language, "lm_head.drav_allocation_map")), {},
     None, {}, INVALID + "Qwen shared embedding/head initializers are incomplete or mix physical formats"),
    ("a DRAV V2 payload referenced a third time", "drav",
     lambda b: b.mtp.graph.initializer.append(renamed(fx.initializer(b.mtp, "lm_head.drav_payload"),
                                                      "x.drav_payload")), {}, None, {},
     MISMATCH + "initializer x.drav_payload has noncanonical overlapping shared range"),
    ("an empty rank-prefix range off its place", "drav",
     both(*(tensor_edit(g, "tok_embeddings.drav_rank_prefixes", lambda t: fx.set_external(t, "offset", "576"))
            for g in ("language", "mtp"))), {}, None, {},
     MISMATCH + "shared initializer tok_embeddings.drav_rank_prefixes offset 576 is not canonical 2624"),
    ("DRAV V2 scales stored as FLOAT", "drav",
     tensor_edit("language", "tok_embeddings.drav_scales", lambda t: setattr(t, "data_type", TensorProto.FLOAT)), {},
     None, {}, INVALID + "graph has 1 unsupported items"),
    # accepted variations
    ("no ancestry in either graph", False, both(*(meta(g, k, None) for g in ("language", "mtp") for k in fx.ANCESTRY)),
     {}, None, {}, None),
    ("ternary operators imported at 1", False, set_opsets("mtp", ("", 21), ("quarvel.ops", 1)), {}, None, {}, None),
    # The verifier never decodes a table: a block scale of 0.5 is the kernels' fault to find.
    ("a block scale of 0.5 in the embedding", False, weights_edit(lambda d: d.__setitem__(slice(64, 66), b"\x00\x38")),
     {}, None, {}, None),
    ("other domains imported as well", True, set_opsets("language", ("ai.onnx.ml", 3), ("", 21), ("quarvel.ops", 2)),
     {}, None, {}, None),
]


def _move_sequence_zero_outside(bundle):
    """onnx's own external_data_helper moves the dynamic graph's INT64 constant into
    weights.bin at the next aligned offset."""
    t = fx.initializer(bundle.language, "sequence.zero")
    size = bundle.weights_path.stat().st_size
    external_data_helper.set_external_data(t, fx.WEIGHTS, offset=fx.align(size), length=len(t.raw_data))
    external_data_helper.save_external_data(t, str(bundle.directory))
    t.ClearField("raw_data")


def test_mutations(driver, tmp_path):
    bases = {dynamic: fx.build_bundle(tmp_path / f"base-{dynamic}", dynamic=dynamic) for dynamic in (False, True)}
    bases["drav"] = fx.build_bundle(tmp_path / "base-drav", dynamic=True, drav=True)
    cases, expected, names = [], [], []
    for k, (name, dynamic, edit, write, after, overrides, text) in enumerate(MUTATIONS):
        b = bases[dynamic].copy(tmp_path / f"case-{k}")
        if name == "an int64 constant in weights.bin":
            _move_sequence_zero_outside(b)
        if edit is not None:
            edit(b)
        files = b.write(**write)
        case = case_of(files, dynamic is not False, **overrides)
        if after is not None:
            after(b, files, case)
        cases.append(case)
        expected.append(text)
        names.append(name)
    got = verify_all(driver, tmp_path, cases)
    for name, want, out in zip(names, expected, got):
        if want is None:
            assert "error" not in out, (name, out)
        else:
            assert out == {"error": want}, name


def test_diagnosis_of_graphs_onnx_wrote(driver, tmp_path):
    def model(nodes, opsets=(("", 21), ("quarvel.ops", 2)), initializers=(), inputs=(), outputs=(), value_info=(),
              metadata=None):
        graph = helper.make_graph(nodes, "g", list(inputs), list(outputs), initializer=list(initializers),
                                  value_info=list(value_info))
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
        if metadata:
            helper.set_model_props(m, metadata)
        return m

    f32 = TensorProto.FLOAT
    cases = [
        (model([helper.make_node("Add", ["a", "b"], ["c"], name="add")], opsets=(("", 20),)),
         {"items": [["add", "unsupported standard ONNX opset 20", 0]]}),
        (model([helper.make_node("QuarvelKvAttention", ["q", "k", "v"], ["o"], name="kv", domain="quarvel.ops",
                                 n_head=4, n_kv_head=2, head_dim=8)], opsets=(("", 21), ("quarvel.ops", 3))),
         {"items": []}),
        (model([helper.make_node("QuarvelKvAttention", ["q", "k", "v"], ["o"], name="kv", domain="quarvel.ops",
                                 n_head=4, n_kv_head=3, head_dim=8)]),
         {"items": [["kv.past_tokens", "missing required attribute", 1],
                    ["kv.n_kv_head", "n_head 4 is not divisible by n_kv_head 3", 1]]}),
        (model([helper.make_node("Transpose", ["x"], ["y"], name="t", perm=[0, 2, 1]),
                helper.make_node("Transpose", ["x"], ["z"], name="u", perm=[0, 1, 1])]),
         {"items": [["u.perm", "expected a rank-3 permutation of [0, 1, 2], got [0, 1, 1]", 1]]}),
        (model([helper.make_node("Slice", ["x"], ["a"], name="s1"), helper.make_node("Slice", ["x"], ["b"], name="s2"),
                helper.make_node("Concat", ["a", "b"], ["c"], name="rope", axis=2)]),
         {"items": [["rope.axis", "RoPE concat axis must be -1, got 2", 1]]}),
        (model([], initializers=[numpy_helper.from_array(np.zeros(2, np.float32), "w.drav_scales"),
                                 numpy_helper.from_array(np.zeros(2, np.float32), "bias")],
               inputs=[helper.make_tensor_value_info("hidden", f32, None)],
               value_info=[helper.make_tensor_value_info("other", f32, None)],
               metadata={"quarvel.coverage.unresolved.": "vision"}),
         {"items": [["initializer w.drav_scales", "expected ONNX dtype 10, got 1", 2],
                    ["initializer bias", "dtype 1 has no supported contract for this tensor", 2],
                    ["value_info other", "dtype 1 has no supported contract for this tensor", 2],
                    ["<unnamed coverage item>", "coverage item is unresolved: vision", 3]]}),
        (model([], opsets=(("", 21), ("", 21))),
         {"error": INVALID + "duplicate opset import for standard ONNX domain"}),
    ]
    paths = []
    for k, (m, _) in enumerate(cases):
        path = tmp_path / f"g{k}.onnx"
        onnx.save(m, path)
        paths.append(path)
    assert diagnose_all(driver, paths) == [want for _, want in cases]


# -- the graphs run --------------------------------------------------------------------------

def cache_feeds(rows, rng, layers, geometry, capacity=None):
    past = []
    feeds = {}
    for i in range(layers):
        pair = []
        for kv in ("k", "v"):
            full = (rng.integers(-4, 5, size=(capacity or rows, geometry.n_kv_head, geometry.head_dim)) / 8).astype(
                np.float32)
            feeds[f"past_{kv}.{i}"] = full
            pair.append(full[:rows])
        past.append(tuple(pair))
    return feeds, past


@pytest.mark.parametrize("dynamic, drav", [(False, False), (True, False), (True, True)])
def test_graphs_run_in_onnx_runtime_exactly(native_tool, tmp_path, dynamic, drav):
    tool = native_tool("ort_session_driver")
    g = fx.Geometry()
    past_rows = 2 if dynamic else 1
    bundle = fx.build_bundle(tmp_path / "b", dynamic=dynamic, tokens=3, past_tokens=past_rows, seed=5, drav=drav)
    files = bundle.write()
    rng = np.random.default_rng(9)
    tokens = np.array([5, 0, 47], dtype=np.int64)
    target = (rng.integers(-8, 9, size=(3, g.hidden)) / 4).astype(np.float32)

    language_feeds, language_past = cache_feeds(past_rows, rng, g.layers, g, capacity=4 if dynamic else None)
    mtp_feeds, mtp_past = cache_feeds(past_rows, rng, 1, g, capacity=4 if dynamic else None)
    language_feeds["tokens"] = tokens
    mtp_feeds.update(shifted_tokens=tokens[::-1].copy(), target_hidden=target)
    if dynamic:
        language_feeds["past_tokens"] = np.array(past_rows, dtype=np.int64)
        mtp_feeds["past_tokens"] = np.array(past_rows, dtype=np.int64)
    language_outputs = ["logits"] + [f"present_{kv}.{i}" for i in range(g.layers) for kv in ("k", "v")]
    mtp_outputs = ["mtp.logits", "mtp.final_hidden", "present_k.0", "present_v.0"]
    out = run_cases(tool, bundle.directory, [
        Case("run_language", onnx.load(files.language, load_external_data=False), language_feeds,
             tuple(language_outputs)),
        Case("run_mtp", onnx.load(files.mtp, load_external_data=False), mtp_feeds, tuple(mtp_outputs)),
    ])
    language, mtp = out["run_language"], out["run_mtp"]
    assert (language.create, language.runs, mtp.create, mtp.runs) == ("ok", ["ok"], "ok", ["ok"])

    logits, presents = bundle.reference_language(tokens, language_past)
    np.testing.assert_array_equal(language.outputs["logits"], logits)
    for i, (k, v) in enumerate(presents):
        np.testing.assert_array_equal(language.outputs[f"present_k.{i}"], k)
        np.testing.assert_array_equal(language.outputs[f"present_v.{i}"], v)
    mtp_logits, final_hidden, (k, v) = bundle.reference_mtp(tokens[::-1], target, mtp_past[0])
    np.testing.assert_array_equal(mtp.outputs["mtp.logits"], mtp_logits)
    np.testing.assert_array_equal(mtp.outputs["mtp.final_hidden"], final_hidden)
    np.testing.assert_array_equal(mtp.outputs["present_k.0"], k)
    np.testing.assert_array_equal(mtp.outputs["present_v.0"], v)
    head = 0 if drav else 1
    assert language.counts["ternary_mpgemm"] == 3 * g.layers + head
    assert mtp.counts["ternary_mpgemm"] == 4 + head
    if drav:
        assert (language.counts["drav_v2_mpgemm"], language.counts["drav_v2_embedding"]) == (1, 1)
        assert (mtp.counts["drav_v2_mpgemm"], mtp.counts["drav_v2_embedding"]) == (1, 1)


def test_manifest_reads_back(native_tool, tmp_path):
    bundle = fx.build_bundle(tmp_path, dynamic=True)
    files = bundle.write()
    fx.write_manifest(bundle, files)
    done = subprocess.run([str(native_tool("onnx_bundle_driver")), "read-manifest", str(tmp_path)],
                          capture_output=True, text=True, check=True)
    read = json.loads(done.stdout)
    assert read["dynamic"] is True
    assert read["manifest"] == fx.manifest_object(bundle, files)
