"""The ONNX export's package source and mapping over a bundle written by tools nobody here wrote.

The bundle is the one the admission tests write: transformers' tensor names and shapes, the
preserved companion from Python safetensors (torch BF16), the packages from the independent
byte-table model of the format, every identity from b3sum. A test-only driver admits it under
the tiny pin, opens the package source over both files and maps it onto decoder layers; what
it holds is compared with torch's own bfloat16 -> float32 widening.
"""

import hashlib
import json

from test_bundle_admission import schema, write_bundle  # noqa: F401  (schema is a fixture)


def run_driver(tool_command, directory, pin=None):
    return json.loads(tool_command("qwen_package_map_driver")(directory, *([pin] if pin else [])))


def f32_digest(tensor):
    return hashlib.sha256(tensor.float().contiguous().numpy().astype("<f4").tobytes()).hexdigest()


def test_maps_a_bundle_written_by_independent_tools(native, tool_command, schema, tmp_path):  # noqa: F811
    from safetensors.torch import load_file

    write_bundle(tmp_path, native, schema)
    got = run_driver(tool_command, tmp_path, tmp_path / "pin.json")
    assert "error" not in got, got
    assert got["layers"] == ["D", "F"]
    assert got["names"] == len(schema)
    assert got["matrices"] == {name: list(shape) for name, shape in schema.items() if len(shape) == 2}
    preserved = load_file(str(tmp_path / "preserved.safetensors"))
    assert got["vectors"] == {name: f32_digest(t) for name, t in preserved.items()}


def test_the_shipped_pin_refuses_the_tiny_bundle(native, tool_command, schema, tmp_path):  # noqa: F811
    write_bundle(tmp_path, native, schema)
    got = run_driver(tool_command, tmp_path)
    assert got["error"].startswith("missing or mistyped HF config key: "), got
