"""The tensor schema, the canonical configuration bytes and the content-verified source,
checked against transformers, safetensors, struct, blake3 and b3sum.

A tiny Qwen3_5ForConditionalGeneration is built by transformers (nothing is downloaded),
its state dict saved with safetensors in two indexed shards together with hand-made "mtp.*"
tensors (transformers ignores them), and the native driver opens and verifies the directory.
"""

import json
import os
import pathlib
import shutil
import struct
import subprocess

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
PINNED_CONFIG = DATA / "qwen36-27b" / "config.json"

# The derive-key contexts of the identity records: file-format constants.
TENSOR_CONTEXT = "quarvel 2026-12-01 semantic tensor content v1"
CONFIG_CONTEXT = "quarvel 2026-12-01 model configuration v1"

# The tiny geometry, in transformers' names.
TEXT = dict(vocab_size=96, hidden_size=32, intermediate_size=64, num_hidden_layers=4, num_attention_heads=4,
            num_key_value_heads=2, head_dim=16, linear_conv_kernel_dim=4, linear_key_head_dim=8,
            linear_value_head_dim=8, linear_num_key_heads=2, linear_num_value_heads=4,
            max_position_embeddings=128, full_attention_interval=2, mtp_num_hidden_layers=1)
VISION = dict(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, patch_size=4, out_hidden_size=32,
              num_position_embeddings=16)


@pytest.fixture(scope="module")
def driver(native, tool_command):
    return tool_command("qwen35_source_driver")


def tiny_config_json():
    """The pinned config.json with the tiny geometry, so every validator check still applies."""
    root = json.loads(PINNED_CONFIG.read_text())
    text = root["text_config"]
    for key in ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                "num_key_value_heads", "head_dim", "linear_conv_kernel_dim", "linear_key_head_dim",
                "linear_value_head_dim", "linear_num_key_heads", "linear_num_value_heads",
                "max_position_embeddings", "full_attention_interval"):
        text[key] = TEXT[key]
    text["layer_types"] = ["full_attention" if (i + 1) % 2 == 0 else "linear_attention" for i in range(4)]
    text["rope_parameters"]["mrope_section"] = [1, 1, 0]  # half of the rotary dim 16 x 0.25
    return root


def mtp_table(h, f, q, kv, d):
    """The MTP head's fifteen tensors, written out by hand."""
    return {
        "mtp.pre_fc_norm_embedding.weight": [h], "mtp.pre_fc_norm_hidden.weight": [h], "mtp.fc.weight": [h, 2 * h],
        "mtp.layers.0.input_layernorm.weight": [h],
        "mtp.layers.0.self_attn.q_proj.weight": [2 * q, h], "mtp.layers.0.self_attn.k_proj.weight": [kv, h],
        "mtp.layers.0.self_attn.v_proj.weight": [kv, h], "mtp.layers.0.self_attn.o_proj.weight": [h, q],
        "mtp.layers.0.self_attn.q_norm.weight": [d], "mtp.layers.0.self_attn.k_norm.weight": [d],
        "mtp.layers.0.post_attention_layernorm.weight": [h], "mtp.layers.0.mlp.gate_proj.weight": [f, h],
        "mtp.layers.0.mlp.up_proj.weight": [f, h], "mtp.layers.0.mlp.down_proj.weight": [h, f],
        "mtp.norm.weight": [h],
    }


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """(directory, state dict as stored) of the tiny checkpoint."""
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    from safetensors.torch import save_file

    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    torch.manual_seed(0)
    config = transformers.Qwen3_5Config(text_config=TEXT, vision_config=VISION, tie_word_embeddings=False)
    model = transformers.Qwen3_5ForConditionalGeneration(config).to(torch.bfloat16)
    tensors = {}
    for name, t in model.state_dict().items():
        t = t.detach().clone().contiguous()
        # Mixed dtypes, as real checkpoints have them: norms in F32, up projections in F16.
        if name.endswith("norm.weight"):
            t = t.float()
        elif "up_proj" in name:
            t = t.half()
        tensors[name] = t
    for name, shape in mtp_table(32, 64, 64, 32, 16).items():
        tensors[name] = torch.randn(shape).to(torch.bfloat16)
    tensors["mtp.fc.weight"] = tensors["mtp.fc.weight"].float()

    root = tmp_path_factory.mktemp("tiny-qwen35")
    names = sorted(tensors)
    shards = {"model-00001-of-00002.safetensors": names[::2], "model-00002-of-00002.safetensors": names[1::2]}
    for shard, members in shards.items():
        save_file({n: tensors[n] for n in members}, str(root / shard))
    weight_map = {n: shard for shard, members in shards.items() for n in members}
    (root / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    (root / "config.json").write_text(json.dumps(tiny_config_json(), indent=2))
    return root, tensors, model


def parse_schema(out):
    rows = {}
    for line in out.splitlines():
        name, dims, role = line.split("\t")
        rows[name] = ([int(d) for d in dims.split(",")], role)
    return rows


def raw_bytes(t):
    import torch

    return t.contiguous().view(torch.uint8).numpy().tobytes()


DTYPE_TAG = {"torch.bfloat16": 0, "torch.float16": 1, "torch.float32": 2}


def frame(t):
    return b"QVQ35HF\x00" + bytes([1, DTYPE_TAG[str(t.dtype)]])


def test_language_schema_is_the_transformers_state_dict(driver, checkpoint):
    root, _, model = checkpoint
    schema = parse_schema(driver("schema", root / "config.json"))
    text = {n: list(t.shape) for n, t in model.state_dict().items() if not n.startswith("model.visual.")}
    assert {n: s for n, (s, _) in schema.items()} == text
    # Conversion takes the two-dimensional tensors; norms, conv1d, dt_bias and A_log stay exact.
    assert {n: role for n, (_, role) in schema.items()} == {
        n: "Matrix" if len(s) == 2 else "Preserve" for n, s in text.items()}
    assert list(schema) == sorted(schema, key=lambda n: n.encode())


def test_mtp_and_joined_schema(driver, checkpoint):
    root, _, _ = checkpoint
    mtp = parse_schema(driver("mtp", root / "config.json"))
    assert {n: s for n, (s, _) in mtp.items()} == mtp_table(32, 64, 64, 32, 16)
    assert sum(role == "Matrix" for _, role in mtp.values()) == 8

    lines = driver("joined", root / "config.json").splitlines()
    names = [line.split("\t")[0] for line in lines]
    assert names == sorted(names, key=lambda n: n.encode())
    assert names[0] == "lm_head.weight"
    assert len(names) == 3 + 2 * 14 + 2 * 11 + 15
    assert set(names) == set(parse_schema(driver("schema", root / "config.json"))) | set(mtp)


def test_pinned_joined_schema_counts(driver):
    rows = driver("joined", PINNED_CONFIG).splitlines()
    assert len(rows) == 866
    assert sum(r.endswith("\tMatrix") for r in rows) == 506
    assert rows[0] == "lm_head.weight\t248320,5120\tMatrix"
    assert rows[-1] == "mtp.pre_fc_norm_hidden.weight\t5120\tPreserve"


def encode_pinned():
    """The pinned record's canonical bytes, field by field in table order, with struct."""
    s = lambda text: struct.pack("<I", len(text)) + text.encode()
    u32 = lambda *v: struct.pack("<%dI" % len(v), *v)
    f64 = lambda v: struct.pack("<d", 0.0 if v == 0 else v)
    layers = [1 if (i + 1) % 4 == 0 else 0 for i in range(64)]
    out = b"QVQ35SC\x00" + bytes([1])
    out += s("qwen3_5") + s("Qwen3_5ForConditionalGeneration") + bytes([0, 0])
    out += s("qwen3_5_text") + bytes([0])
    out += u32(64, 5120, 17408, 248320, 262144, 4)
    out += u32(len(layers)) + bytes(layers)
    out += u32(24, 4, 256) + bytes([0]) + f64(0.0) + bytes([0, 0])  # bias; dropout; sigmoid, zero-centred
    out += u32(4, 16, 48, 128, 128) + bytes([1, 1, 1])  # f32 state, swish, unit-centred
    out += f64(10000000.0) + f64(0.25) + u32(64) + bytes([0, 0]) + bytes([1]) + u32(11, 11, 10)
    out += f64(1e-6) + bytes([0, 1, 0]) + u32(1) + bytes([0]) + bytes([0])
    return out


def test_canonical_pinned_bytes_match_struct(driver):
    want = encode_pinned()
    assert len(want) == 264
    assert bytes.fromhex(driver("canonical-pinned").strip()) == want
    # The fixture config.json parses to the pinned record, so it encodes alike.
    assert bytes.fromhex(driver("canonical", PINNED_CONFIG).strip()) == want


def test_identity_matches_blake3_and_b3sum(driver, checkpoint):
    blake3 = pytest.importorskip("blake3")
    root, tensors, _ = checkpoint
    lines = driver("verify", root).splitlines()
    assert not lines[0].startswith("error"), lines[0]
    fields = dict(line.split("\t", 1) for line in lines if not line.startswith("tensor\t"))
    assert fields["receipt"] == (
        "Qwen35HfLanguageReceipt { language_tensors: 53, language_matrices: 32, language_preserved_tensors: 21, "
        "deferred_mtp_tensors: 15, deferred_vision_tensors: %d }" % sum(n.startswith("model.visual.") for n in tensors))
    assert int(fields["payload"]) == sum(len(raw_bytes(t)) for t in tensors.values())
    assert fields["architecture"] == "qwen3_5::content_bound_language_with_deferred_mtp_vision_v1"
    canonical = bytes.fromhex(driver("canonical", root / "config.json").strip())
    assert fields["config_digest"] == blake3.blake3(canonical, derive_key_context=CONFIG_CONTEXT).hexdigest()

    digests = {}
    for line in lines:
        if line.startswith("tensor\t"):
            _, name, dims, digest = line.split("\t")
            digests[name] = digest
            assert [int(d) for d in dims.split(",")] == list(tensors[name].shape)
    assert list(digests) == sorted(tensors, key=lambda n: n.encode())
    for name, t in tensors.items():
        want = blake3.blake3(frame(t) + raw_bytes(t), derive_key_context=TENSOR_CONTEXT).hexdigest()
        assert digests[name] == want, name

    b3sum = shutil.which("b3sum")
    if b3sum:
        for name in ("mtp.fc.weight", "model.language_model.norm.weight", "lm_head.weight"):
            t = tensors[name]
            out = subprocess.run([b3sum, "--derive-key", TENSOR_CONTEXT, "--no-names"], input=frame(t) + raw_bytes(t),
                                 capture_output=True, check=True).stdout.decode().split()[0]
            assert digests[name] == out, name


def test_frame_bytes_per_dtype(checkpoint):
    torch = pytest.importorskip("torch")
    assert frame(torch.zeros(1, dtype=torch.bfloat16)) == b"QVQ35HF\x00\x01\x00"
    assert frame(torch.zeros(1, dtype=torch.float32)) == b"QVQ35HF\x00\x01\x02"


@pytest.mark.parametrize("name", [
    "model.language_model.embed_tokens.weight",            # BF16
    "model.language_model.layers.2.mlp.up_proj.weight",    # F16
    "model.language_model.layers.1.self_attn.q_norm.weight",  # F32
    "mtp.fc.weight",                                       # F32, only counted by the preflight
    "model.language_model.layers.0.linear_attn.conv1d.weight",
])
def test_tensor_f32_is_safe_open_widened(driver, checkpoint, tmp_path, name):
    import numpy as np
    from safetensors import safe_open

    root, _, _ = checkpoint
    index = json.loads((root / "model.safetensors.index.json").read_text())
    out = tmp_path / "values.f32"
    assert driver("f32", root, name, out).strip() == "ok"
    with safe_open(str(root / index["weight_map"][name]), "pt") as f:
        want = f.get_tensor(name).float().numpy().ravel()
    got = np.fromfile(out, dtype="<f4")
    assert got.view("<u4").tolist() == want.view(np.uint32).tolist()


def test_visit_streams_the_stored_bytes(driver, checkpoint, tmp_path):
    root, tensors, _ = checkpoint
    for name in ("model.visual.patch_embed.proj.weight", "lm_head.weight"):
        out = tmp_path / "bytes.bin"
        assert driver("visit", root, name, 1000, out).strip() == "ok"
        assert out.read_bytes() == raw_bytes(tensors[name])


def test_unknown_tensor_and_index_faults(driver, checkpoint, tmp_path):
    root, _, _ = checkpoint
    assert driver("f32", root, "nope", tmp_path / "x").strip() == "error: missing tensor: nope"
    copy = tmp_path / "ckpt"
    shutil.copytree(root, copy)
    index = json.loads((copy / "model.safetensors.index.json").read_text())
    del index["weight_map"]["lm_head.weight"]
    # The index must agree with the shards, so dropping a name from it alone is a shard-set fault.
    (copy / "model.safetensors.index.json").write_text(json.dumps(index))
    assert driver("verify", copy).startswith("error: missing tensor: index.json omits tensor `lm_head.weight`")
