"""QwenModel, QwenLoadReceipt and QwenReferenceLanguageOutput.

The shipped classes always enforce the pinned Qwen3.6-27B geometry, so a success path of
their `load` needs the full-size bundle (the opt-in slow test). Everything else runs here:
the argument, device, profile and pin refusals of the shipped module, and, through the
test-only module `_quarvel_testing` (its own copy of the same classes, loading against a
pin given as a value), every run path over a tiny bundle written by Python safetensors,
the independent byte-table package model and b3sum; and its numbers against transformers'
Qwen3.5 over the weights those files stand for.
"""

import inspect
import math
import os
import threading

import numpy as np
import pytest
import torch
from safetensors.torch import load_file

import drav_v2_reference as ref
from float_bounds import assert_close
from qwen35_tiny import hf_model, tiny_config_json
from test_bundle_admission import b3sum, write_bundle
from test_bundle_admission import schema  # noqa: F401  (fixture)

CLASSES = ["QwenModel", "QwenLoadReceipt", "QwenReferenceLanguageOutput"]
RECEIPT_GETTERS = [
    "manifest_package_id", "profile", "source_revision", "declared_completion_id", "declared_campaign_id",
    "declared_admission_id", "declared_selection_id", "declared_source_model_id",
    "declared_source_identity_status", "declared_official_payload_authenticated", "config_package_id",
    "package_id", "preserved_package_id", "codec", "matrix_tensors", "preserved_tensors", "serialized_bytes",
    "preserved_serialized_bytes", "manifest_bytes", "hf_asset_bytes", "loaded_bundle_bytes",
    "device_resident_drav", "drav_resident_bytes", "preserved_fp32_bytes", "resident_bytes",
]
ASSETS = ["chat_template.jinja", "config.json", "configuration.json", "generation_config.json", "merges.txt",
          "tokenizer.json", "tokenizer_config.json", "vocab.json"]
H, V, MAX_POSITIONS = 32, 96, 128


@pytest.fixture(params=["native", "testing"])
def classes(request, native):
    return native if request.param == "native" else request.getfixturevalue("testing_module")


def test_the_classes_are_registered_in_order_and_declare_the_package(native):
    names = [n for n in vars(native) if n in CLASSES]
    assert names == CLASSES
    assert list(vars(native)).index("QwenModel") < list(vars(native)).index("source_identity")
    for name in CLASSES:
        cls = getattr(native, name)
        assert cls.__module__ == "quarvel"
        assert cls.__qualname__ == name


def test_no_class_can_be_made_from_python(classes):
    for name in CLASSES:
        cls = getattr(classes, name)
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls.__new__(cls)


def test_documentation_and_signatures(native):
    m = native.QwenModel
    assert m.__doc__ == ("A content-bound packed Qwen3.6 language runtime.\n\n"
                         "The MTP graph is loaded and ternarized with the language model, but draft\n"
                         "execution remains gated on the separately pinned serving-oracle promotion.")
    assert native.QwenLoadReceipt.__doc__ == (
        "Immutable identities, coverage, and physical ledgers for a packed Qwen load.")
    assert native.QwenReferenceLanguageOutput.__doc__ == (
        "One native packed-language oracle transaction.\n\n"
        "Exposes only published numeric outputs. Cache internals and runner identity\n"
        "remain opaque, so callers can compare ONNX prompt/decode semantics without\n"
        "manufacturing native cache state or bypassing MTP promotion.")
    assert str(inspect.signature(m.load)) == "(bundle_dir, profile='compact-v1', device='cpu')"
    assert str(inspect.signature(m.generate)) == "(self, /, token_ids, max_new_tokens, eos=151645)"
    assert str(inspect.signature(m.reference_language)) == "(self, /, transactions, max_context)"
    assert m.load.__doc__ == "Load one exact profile from a schema-v3 Quarvel bundle."
    assert m.generate.__doc__ == (
        "Greedily generate token IDs from a fresh prompt and cache.\n\n"
        "Every call is independent and allocates a cache sized to the requested\n"
        "prompt plus continuation, rather than reserving the checkpoint maximum.")
    assert m.reference_language.__doc__.startswith(
        "Run one native packed-language prefill followed by cached decode steps.\n\n"
        "Each invocation owns a fresh authenticated cache.")
    assert m.reference_language.__doc__.endswith("MTP stays unavailable until its production oracle promotes\n"
                                                 "the loaded graph.")
    assert {k: getattr(m, k).__doc__ for k in ["profile", "device", "mtp_verified", "resident_bytes", "receipt"]} == {
        "profile": "Selected governed profile filename.",
        "device": "Active execution device.",
        "mtp_verified": "Whether the loaded draft graph has passed the production oracle gate.",
        "resident_bytes": "Tracked steady bytes for packed matrices and widened preserved tensors.",
        "receipt": "Immutable identities and exact physical ledgers for this load.",
    }
    r = native.QwenLoadReceipt
    assert [n for n in vars(r) if not n.startswith("__")] == RECEIPT_GETTERS
    untrusted = "Untrusted declaration until external admission authorizes the manifest ID."
    docs = {n: getattr(r, n).__doc__ for n in RECEIPT_GETTERS}
    assert docs.pop("declared_completion_id") == untrusted
    assert docs.pop("declared_campaign_id") == untrusted
    assert docs.pop("declared_admission_id") == untrusted
    assert docs.pop("declared_selection_id") == untrusted
    assert docs.pop("declared_source_model_id") == (
        "Untrusted source-model declaration copied from the content-bound manifest.")
    assert docs.pop("declared_source_identity_status") == (
        "Untrusted source status copied from the content-bound manifest.")
    assert docs.pop("declared_official_payload_authenticated") == (
        "Untrusted manifest boolean; it does not authenticate this load.")
    assert set(docs.values()) == {None}
    out = native.QwenReferenceLanguageOutput
    assert [n for n in vars(out) if not n.startswith("__")] == [
        "position_start", "token_ids", "hidden_size", "final_hidden_states", "last_logits"]


def test_a_device_other_than_cpu_is_refused_without_touching_the_directory(native, tmp_path):
    missing = tmp_path / "missing"
    for device, shown in [("cuda", '"cuda"'), ("CPU", '"CPU"'), ("", '""'), ('c"pu', '"c\\"pu"')]:
        with pytest.raises(ValueError) as e:
            native.QwenModel.load(str(missing), "compact-v1", device)
        assert str(e.value) == f"Qwen DRAV V2 device must be 'cpu' (this wheel was built without CUDA), got {shown}"
    with pytest.raises(ValueError):
        native.QwenModel.load(str(missing), device="cuda", profile="unknown")
    assert not missing.exists()


def test_load_refusals(native, tmp_path):
    with pytest.raises(RuntimeError) as e:
        native.QwenModel.load(str(tmp_path), "compact")
    assert str(e.value) == "invalid model artifact: profile must be `compact-v1` or `near-lossless-v1`"
    with pytest.raises(RuntimeError) as e:
        native.QwenModel.load(str(tmp_path))
    assert str(e.value) == (f"invalid model artifact: inspect bundle file {tmp_path}/quarvel.json: "
                            "No such file or directory (os error 2)")
    # A NUL byte is refused before any system call, in the open step's own words.
    with pytest.raises(RuntimeError) as e:
        native.QwenModel.load("a\0b")
    assert str(e.value) == ("invalid model artifact: open bundle file a\0b/quarvel.json: "
                            "file name contained an unexpected NUL byte")
    for args in [(1,), (str(tmp_path), 2), (str(tmp_path), "compact-v1", None), (b"dir",)]:
        with pytest.raises(TypeError):
            native.QwenModel.load(*args)
    with pytest.raises(TypeError):
        native.QwenModel.load()


def test_the_shipped_pin_refuses_a_small_bundle(native, schema, tmp_path):  # noqa: F811
    write_bundle(tmp_path, native, schema)
    with pytest.raises(RuntimeError) as e:
        native.QwenModel.load(str(tmp_path))
    assert str(e.value).startswith("missing or mistyped HF config key: ")


# ---- runs over a tiny bundle through the test-only module ----


@pytest.fixture(scope="module")
def bundle(native, schema, tmp_path_factory):  # noqa: F811
    directory = tmp_path_factory.mktemp("tiny-bundle")
    manifest = write_bundle(directory, native, schema,
                            edit=lambda p: p.update(manifest=lambda m: m.update(official_payload_authenticated=True)))
    return directory, manifest, schema


@pytest.fixture(scope="module")
def model(testing_module, bundle):
    directory, _, _ = bundle
    return testing_module.load_with_pin(str(directory), "compact-v1", str(directory / "pin.json"))


def test_receipt_matches_the_files_and_the_schema(testing_module, bundle, model):
    directory, manifest, tiny_schema = bundle
    preserved = {k: s for k, s in tiny_schema.items() if len(s) != 2}
    size = lambda name: os.stat(directory / name).st_size  # noqa: E731
    for profile, file in [("compact-v1", "compact.qdrav2"), ("near-lossless-v1", "near-lossless.qdrav2")]:
        m = model if profile == "compact-v1" else testing_module.load_with_pin(str(directory), profile,
                                                                              str(directory / "pin.json"))
        r = m.receipt
        assert r is not m.receipt
        fp32 = 4 * sum(math.prod(s) for s in preserved.values())
        expected = {
            "manifest_package_id": b3sum(directory / "quarvel.json"), "profile": profile,
            "source_revision": manifest["source_revision"], "declared_completion_id": "c",
            "declared_campaign_id": "m", "declared_admission_id": "a", "declared_selection_id": "s",
            "declared_source_model_id": "Qwen/Qwen3.6-27B", "declared_source_identity_status": "verified",
            "declared_official_payload_authenticated": True, "config_package_id": b3sum(directory / "config.json"),
            "package_id": b3sum(directory / file), "preserved_package_id": b3sum(directory / "preserved.safetensors"),
            "codec": "d2", "matrix_tensors": len(tiny_schema) - len(preserved), "preserved_tensors": len(preserved),
            "serialized_bytes": size(file), "preserved_serialized_bytes": size("preserved.safetensors"),
            "manifest_bytes": size("quarvel.json"), "hf_asset_bytes": sum(size(a) for a in ASSETS),
            "loaded_bundle_bytes": size("quarvel.json") + sum(size(a) for a in ASSETS) + size(file)
            + size("preserved.safetensors"),
            "device_resident_drav": False, "drav_resident_bytes": manifest["profiles"][profile]["resident_bytes"],
            "preserved_fp32_bytes": fp32,
            "resident_bytes": manifest["profiles"][profile]["resident_bytes"] + fp32,
        }
        assert {k: getattr(r, k) for k in RECEIPT_GETTERS} == expected
        assert m.resident_bytes == expected["resident_bytes"]
        assert (m.profile, m.device, m.mtp_verified) == (profile, "cpu", False)
        assert repr(m) == f"QwenModel(profile='{profile}', device='cpu', vocab_size={V}, mtp_verified=False)"
        assert repr(r) == (f"QwenLoadReceipt(profile='{profile}', codec='d2', "
                           f"matrix_tensors={expected['matrix_tensors']}, "
                           f"preserved_tensors={expected['preserved_tensors']}, "
                           f"resident_bytes={expected['resident_bytes']})")
        with pytest.raises(AttributeError):
            r.codec = "b3"


def test_reference_language_positions_shapes_and_repeatability(model):
    outs = model.reference_language([[1, 2, 3], [4], [5]], 5)
    assert [o.position_start for o in outs] == [0, 3, 4]
    assert [o.token_ids for o in outs] == [[1, 2, 3], [4], [5]]
    assert [o.hidden_size for o in outs] == [H, H, H]
    assert len(outs[0].final_hidden_states) == 3 * H
    assert [len(o.final_hidden_states) for o in outs[1:]] == [H, H]
    assert all(len(o.last_logits) == V for o in outs)
    assert outs[0].last_logits is not outs[0].last_logits
    assert all(isinstance(v, float) and math.isfinite(v) for v in outs[0].last_logits)
    again = model.reference_language([[1, 2, 3], [4], [5]], 5)
    for a, b in zip(outs, again):
        assert (a.position_start, a.token_ids, a.final_hidden_states, a.last_logits) == (
            b.position_start, b.token_ids, b.final_hidden_states, b.last_logits)
    assert repr(outs[0]).startswith("<quarvel.QwenReferenceLanguageOutput object at ")


@pytest.mark.parametrize("transactions, max_context, message", [
    ([], 8, "reference transactions must not be empty"),
    ([[1], [2, 3]], 8, "cached reference transactions must contain exactly one token"),
    ([[1, 2], []], 8, "reference transaction 1 must not be empty"),
    ([[]], 8, "reference transaction 0 must not be empty"),
    ([[1, 2, 3]], 2, "max_context 2 is smaller than transaction length 3"),
    ([[1, -1]], 8, "token id -1 is outside unsigned 32-bit range"),
    ([[2 ** 32]], 8, "token id 4294967296 is outside unsigned 32-bit range"),
    # The order of the checks: the empty transaction is found before the range of an id.
    ([[-1], []], 8, "token id -1 is outside unsigned 32-bit range"),
    ([[1], [], [-1]], 0, "reference transaction 1 must not be empty"),
    ([[1]], MAX_POSITIONS + 1, f"shape mismatch: expected {MAX_POSITIONS}, got {MAX_POSITIONS + 1}"),
])
def test_reference_language_refusals(model, transactions, max_context, message):
    with pytest.raises(ValueError) as e:
        model.reference_language(transactions, max_context)
    assert str(e.value) == message


def test_reference_language_run_failures(model):
    with pytest.raises(RuntimeError) as e:
        model.reference_language([[1, V]], 4)
    assert str(e.value) == f"missing tensor: token_embd row {V}"
    with pytest.raises(TypeError):
        model.reference_language([[1.5]], 4)
    with pytest.raises(OverflowError):
        model.reference_language([[1]], -1)
    # A failed call leaves the model as it was.
    assert model.reference_language([[7]], 1)[0].position_start == 0


def greedy(logits):
    return int(np.argmax(np.asarray(logits, dtype=np.float32)))  # the first of equal maxima


def test_generate_follows_the_greedy_chain_of_the_reference_path(model):
    prompt = [3, 1, 4]
    outs = model.reference_language([prompt], len(prompt) + 3)
    chain = []
    logits = outs[0].last_logits
    for step in range(3):
        chain.append(greedy(logits))
        if step < 2:
            logits = model.reference_language([prompt] + [[t] for t in chain], len(prompt) + 3)[-1].last_logits
    assert model.generate(prompt, 3, eos=2 ** 32 - 1) == chain
    assert model.generate(prompt, 1) == chain[:1]
    # The eos id ends the continuation and is part of it.
    assert model.generate(prompt, 3, chain[0]) == [chain[0]]
    assert model.generate(prompt, 3, eos=chain[1]) == chain[:2]


def test_generate_refusals(model):
    assert model.generate([1], 0) == []
    assert model.generate([np.int64(1)], np.uint8(0), np.int32(2)) == []
    with pytest.raises(ValueError) as e:
        model.generate([1, V], 0)
    assert str(e.value) == f"token id {V} is outside vocabulary size {V}"
    for ids, message in [([], "token_ids must not be empty"), ([1, -1], "token id -1 out of range for u32"),
                         ([2 ** 32], "token id 4294967296 out of range for u32")]:
        with pytest.raises(ValueError) as e:
            model.generate(ids, 1)
        assert str(e.value) == message
    # The cache holds exactly prompt plus continuation, up to the checkpoint maximum.
    assert len(model.generate([1] * (MAX_POSITIONS - 2), 2, eos=2 ** 32 - 1)) == 2
    with pytest.raises(ValueError) as e:
        model.generate([1] * (MAX_POSITIONS - 1), 2)
    assert str(e.value) == (f"invalid Qwen generation length: shape mismatch: expected {MAX_POSITIONS}, "
                            f"got {MAX_POSITIONS + 1}")
    with pytest.raises(ValueError) as e:
        model.generate([1], 2 ** 64 - 1)
    assert str(e.value) == "prompt plus continuation length overflows usize"
    with pytest.raises(OverflowError):
        model.generate([1], 1, 2 ** 32)
    with pytest.raises(OverflowError):
        model.generate([1], -1)
    with pytest.raises(TypeError):
        model.generate("ab", 1)


@pytest.mark.parametrize("allocation", [False, True])
def test_a_fault_under_the_mutex_poisons_the_model(testing_module, bundle, model, allocation):
    directory, _, _ = bundle
    m = testing_module.load_with_pin(str(directory), "compact-v1", str(directory / "pin.json"))
    receipt = m.receipt
    testing_module.fail_next_locked_work(allocation)
    with pytest.raises(MemoryError if allocation else RuntimeError) as e:
        m.generate([1], 1)
    if not allocation:
        assert "injected fault" in str(e.value)
    # Another model is not affected.
    assert model.generate([1], 1) == model.generate([1], 1)
    for run in [lambda: m.generate([1], 1), lambda: m.reference_language([[1]], 1), lambda: m.resident_bytes,
                lambda: m.receipt]:
        with pytest.raises(RuntimeError) as e:
            run()
        assert str(e.value) == "Qwen model mutex is poisoned"
    assert repr(m) == "QwenModel(<poisoned>)"
    assert (m.profile, m.device, m.mtp_verified) == ("compact-v1", "cpu", False)
    # Snapshots taken before stay valid, and argument checks still come first.
    assert receipt.profile == "compact-v1"
    with pytest.raises(ValueError):
        m.generate([], 1)


def test_threads_share_one_model_through_its_mutex(model):
    expected = model.generate([5, 6], 3)
    logits = model.reference_language([[5, 6]], 2)[0].last_logits
    results, errors = [], []

    def run():
        try:
            for _ in range(3):
                results.append((model.generate([5, 6], 3), model.reference_language([[5, 6]], 2)[0].last_logits,
                                repr(model), model.resident_bytes))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 12
    assert all(r[0] == expected and r[1] == logits and r[2] == repr(model) for r in results)


def dense_matrix(tensor):
    """The f32 weights a package tensor stands for: per tile, the sum of its planes' trits
    times their f16 group scales."""
    values = []
    for planes in tensor.tiles:
        n = len(planes[0][0])
        tile = np.zeros(n, dtype=np.float32)
        for trits, scales in planes:
            group = np.repeat(np.asarray(scales, dtype=np.uint16).view(np.float16).astype(np.float32),
                              tensor.group)[:n]
            tile += np.asarray(trits, dtype=np.float32) * group
        values.append(tile)
    return np.concatenate(values).reshape(tensor.shape)


@pytest.mark.parametrize("profile, file", [("compact-v1", "compact.qdrav2"),
                                           ("near-lossless-v1", "near-lossless.qdrav2")])
def test_a_loaded_bundle_runs_as_transformers_runs_its_weights(native, testing_module, schema, tmp_path,  # noqa: F811
                                                                profile, file):
    """The bundle's files as transformers' Qwen3.5 sees them: every matrix the dense sum of
    its package planes, every preserved tensor its BF16 values."""
    rng = np.random.default_rng(11)

    def preserved_values(parts):
        for name, t in parts["preserved"].items():
            lo, hi = (-1.0, 1.0) if name.endswith("A_log") else (0.7, 1.3) if name.endswith(
                "linear_attn.norm.weight") else (-0.3, 0.3)
            parts["preserved"][name] = torch.from_numpy(
                rng.uniform(lo, hi, size=tuple(t.shape)).astype(np.float32)).to(torch.bfloat16)

    write_bundle(tmp_path, native, schema, edit=preserved_values)
    model = hf_model(tiny_config_json(2, 2))
    state = model.state_dict()
    _, tensors = ref.read_package((tmp_path / file).read_bytes())
    weights = {t.name.decode(): dense_matrix(t) for t in tensors}
    for name, value in load_file(str(tmp_path / "preserved.safetensors")).items():
        weights[name] = value.float().numpy()

    with torch.no_grad():
        for name, tensor in state.items():
            if name.startswith("model.visual."):
                continue
            tensor.copy_(torch.from_numpy(np.ascontiguousarray(weights[name])))

    ours = testing_module.load_with_pin(str(tmp_path), profile, str(tmp_path / "pin.json"))
    prompt, decode = [3, 17, 90, 41, 5], [12, 7]
    got = ours.reference_language([prompt] + [[t] for t in decode], len(prompt) + len(decode))

    # The reference in float64 (but for the few steps transformers keeps in float32): the bound
    # then covers our float32 rounding, not torch's summation order on this machine.
    model = model.double()
    lm = model.model.language_model
    with torch.no_grad():
        out = lm(input_ids=torch.tensor([prompt]), use_cache=True)
        steps = [out.last_hidden_state[0]]
        cache = out.past_key_values
        for t in decode:
            out = lm(input_ids=torch.tensor([[t]]), cache=cache, use_cache=True)
            cache = out.past_key_values
            steps.append(out.last_hidden_state[0])
        theirs = [(h.numpy(), model.lm_head(h[-1:]).numpy()[0]) for h in steps]
    for step, (hidden, logits) in zip(got, theirs):
        assert_close(np.asarray(step.final_hidden_states, dtype=np.float32).reshape(hidden.shape), hidden, 128)
        assert_close(np.asarray(step.last_logits, dtype=np.float32), logits, 128)
