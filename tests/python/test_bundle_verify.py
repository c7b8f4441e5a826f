"""Re-verifying a published bundle's files against their manifest values.

Packages are laid down by the independent byte-table model of the format and parsed back
with `struct`; their identities come from b3sum and the blake3 module, and their resident
bytes from the strict reader's own ledger query through the exchange driver, never from the
function under test. Preserved companions are written by Python safetensors from torch
BF16 tensors and read back by `safetensors.safe_open`; the failing ones are edited copies
whose header is rewritten and re-padded with `struct`. Hugging Face sidecars are small
valid files of every allow-listed name, the configuration being the pinned one.
"""

import json
import os
import pathlib
import random
import struct
import threading

import numpy as np
import pytest
import torch

import drav_v2_reference as ref
from package_identity import b3sum, blake3_identity

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(scope="module")
def exchange(native_tool, tmp_path_factory):
    return ref.Exchange(native_tool("format_exchange_driver"), tmp_path_factory.mktemp("verify-exchange"))


def sample_tensors(seed, group_64):
    rng = random.Random(seed)
    shapes = [(b"blk.0.ffn_up", [4, 256], 64 if group_64 else 128), (b"a", [1], 128), (b"tok", [3, 300], 128)]
    out = []
    for name, shape, group in shapes:
        t = ref.Tensor(name, shape, group, None, [])
        t.tiles = [[ref.random_plane(rng, n, group) for _ in range(rng.randint(1, 3))] for n in ref.tile_lengths(t.coefficients)]
        out.append(t)
    return out


@pytest.fixture(scope="module")
def packages(exchange, tmp_path_factory):
    """One package per codec (the B3 one of version 2), with the values its manifest would hold."""
    root = tmp_path_factory.mktemp("packages")
    out = {}
    for i, codec in enumerate(ref.CODECS):
        data, _ = ref.write_package(codec, sample_tensors(i, group_64=codec == "B3"))
        path = root / f"{codec.lower()}.qdrav2"
        path.write_bytes(data)
        exchange.runtime_ledger(path)
        (fields, reader_codec, count, length), = exchange.run()
        assert reader_codec == codec and length == len(data)
        out[codec] = dict(path=path, data=data, identity=b3sum(path), resident=fields[9], tensors=count)
    return out


def test_packages_verify_with_their_measured_values(native, packages):
    for codec, p in packages.items():
        magic, version, tag, _, count_word, total = struct.unpack_from("<8sHBBIQ", p["data"], 0)
        assert magic == b"QDRV2PKG" and ref.CODECS[tag - 1] == codec and total == len(p["data"])
        assert version == (2 if codec == "B3" else 1)
        assert count_word & ((1 << 26) - 1) == p["tensors"] == 3
        assert p["identity"] == blake3_identity(p["data"])
        want = (p["identity"], codec.lower(), total, p["resident"])
        args = (str(p["path"]), p["identity"], total, p["resident"])
        assert native.verify_drav_v2_package(*args) == want
        assert native.verify_drav_v2_package(*args, expected_tensors=3) == want
        assert native.verify_drav_v2_package(*args, expected_tensors=None) == want
        kwargs = dict(zip(["path", "expected_package_id", "expected_serialized_bytes", "expected_resident_bytes"], args))
        assert native.verify_drav_v2_package(**kwargs) == want


def test_package_failures_name_their_check(native, packages, exchange, tmp_path):
    p = packages["D2"]
    total, ident, resident = len(p["data"]), p["identity"], p["resident"]
    link = tmp_path / "link.qdrav2"
    link.symlink_to(p["path"])
    longer = tmp_path / "longer.qdrav2"
    longer.write_bytes(p["data"] + b"\0")
    broken = tmp_path / "broken.qdrav2"
    broken.write_bytes(b"QDRV2PKX" + p["data"][8:])
    exchange.open_strict(broken)
    (reader_error,) = exchange.run()
    assert isinstance(reader_error, ref.FormatError)
    path = str(p["path"])
    cases = [
        ((str(link), ident, total, resident), {}, "package path must be an ordinary non-symlink file"),
        ((str(tmp_path), ident, total, resident), {}, "package path must be an ordinary non-symlink file"),
        ((str(tmp_path / "absent"), ident, total, resident), {}, "inspect package failed: NotFound"),
        ((path + "\0x", ident, total, resident), {}, "inspect package failed: InvalidInput"),
        ((str(longer), ident, total, resident), {}, f"package length {total + 1} differs from manifest {total}"),
        ((path, ident, total + 1, resident), {}, f"package length {total} differs from manifest {total + 1}"),
        ((str(broken), ident, total, resident), {}, str(reader_error)),
        ((path, ident.upper().replace("QVP1_", "qvp1_"), total, resident), {},
         f"package identity {ident} differs from manifest {ident.upper().replace('QVP1_', 'qvp1_')}"),
        ((path, ident, total, resident), {"expected_tensors": 4}, "package tensor count 3 differs from manifest 4"),
        ((path, ident, total, resident + 1), {},
         f"package physical ledger ({total}, {resident}) differs from manifest ({total}, {resident + 1})"),
        (("", ident, total, resident), {}, "package path and expected identity must not be empty"),
        ((path, "", total, resident), {}, "package path and expected identity must not be empty"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(ValueError) as raised:
            native.verify_drav_v2_package(*args, **kwargs)
        assert str(raised.value) == message, args


def test_package_argument_faults_stay_with_the_binding(native, packages):
    p = packages["D2"]
    base = [str(p["path"]), p["identity"], len(p["data"]), p["resident"]]
    for position, bad, error in [(0, pathlib.Path("x"), TypeError), (0, b"x", TypeError), (1, None, TypeError),
                                 (2, -1, OverflowError), (3, 2**64, OverflowError), (2, 1.0, TypeError)]:
        args = list(base)
        args[position] = bad
        with pytest.raises(error):
            native.verify_drav_v2_package(*args)
    with pytest.raises(TypeError):
        native.verify_drav_v2_package(*base, 3)  # keyword-only
    with pytest.raises(TypeError):
        native.verify_drav_v2_package(*base, expected_tensors="3")
    with pytest.raises(OverflowError):
        native.verify_drav_v2_package(*base, expected_tensors=-1)


def test_verification_releases_the_interpreter_lock(native, packages):
    """Threads verifying at once all finish with the same answer."""
    p = packages["S34"]
    args = (str(p["path"]), p["identity"], len(p["data"]), p["resident"])
    results = []
    threads = [threading.Thread(target=lambda: results.append(native.verify_drav_v2_package(*args))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [native.verify_drav_v2_package(*args)] * 4


# ---- the preserved companion ----


def save_preserved(path, tensors):
    from safetensors.torch import save_file

    save_file(tensors, str(path), metadata={"format": "pt"})
    return path.read_bytes()


def preserved_tensors(seed):
    g = torch.Generator().manual_seed(seed)
    return {
        "model.norm.weight": torch.randn(32, generator=g).to(torch.bfloat16),
        "a.bias": torch.randn(3, 5, generator=g).to(torch.bfloat16),
        "z.scalar": torch.tensor(1.5, dtype=torch.bfloat16),
        "mtp.fc.weight": torch.randn(2, 3, 4, generator=g).to(torch.bfloat16),
    }


def split(data):
    (n,) = struct.unpack_from("<Q", data, 0)
    return json.loads(data[8:8 + n]), data[8 + n:]


def assemble(header, payload):
    """A companion file from a header (a dict, or JSON text as it should stand) and a payload."""
    text = header.encode() if isinstance(header, str) else json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((-len(text)) % 8)
    return struct.pack("<Q", len(text)) + text + payload


def expected(data):
    """The manifest values of a companion: what a writer of these bytes would have recorded."""
    n = struct.unpack_from("<Q", data, 0)[0] if len(data) >= 8 else 0
    try:
        header = json.loads(data[8:8 + n])
    except ValueError:
        header = {}
    count = len([k for k in header if k != "__metadata__"]) if isinstance(header, dict) else 0
    return count, len(data) - 8 - n, len(data)


def verify_preserved(native, path, data, identity=None, **changes):
    count, payload, total = expected(data)
    values = dict(expected_tensor_count=count, expected_payload_bytes=payload, expected_total_bytes=total)
    values.update(changes)
    return native.verify_preserved_safetensors(str(path), identity or blake3_identity(data), **values)


def test_safetensors_companions_verify(native, tmp_path):
    from safetensors import safe_open

    for seed in range(3):
        tensors = preserved_tensors(seed)
        if seed == 2:
            tensors = {"only": tensors["z.scalar"]}
        path = tmp_path / f"preserved-{seed}.safetensors"
        data = save_preserved(path, tensors)
        count, payload, total = expected(data)
        with safe_open(str(path), "pt") as f:
            assert sorted(f.keys()) == sorted(tensors) and f.metadata() == {"format": "pt"}
            assert all(list(f.get_slice(k).get_shape()) == list(tensors[k].shape) for k in f.keys())
        identity = b3sum(path)
        assert identity == blake3_identity(data)
        assert verify_preserved(native, path, data, identity) == (identity, len(tensors), payload, total)


def test_companion_failures_name_their_check(native, tmp_path):
    data = save_preserved(tmp_path / "good.safetensors", preserved_tensors(7))
    header, payload = split(data)
    names = sorted(k for k in header if k != "__metadata__")

    def edited(change):
        h = json.loads(json.dumps(header))
        change(h)
        return h

    def set_field(name, key, value):
        return lambda h: h[name].__setitem__(key, value)

    first = names[0]
    scalar = {"dtype": "BF16", "shape": [], "data_offsets": [0, 2]}
    cases = [
        (assemble(edited(lambda h: h.pop("__metadata__")), payload), {}, "preserved metadata is invalid"),
        (assemble(edited(lambda h: h["__metadata__"].update(x="y")), payload), {}, "preserved metadata is invalid"),
        (assemble(edited(lambda h: h.__setitem__("__metadata__", {"format": "np"})), payload), {},
         "preserved metadata is invalid"),
        (assemble(edited(set_field(first, "extra", 1)), payload), {}, "preserved tensor descriptor fields are invalid"),
        (assemble(edited(lambda h: h.__setitem__(first, [])), payload), {},
         "preserved tensor descriptor fields are invalid"),
        (assemble(edited(set_field(first, "dtype", "F16")), payload), {}, "preserved tensor dtype or shape is invalid"),
        (assemble(edited(set_field(first, "shape", 15)), payload), {}, "preserved tensor shape is invalid"),
        (assemble(edited(set_field(first, "shape", [3, -5])), payload), {}, "preserved tensor dimension is invalid"),
        (assemble(edited(set_field(first, "shape", [2**64])), payload), {}, "preserved tensor dimension is invalid"),
        (assemble(edited(set_field(first, "shape", [2**32, 2**32])), payload), {}, "preserved tensor shape overflows"),
        (assemble(edited(set_field(first, "data_offsets", [0])), payload), {}, "preserved tensor offsets are invalid"),
        (assemble(edited(set_field(first, "data_offsets", [-1, 30])), payload), {},
         "preserved tensor start offset is invalid"),
        (assemble(edited(set_field(first, "data_offsets", [4, 2])), payload), {}, "preserved tensor end offset is invalid"),
        (assemble(edited(set_field(first, "data_offsets", [2, 32])), payload), {},
         "preserved tensor offsets are not contiguous"),
        (assemble(edited(set_field(first, "shape", [2**62])), payload), {}, "preserved tensor byte length overflows"),
        (assemble(edited(set_field(first, "shape", [3, 4])), payload), {}, "preserved tensor shape and byte range differ"),
        (assemble("[]", payload), {}, "preserved header must be a JSON object"),
        (assemble('{"a": ', payload), {}, "parse preserved header failed: end of input while parsing a value at line 1 column 9"),
        (data, {"expected_tensor_count": len(names) + 1}, "preserved tensor or payload ledger differs from manifest"),
        (data, {"expected_payload_bytes": len(data) + 1}, "preserved payload exceeds total byte ledger"),
        (data, {"expected_payload_bytes": len(payload) - 8}, "preserved header ledger differs from manifest or bound"),
        (data, {"expected_total_bytes": len(data) - 1}, "preserved file length differs from manifest"),
        (data + b"\0", {"expected_total_bytes": len(data)}, "preserved file length differs from manifest"),
        (data[:5], {"expected_total_bytes": 5, "expected_payload_bytes": 0}, "read preserved header length failed: UnexpectedEof"),
        (struct.pack("<Q", 0), {"expected_total_bytes": 8, "expected_payload_bytes": 0},
         "preserved header ledger differs from manifest or bound"),
        (struct.pack("<Q", 2**64 - 8), {"expected_total_bytes": 8, "expected_payload_bytes": 0},
         "preserved header ledger differs from manifest or bound"),
        (assemble({"__metadata__": {"format": "pt"}, "x": scalar, "y": dict(scalar, data_offsets=[2, 4])}, b"\0" * 4),
         {}, None),
        (assemble({"__metadata__": {"format": "pt"}, "b": scalar, "a": dict(scalar, data_offsets=[2, 4])}, b"\0" * 4),
         {}, "preserved tensor offsets are not contiguous"),
    ]
    for i, (file_bytes, changes, message) in enumerate(cases):
        path = tmp_path / f"case-{i}.safetensors"
        path.write_bytes(file_bytes)
        if message is None:
            assert verify_preserved(native, path, file_bytes, **changes)[1:] == (2, 4, len(file_bytes))
            continue
        with pytest.raises(ValueError) as raised:
            verify_preserved(native, path, file_bytes, **changes)
        assert str(raised.value) == message, (i, message)


def test_companion_header_length_must_be_a_multiple_of_eight(native, tmp_path):
    # Twelve bytes of header whose lengths add up exactly.
    text = b'{"a":1}     '
    assert len(text) == 12
    data = struct.pack("<Q", 12) + text
    path = tmp_path / "twelve.safetensors"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^preserved header ledger differs from manifest or bound$"):
        native.verify_preserved_safetensors(str(path), blake3_identity(data), 0, 0, len(data))


def test_companion_identity_and_file_kind(native, tmp_path):
    data = save_preserved(tmp_path / "good.safetensors", preserved_tensors(3))
    path = tmp_path / "good.safetensors"
    ident = blake3_identity(data)
    link = tmp_path / "link.safetensors"
    link.symlink_to(path)
    count, payload, total = expected(data)
    cases = [
        ((str(path), ident.replace("qvp1_", "QVP1_")), "preserved payload length or identity differs from manifest"),
        ((str(path), ident[:-1] + ("0" if ident[-1] != "0" else "1")),
         "preserved payload length or identity differs from manifest"),
        ((str(link), ident), "preserved path must be an ordinary non-symlink file"),
        ((str(tmp_path), ident), "preserved path must be an ordinary non-symlink file"),
        ((str(tmp_path / "absent"), ident), "inspect preserved file failed: NotFound"),
        (("", ident), "preserved path and expected identity must not be empty"),
        ((str(path), ""), "preserved path and expected identity must not be empty"),
    ]
    for (p, i), message in cases:
        with pytest.raises(ValueError) as raised:
            native.verify_preserved_safetensors(p, i, count, payload, total)
        assert str(raised.value) == message
    for position, bad, error in [(0, pathlib.Path("x"), TypeError), (2, -1, OverflowError), (4, 2**64, OverflowError),
                                 (3, "1", TypeError)]:
        args = [str(path), ident, count, payload, total]
        args[position] = bad
        with pytest.raises(error):
            native.verify_preserved_safetensors(*args)


def test_companion_damage_never_passes(native, tmp_path):
    """Bytes flipped or cut anywhere: the check fails with one of its sentences, never passes."""
    data = save_preserved(tmp_path / "good.safetensors", preserved_tensors(11))
    count, payload, total = expected(data)
    ident = blake3_identity(data)
    rng = random.Random(20261230)
    path = tmp_path / "damaged.safetensors"
    for trial in range(300):
        damaged = bytearray(data)
        if trial % 3 == 0:
            del damaged[rng.randrange(len(damaged)):]
        else:
            for _ in range(rng.randint(1, 3)):
                damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(damaged))
        with pytest.raises(ValueError) as raised:
            native.verify_preserved_safetensors(str(path), ident, count, payload, total)
        assert str(raised.value).startswith(("preserved ", "parse preserved header failed: ", "read preserved "))


# ---- Hugging Face sidecars ----


ASSET_BYTES = {
    "chat_template.jinja": "{% for m in messages %}{{ m['content'] }}{% endfor %}\n".encode(),
    "config.json": (DATA / "qwen36-27b" / "config.json").read_bytes(),
    "configuration.json": b'{"framework": "pytorch", "task": "text-generation"}',
    "generation_config.json": b'{"do_sample": true, "temperature": 0.6}',
    "merges.txt": "#version: 0.2\n\u0120 t\nh e\n".encode(),
    "tokenizer.json": b'{"version": "1.0", "model": {"type": "BPE"}}',
    "tokenizer_config.json": b'{"model_max_length": 262144}',
    "vocab.json": '{"a": 0, "\u00e9": 1}'.encode(),
}


def test_allow_listed_sidecars_verify(native, tmp_path):
    for name, data in ASSET_BYTES.items():
        if name.endswith(".json"):
            json.loads(data)
        else:
            data.decode("utf-8")
        path = tmp_path / name
        path.write_bytes(data)
        identity = b3sum(path)
        assert native.verify_hf_asset(str(path), identity, len(data)) == (identity, len(data))
        assert native.verify_hf_asset(path=str(path), expected_package_id=identity, expected_bytes=len(data)) == (
            identity, len(data))


def test_sidecar_failures_use_the_asset_texts(native, tmp_path):
    good = tmp_path / "merges.txt"
    good.write_bytes(ASSET_BYTES["merges.txt"])
    ident, size = blake3_identity(ASSET_BYTES["merges.txt"]), len(ASSET_BYTES["merges.txt"])
    other = tmp_path / "other"
    other.mkdir()
    stray = other / "notes.txt"
    stray.write_bytes(ASSET_BYTES["merges.txt"])
    link = other / "merges.txt"
    link.symlink_to(good)
    bad_utf8 = tmp_path / "bad" / "merges.txt"
    bad_utf8.parent.mkdir()
    bad_utf8.write_bytes(b"a \xff\n")
    bad_json = tmp_path / "bad" / "tokenizer.json"
    bad_json.write_bytes(b'{"a": }')
    wrong_config = tmp_path / "bad" / "config.json"
    config = json.loads(ASSET_BYTES["config.json"])
    config["text_config"]["num_hidden_layers"] = 2
    wrong_config.write_bytes(json.dumps(config).encode())
    cases = [
        (str(stray), ident, size, "HF asset filename is not allowlisted"),
        (str(good), ident, size + 1, "HF asset merges.txt length or file type differs from manifest"),
        (str(link), ident, size, "HF asset merges.txt length or file type differs from manifest"),
        (str(good), ident.upper(), size, "HF asset merges.txt identity differs from manifest"),
        (str(good), "", size, "HF asset merges.txt manifest fields are invalid"),
        (str(bad_utf8), blake3_identity(b"a \xff\n"), 4, "HF asset merges.txt must be valid UTF-8"),
        (str(tmp_path / "absent" / "vocab.json"), ident, size, "inspect HF asset vocab.json failed: NotFound"),
        ("", ident, size, "HF asset path must not be empty"),
    ]
    for path, identity, length, message in cases:
        with pytest.raises(ValueError) as raised:
            native.verify_hf_asset(path, identity, length)
        assert str(raised.value) == message
    with pytest.raises(ValueError, match="^HF asset tokenizer.json is invalid JSON: "):
        native.verify_hf_asset(str(bad_json), blake3_identity(bad_json.read_bytes()), bad_json.stat().st_size)
    with pytest.raises(ValueError, match="^HF asset config.json differs from pinned model: "):
        native.verify_hf_asset(str(wrong_config), blake3_identity(wrong_config.read_bytes()),
                               wrong_config.stat().st_size)
    with pytest.raises(TypeError):
        native.verify_hf_asset(os.fsencode(str(good)), ident, size)
    with pytest.raises(OverflowError):
        native.verify_hf_asset(str(good), ident, -1)
