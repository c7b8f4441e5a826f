"""The committed tiny Qwen 3.5 checkpoint (written by transformers) holds what records.json says.

The C++ shard-set tests open the same directory and must produce exactly these records and
pass the index cross-check.
"""

import json
import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "tiny-qwen35"
CHECKPOINT = DATA / "checkpoint"


def test_records_match_safetensors():
    from safetensors import safe_open

    want = json.loads((DATA / "records.json").read_text())
    seen = {}
    for shard in sorted(CHECKPOINT.glob("*.safetensors")):
        with safe_open(str(shard), "pt") as f:
            for name in f.keys():
                s = f.get_slice(name)
                assert name not in seen
                seen[name] = {"dtype": s.get_dtype(), "shape": list(s.get_shape()), "shard": shard.name}
    assert seen == want


def test_index_agrees_with_the_shards():
    want = json.loads((DATA / "records.json").read_text())
    index = json.loads((CHECKPOINT / "model.safetensors.index.json").read_text())
    assert index["weight_map"] == {name: r["shard"] for name, r in want.items()}
    assert len(set(index["weight_map"].values())) > 1


def test_transformers_reads_the_checkpoint():
    transformers = pytest.importorskip("transformers")
    config = transformers.AutoConfig.from_pretrained(str(CHECKPOINT))
    assert config.model_type == "qwen3_5"
    assert config.text_config.num_hidden_layers == 4
