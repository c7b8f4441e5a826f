"""Bundle admission of bundles written here, by tools nobody in this project wrote.

The tensor names and shapes are transformers' own (the tiny Qwen3.5 model's state_dict,
plus the fifteen MTP tensors, which transformers does not model); the preserved companion
is written by Python safetensors from torch BF16 tensors; the packages by the independent
byte-table model of the package format; every identity in quarvel.json by Debian's b3sum
in derive-key mode. A test-only driver runs the admission against the tiny geometry.
"""

import json

import numpy as np
import pytest
import torch

import drav_v2_reference as ref
from qwen35_tiny import hf_model, tiny_config_json

from build_cache import pinned_revision
from package_identity import b3sum

ASSETS = ["chat_template.jinja", "config.json", "configuration.json", "generation_config.json", "merges.txt",
          "tokenizer.json", "tokenizer_config.json", "vocab.json"]
H, F, V = 32, 64, 96
MTP = {
    "mtp.pre_fc_norm_embedding.weight": (H,), "mtp.pre_fc_norm_hidden.weight": (H,), "mtp.fc.weight": (H, 2 * H),
    "mtp.layers.0.input_layernorm.weight": (H,), "mtp.layers.0.post_attention_layernorm.weight": (H,),
    "mtp.layers.0.self_attn.q_proj.weight": (128, H), "mtp.layers.0.self_attn.k_proj.weight": (32, H),
    "mtp.layers.0.self_attn.v_proj.weight": (32, H), "mtp.layers.0.self_attn.o_proj.weight": (H, 64),
    "mtp.layers.0.self_attn.q_norm.weight": (16,), "mtp.layers.0.self_attn.k_norm.weight": (16,),
    "mtp.layers.0.mlp.gate_proj.weight": (F, H), "mtp.layers.0.mlp.up_proj.weight": (F, H),
    "mtp.layers.0.mlp.down_proj.weight": (H, F), "mtp.norm.weight": (H,),
}




@pytest.fixture(scope="module")
def driver(native, tool_command):
    command = tool_command("bundle_admission_driver")
    return lambda directory, profile: json.loads(command(directory, profile, directory / "pin.json"))


@pytest.fixture(scope="module")
def schema():
    model = hf_model(tiny_config_json(2, 2))
    names = {k: tuple(v.shape) for k, v in model.state_dict().items() if not k.startswith("model.visual.")}
    names.update(MTP)
    return dict(sorted(names.items(), key=lambda kv: kv[0].encode()))


def package_tensors(rng, matrices, max_planes):
    out = []
    for name, shape in matrices.items():
        count = int(np.prod(shape))
        tiles = []
        for length in ref.tile_lengths(count):
            planes = []
            for _ in range(int(rng.integers(1, max_planes + 1))):
                trits = [int(t) for t in rng.integers(-1, 2, size=length)]
                scales = rng.uniform(0.1, 1.0, size=ref.ceil_div(length, 128)).astype(np.float16).view(np.uint16)
                planes.append((trits, [int(s) for s in scales]))
            tiles.append(planes)
        out.append(ref.Tensor(name.encode(), list(shape), 128, None, tiles))
    return out


def resident_bytes(tensors):
    total = 0
    for t in tensors:
        planes = [(len(trits), len(scales)) for tile in t.tiles for trits, scales in tile]
        tiles = len(t.tiles)
        total += sum(ref.ceil_div(n, 4) for n, _ in planes) + sum(2 * s for _, s in planes)
        total += (2 * tiles) // 8 + 4 * ((tiles - 1) // 256)
    return total


def write_bundle(directory, native, schema, edit=None):
    """Writes a valid tiny bundle; `edit(parts)` may change any part before anything is written."""
    from safetensors.torch import save_file

    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    config = json.dumps(tiny_config_json(2, 2)).encode()
    parts = {
        "matrices": {k: s for k, s in schema.items() if len(s) == 2},
        "preserved": {k: torch.from_numpy(rng.uniform(-0.5, 0.5, size=s).astype(np.float32)).to(torch.bfloat16)
                      for k, s in schema.items() if len(s) != 2},
        "assets": {"chat_template.jinja": b"{{ messages }}\n", "config.json": config,
                   "configuration.json": b'{"framework": "pytorch"}', "generation_config.json": b'{"do_sample": false}',
                   "merges.txt": b"#version: 0.2\na b\n", "tokenizer.json": b'{"version": "1.0"}',
                   "tokenizer_config.json": b'{"model_max_length": 128}', "vocab.json": b'{"a": 0, "b": 1}'},
        "transposed": None,
        "after": {},
        "manifest": None,
    }
    if edit:
        edit(parts)
    (directory / "pin.json").write_bytes(config)
    for name, data in parts["assets"].items():
        (directory / name).write_bytes(data)
    save_file(parts["preserved"], str(directory / "preserved.safetensors"))
    profiles = {}
    for profile, file, planes in [("compact-v1", "compact.qdrav2", 1), ("near-lossless-v1", "near-lossless.qdrav2", 3)]:
        matrices = dict(parts["matrices"])
        if parts["transposed"]:
            name = parts["transposed"]
            matrices[name] = matrices[name][::-1]
        tensors = package_tensors(rng, matrices, planes)
        data, _ = ref.write_package("D2", tensors)
        (directory / file).write_bytes(data)
        profiles[profile] = {"file": file, "package_id": b3sum(directory / file), "serialized_bytes": len(data),
                             "resident_bytes": resident_bytes(tensors)}
    image = (directory / "preserved.safetensors").read_bytes()
    header = int.from_bytes(image[:8], "little")
    manifest = {
        "schema_version": 3, "artifact_kind": "qwen3.6-language-mtp-drav-v2-hf-bundle", "complete_model": False,
        "packing": "d2", "completion_id": "c", "campaign_id": "m", "admission_id": "a", "selection_id": "s",
        "source_model_id": "Qwen/Qwen3.6-27B", "source_revision": pinned_revision(native),
        "source_identity_status": "verified", "official_payload_authenticated": False,
        "preserved": {"file": "preserved.safetensors", "package_id": b3sum(directory / "preserved.safetensors"),
                      "tensors": len(parts["preserved"]), "payload_bytes": len(image) - 8 - header,
                      "serialized_bytes": len(image)},
        "hf_assets": [{"file": n, "package_id": b3sum(directory / n), "bytes": len(parts["assets"][n])}
                      for n in ASSETS],
        "profiles": profiles,
    }
    if parts["manifest"]:
        parts["manifest"](manifest)
    (directory / "quarvel.json").write_text(json.dumps(manifest))
    for name, data in parts["after"].items():
        (directory / name).write_bytes(data)
    return manifest


def test_admits_a_bundle_written_by_independent_tools(native, driver, schema, tmp_path):
    manifest = write_bundle(tmp_path, native, schema)
    preserved = {k: s for k, s in schema.items() if len(s) != 2}
    for profile, file in [("compact-v1", "compact.qdrav2"), ("near-lossless-v1", "near-lossless.qdrav2")]:
        got = driver(tmp_path, profile)
        assert "error" not in got, got
        entry = manifest["profiles"][profile]
        assert got == {
            "manifest_package_id": b3sum(tmp_path / "quarvel.json"), "profile": profile, "package_file": file,
            "preserved_file": "preserved.safetensors", "source_revision": manifest["source_revision"],
            "config_package_id": b3sum(tmp_path / "config.json"), "package_id": entry["package_id"],
            "preserved_package_id": manifest["preserved"]["package_id"],
            "matrix_tensors": len(schema) - len(preserved), "preserved_tensors": len(preserved),
            "serialized_bytes": entry["serialized_bytes"],
            "preserved_serialized_bytes": manifest["preserved"]["serialized_bytes"],
            "drav_resident_bytes": entry["resident_bytes"],
            "preserved_fp32_bytes": 4 * sum(int(np.prod(s)) for s in preserved.values()), "codec": "d2",
        }


def swap_first_assets(parts):
    parts["manifest"] = lambda m: m["hf_assets"].insert(0, m["hf_assets"].pop(1))


def changed_vocab(parts):
    data = parts["assets"]["vocab.json"]
    parts["after"]["vocab.json"] = data[:-1] + bytes([data[-1] ^ 1])


def f32_preserved(parts):
    parts["preserved"]["model.language_model.norm.weight"] = parts["preserved"]["model.language_model.norm.weight"].float()


def extra_preserved(parts):
    parts["preserved"]["zz.extra"] = torch.zeros(2, dtype=torch.bfloat16)


def transposed(parts):
    parts["transposed"] = "model.language_model.layers.0.mlp.down_proj.weight"


def over_cap(parts):
    def edit(m):
        m["hf_assets"][2]["bytes"] = 65537
    parts["manifest"] = edit


CASES = [
    ("assets in another order", swap_first_assets, "invalid model artifact: manifest HF asset `chat_template.jinja` is not canonical"),
    ("seven assets", lambda p: p.update(manifest=lambda m: m["hf_assets"].pop()),
     "invalid model artifact: manifest HF asset catalog is incomplete"),
    ("nine assets", lambda p: p.update(manifest=lambda m: m["hf_assets"].append(dict(m["hf_assets"][-1]))),
     "invalid model artifact: manifest HF asset catalog is incomplete"),
    ("an over-cap byte count", over_cap, "invalid model artifact: manifest HF asset `configuration.json` is not canonical"),
    ("one changed asset byte", changed_vocab, "model provenance error: HF asset `vocab.json` differs from manifest"),
    ("an F32 preserved tensor", f32_preserved,
     "invalid model artifact: preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"),
    ("an extra preserved tensor", extra_preserved, "invalid model artifact: unexpected preserved tensor `zz.extra`"),
    ("a transposed matrix", transposed, "invalid model artifact: matrix "
     "`model.language_model.layers.0.mlp.down_proj.weight` shape or transform differs from Qwen schema"),
]


@pytest.mark.parametrize("label,edit,message", CASES, ids=[c[0] for c in CASES])
def test_refuses_each_false_claim(native, driver, schema, tmp_path, label, edit, message):
    write_bundle(tmp_path, native, schema, edit)
    assert driver(tmp_path, "compact-v1")["error"] == message
