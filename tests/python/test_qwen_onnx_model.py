"""QwenOnnxModel over bundles that only third-party tools wrote (tests/python/onnx_bundle_fixture.py:
onnx for the graphs and weights.bin, gguf for the TQ2_0 rows, blake3 for the digests, json for
the manifest). Their power-of-two scales make every output exact, so the steps are compared
with numpy bit for bit: a prompt, then decodes with the returned states fed back (the caches
grow and keep their old rows), fixed-geometry graphs with and without past tokens, the DRAV V2
embedding and head, and the MTP drafter. Then the faults of the directory, the manifest, the
session interface and the step arguments, one at a time, as tables of expected texts."""

import inspect
import json
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
pytest.importorskip("gguf")
pytest.importorskip("blake3")

from onnx import TensorProto, helper  # noqa: E402

import onnx_bundle_fixture as fx  # noqa: E402
from package_identity import b3sum_plain as b3sum  # noqa: E402


@pytest.fixture(scope="module")
def Model(native):
    return native.QwenOnnxModel


def publish(directory, **options):
    bundle = fx.build_bundle(directory, **options)
    files = bundle.write()
    fx.write_manifest(bundle, files)
    return bundle, files


def f32(values, shape):
    return np.asarray(values, dtype=np.float32).reshape(shape)


def caches(bundle, rows, rng, layers):
    g = bundle.geometry
    return [tuple((rng.integers(-4, 5, size=(rows, g.n_kv_head, g.head_dim)) / 8).astype(np.float32) for _ in "kv")
            for _ in range(layers)]


def flat_states(pairs):
    return [a.reshape(-1).tolist() for pair in pairs for a in pair]


# -- the class ---------------------------------------------------------------------------------

def test_surface(native, Model):
    assert Model.__doc__.splitlines() == [
        "Authenticated, file-backed ONNX Runtime sessions for one Qwen language-plus-MTP bundle.", "",
        "Loading verifies the manifest and all external-data ranges, creates both real",
        "ORT sessions with Quarvel's custom operator domain, then verifies the bundle a",
        "second time. Only CPU execution is admitted until wheel-specific provider", "qualification lands."]
    assert str(inspect.signature(Model.load)) == "(artifact_dir, *, device='cpu')"
    assert str(inspect.signature(Model.forward_language)) == "(self, /, token_ids, states=None)"
    assert str(inspect.signature(Model.forward_mtp)) == "(self, /, token_ids, target_hidden, states=None)"
    assert str(inspect.signature(Model.operator_counts)) == "(self, /)"
    assert Model.load.__doc__.endswith("Strictly admit a published bundle and create both real ORT sessions.")
    assert Model.forward_language.__doc__ == (
        "Execute authenticated dynamic-cache language graph.\n\n"
        "`states` follows language state outputs. Omit for prompt initialization;\n"
        "pass prior output states for cached decode.")
    assert Model.forward_mtp.__doc__ == (
        "Execute authenticated dynamic-cache bundled MTP drafter graph.\n\n"
        "`target_hidden` is flattened row-major from `[tokens, hidden]`. `states`\n"
        "follows `mtp_inputs[2:]` and may be omitted only for a prompt graph.")
    assert native.QwenOnnxOperatorCounts.__doc__ == "Successful custom-operator calls executed by one loaded ONNX model."
    assert native.QwenOnnxLanguageOutput.__doc__ == "Owned output of one fixed-shape Qwen language graph execution."
    assert native.QwenOnnxMtpOutput.__doc__ == "Owned output of one fixed-shape Qwen MTP graph execution."
    for cls in (Model, native.QwenOnnxOperatorCounts, native.QwenOnnxLanguageOutput, native.QwenOnnxMtpOutput):
        with pytest.raises(TypeError):
            cls()
        assert cls.__repr__ is object.__repr__
    getters = lambda cls: [n for n, v in vars(cls).items() if inspect.isdatadescriptor(v) and not n.startswith("_")]
    assert getters(native.QwenOnnxOperatorCounts) == [
        "ternary_mpgemm", "drav_v2_mpgemm", "drav_v2_embedding", "kv_attention", "qwen_deltanet"]
    assert getters(native.QwenOnnxLanguageOutput) == ["logits_shape", "logits", "state_names", "state_shapes", "states"]
    assert getters(native.QwenOnnxMtpOutput) == ["logits_shape", "logits", "final_hidden_shape", "final_hidden",
                                                 "state_names", "state_shapes", "states"]
    assert getters(Model) == ["artifact_dir", "device", "receipt", "language_inputs", "language_outputs",
                              "mtp_inputs", "mtp_outputs"]


# -- loading and running -------------------------------------------------------------------------

@pytest.mark.parametrize("drav", [False, True])
def test_dynamic_bundle_prompt_then_decodes(Model, tmp_path, drav):
    bundle, files = publish(tmp_path / "b", dynamic=True, drav=drav, seed=3)
    g = bundle.geometry
    model = Model.load(str(tmp_path / "b"))
    assert model.artifact_dir == str((tmp_path / "b").resolve())
    assert model.device == "cpu"
    cache_names = [f"{p}.{i}" for i in range(g.layers) for p in ("past_k", "past_v")]
    assert model.language_inputs == ["tokens", "past_tokens"] + cache_names
    assert model.language_outputs == ["logits"] + [n.replace("past", "present") for n in cache_names]
    assert model.mtp_inputs == ["shifted_tokens", "target_hidden", "past_tokens", "past_k.0", "past_v.0"]
    assert model.mtp_outputs == ["mtp.logits", "mtp.final_hidden", "present_k.0", "present_v.0"]
    names = model.language_inputs
    names.append("x")
    assert model.language_inputs != names  # a new list per access
    counts = model.operator_counts()
    assert [counts.ternary_mpgemm, counts.drav_v2_mpgemm, counts.drav_v2_embedding, counts.kv_attention,
            counts.qwen_deltanet] == [0] * 5

    # The prompt: no states, past_tokens 0, one zero row per cache that the graph never reads.
    prompt = [5, 0, 47]
    out = model.forward_language(prompt)
    logits, presents = bundle.reference_language(np.array(prompt), None)
    assert out.logits_shape == [3, g.vocab]
    np.testing.assert_array_equal(f32(out.logits, out.logits_shape), logits)
    assert out.state_names == model.language_outputs[1:]
    assert out.state_shapes == [[3, g.n_kv_head, g.head_dim]] * (2 * g.layers)
    assert out.logits == out.logits and out.logits is not out.logits
    # Decodes feed the states back: the caches keep their rows and grow by one each.
    history = list(prompt)
    for step, token in enumerate([11, 2]):
        previous = out
        out = model.forward_language([token], previous.states)
        history.append(token)
        past = [(f32(previous.states[2 * i], previous.state_shapes[2 * i]),
                 f32(previous.states[2 * i + 1], previous.state_shapes[2 * i + 1])) for i in range(g.layers)]
        logits, presents = bundle.reference_language(np.array([token]), past)
        np.testing.assert_array_equal(f32(out.logits, out.logits_shape), logits)
        assert out.state_shapes[0] == [len(history), g.n_kv_head, g.head_dim]
        for i, (k, v) in enumerate(presents):
            np.testing.assert_array_equal(f32(out.states[2 * i], out.state_shapes[2 * i]), k)
            np.testing.assert_array_equal(f32(out.states[2 * i + 1], out.state_shapes[2 * i + 1]), v)
            np.testing.assert_array_equal(k[:-1], past[i][0])

    # The drafter over the same embedding and head, prompt then one decode.
    rng = np.random.default_rng(4)
    target = (rng.integers(-8, 9, size=(2, g.hidden)) / 4).astype(np.float32)
    mtp = model.forward_mtp([9, 4], target.reshape(-1).tolist())
    mtp_logits, hidden, (k, v) = bundle.reference_mtp(np.array([9, 4]), target, None)
    assert mtp.logits_shape == [2, g.vocab] and mtp.final_hidden_shape == [2, g.hidden]
    np.testing.assert_array_equal(f32(mtp.logits, mtp.logits_shape), mtp_logits)
    np.testing.assert_array_equal(f32(mtp.final_hidden, mtp.final_hidden_shape), hidden)
    assert mtp.state_names == ["present_k.0", "present_v.0"]
    next_target = target[:1]
    again = model.forward_mtp([1], next_target.reshape(-1).tolist(), states=mtp.states)
    mtp_logits, _, (k2, _) = bundle.reference_mtp(np.array([1]), next_target, (k, v))
    np.testing.assert_array_equal(f32(again.logits, again.logits_shape), mtp_logits)
    np.testing.assert_array_equal(f32(again.states[0], again.state_shapes[0]), k2)

    counts = model.operator_counts()
    head = 0 if drav else 1
    language_runs, mtp_runs = 3, 2
    assert counts.ternary_mpgemm == language_runs * (3 * g.layers + head) + mtp_runs * (4 + head)
    assert counts.drav_v2_mpgemm == (language_runs + mtp_runs if drav else 0)
    assert counts.drav_v2_embedding == (language_runs + mtp_runs if drav else 0)
    assert (counts.kv_attention, counts.qwen_deltanet) == (0, 0)


@pytest.mark.parametrize("past_tokens", [0, 2])
def test_fixed_bundle_runs_its_frozen_shape(Model, tmp_path, past_tokens):
    bundle, files = publish(tmp_path / "b", dynamic=False, tokens=2, past_tokens=past_tokens, seed=7)
    g = bundle.geometry
    model = Model.load(str(tmp_path / "b"))
    cache_names = [f"{p}.{i}" for i in range(g.layers) for p in ("past_k", "past_v")] if past_tokens else []
    assert model.language_inputs == ["tokens"] + cache_names
    assert model.mtp_inputs == ["shifted_tokens", "target_hidden"] + (["past_k.0", "past_v.0"] if past_tokens else [])
    rng = np.random.default_rng(1)
    past = caches(bundle, past_tokens, rng, g.layers) if past_tokens else None
    out = model.forward_language([3, 30], flat_states(past) if past else None)
    logits, presents = bundle.reference_language(np.array([3, 30]), past)
    np.testing.assert_array_equal(f32(out.logits, out.logits_shape), logits)
    assert out.state_shapes == [[past_tokens + 2, g.n_kv_head, g.head_dim]] * (2 * g.layers)
    target = (rng.integers(-8, 9, size=(2, g.hidden)) / 4).astype(np.float32)
    mtp_past = caches(bundle, past_tokens, rng, 1)[0] if past_tokens else None
    mtp = model.forward_mtp([1, 2], target.reshape(-1).tolist(), flat_states([mtp_past]) if past_tokens else None)
    mtp_logits, hidden, _ = bundle.reference_mtp(np.array([1, 2]), target, mtp_past)
    np.testing.assert_array_equal(f32(mtp.logits, mtp.logits_shape), mtp_logits)
    np.testing.assert_array_equal(f32(mtp.final_hidden, mtp.final_hidden_shape), hidden)

    with pytest.raises(ValueError, match=r"^token_ids has length 3, expected 2 for fixed-shape graph$"):
        model.forward_language([1, 2, 3])
    with pytest.raises(ValueError, match=r"^token_ids has length 1, expected 2 for fixed-shape MTP graph$"):
        model.forward_mtp([1], target.reshape(-1).tolist())
    with pytest.raises(RuntimeError, match=r"^MTP target hidden has invalid element count$"):
        model.forward_mtp([1, 2], target.reshape(-1).tolist()[1:], flat_states([mtp_past]) if past_tokens else None)
    if past_tokens:
        with pytest.raises(ValueError, match=r"^states are required when fixed graph has past_tokens > 0$"):
            model.forward_language([1, 2])
        with pytest.raises(ValueError, match=r"^states are required when fixed MTP graph has past_tokens > 0$"):
            model.forward_mtp([1, 2], target.reshape(-1).tolist())
        with pytest.raises(RuntimeError, match=r"^language state count is 3, expected 4$"):
            model.forward_language([1, 2], flat_states(past)[:3])
        with pytest.raises(RuntimeError, match=r"^language state has invalid element count$"):
            model.forward_language([1, 2], [s[:-1] for s in flat_states(past)])


RECEIPT_FIELDS = ["language_blake3", "mtp_blake3", "weights_blake3", "weights_bytes", "language_tokens",
                  "language_past_tokens", "language_layers", "mtp_tokens", "mtp_past_tokens", "sequence_mode",
                  "mtp_layers", "source_model_id", "tokenizer_id", "recipe_id", "package_id", "converted_coverage_id",
                  "deferred_coverage_id", "conversion_mode", "completion_id", "campaign_id", "admission_id",
                  "selection_id"]


def receipt_fields(receipt):
    return {name: getattr(receipt, name) for name in RECEIPT_FIELDS}


@pytest.mark.parametrize("dynamic, past_tokens", [(True, 0), (False, 0), (False, 2)])
def test_the_receipt_is_what_the_first_verification_proved(native, Model, tmp_path, dynamic, past_tokens):
    directory = tmp_path / "b"
    bundle, files = publish(directory, dynamic=dynamic, tokens=1 if dynamic else 2, past_tokens=past_tokens, seed=5)
    manifest = json.loads((directory / "quarvel-onnx-manifest.json").read_text())
    model = Model.load(str(directory))
    receipt = model.receipt
    assert type(receipt) is native.QwenOnnxBundleReceipt
    assert model.receipt is not receipt  # a new object per access, holding the same fields
    assert receipt_fields(model.receipt) == receipt_fields(receipt)
    got = receipt_fields(receipt)
    # The digests are b3sum's of the files in the directory, the length is the file's.
    assert got["language_blake3"] == b3sum(directory / "language.onnx")
    assert got["mtp_blake3"] == b3sum(directory / "mtp.onnx")
    assert got["weights_blake3"] == b3sum(directory / "weights.bin")
    assert got["weights_bytes"] == (directory / "weights.bin").stat().st_size
    assert {k: got[k] for k in manifest["identity"]} == manifest["identity"]
    assert {k: got["conversion_mode" if k == "mode" else k] for k in manifest["conversion"]} == manifest["conversion"]
    assert (got["language_layers"], got["mtp_layers"]) == (bundle.geometry.layers, 1)
    counts = [got[k] for k in ("language_tokens", "language_past_tokens", "mtp_tokens", "mtp_past_tokens")]
    if dynamic:
        assert got["sequence_mode"] == "dynamic-cache-v1"
        assert counts == [0, 0, 0, 0]  # no frozen counts in dynamic-cache mode
    else:
        assert got["sequence_mode"] is None
        assert counts == [2, past_tokens, 2, past_tokens]
        # The same verification as the public function's, field for field.
        digests = {f"{k}_blake3": got[f"{k}_blake3"] for k in ("language", "mtp", "weights")}
        verified = native.verify_qwen35_onnx_bundle(str(directory / "language.onnx"), str(directory / "mtp.onnx"),
                                                    str(directory / "weights.bin"), **digests)
        assert receipt_fields(verified) == got


def test_step_argument_faults(Model, tmp_path):
    bundle, _ = publish(tmp_path / "b", dynamic=True)
    g = bundle.geometry
    model = Model.load(str(tmp_path / "b"))
    prompt = model.forward_language([1, 2])
    target = [0.5] * g.hidden
    width = g.n_kv_head * g.head_dim
    short = prompt.states[:-1]
    uneven = [prompt.states[0]] + [s + [0.0] * width for s in prompt.states[1:]]
    empty = [[]] + prompt.states[1:]
    ragged = [prompt.states[0][:-1]] + prompt.states[1:]
    cases = [
        (model.forward_language, ([],), ValueError, "token_ids must not be empty"),
        (model.forward_mtp, ([], target), ValueError, "token_ids must not be empty"),
        (model.forward_language, ([1], short), RuntimeError, "language state count is 3, expected 4"),
        (model.forward_language, ([1], uneven), RuntimeError, "language K/V states disagree on valid prefix length"),
        (model.forward_language, ([1], empty), RuntimeError, 'state input "past_k.0" cannot infer cache rows'),
        (model.forward_language, ([1], ragged), RuntimeError, 'state input "past_k.0" cannot infer cache rows'),
        (model.forward_mtp, ([1], target[:-1]), RuntimeError, f"MTP target hidden has {g.hidden - 1} values, "
                                                              f"expected {g.hidden}"),
        (model.forward_mtp, ([1], target, [[]]), RuntimeError, "MTP state count is 1, expected 2"),
        # Token ids pass unchanged: one outside the vocabulary is the kernel's to refuse.
        (model.forward_language, ([g.vocab],), RuntimeError, "execute authenticated language ORT graph failed: "),
    ]
    for fn, args, error, text in cases:
        with pytest.raises(error) as raised:
            fn(*args)
        assert str(raised.value).startswith(text), (text, str(raised.value))
        assert text.endswith(": ") or str(raised.value) == text
    with pytest.raises(TypeError):
        model.forward_language(["a"])
    with pytest.raises(TypeError):
        model.forward_mtp([1], target, states=[["a"]])
    with pytest.raises(OverflowError):
        model.forward_language([2 ** 63])
    # The model stays usable after every failure.
    again = model.forward_language([1, 2])
    assert again.logits == prompt.logits
    with pytest.raises(AttributeError):
        model.device = "gpu"
    with pytest.raises(AttributeError):
        prompt.logits = []


def test_runs_of_two_threads(Model, tmp_path):
    bundle, _ = publish(tmp_path / "b", dynamic=True)
    model = Model.load(str(tmp_path / "b"))
    expected = model.forward_language([4, 5]).logits
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(model.forward_language([4, 5]).logits)
                model.forward_mtp([1], [0.25] * bundle.geometry.hidden)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == [expected] * 15


# -- the bytes that run ---------------------------------------------------------------------------
# The sessions run the bytes the load verified, read once: what happens to the files afterwards
# never reaches them. Under file-backed sessions the rewrite below changes the logits, and a
# truncated weights.bin kills the process (SIGBUS) at its next step.

def head_scales(bundle):
    """The head's scale tensor (both graphs read it): its element type and range in weights.bin."""
    drav = bundle.family == fx.DRAV_FAMILY
    name = "lm_head.drav_scales" if drav else "lm_head.scales"
    (offset, length), = [(o, n) for t, o, n in fx.external_ranges(bundle.language) if t == name]
    return (np.float16 if drav else np.float32), offset, length


def every_step(model, hidden):
    """The output bytes of a prompt and a decode of the language graph and a prompt of the MTP graph."""
    prompt = model.forward_language([5, 0, 47])
    decode = model.forward_language([11], prompt.states)
    mtp = model.forward_mtp([9, 4], [0.25] * (2 * hidden))
    return [np.asarray(v, np.float32).tobytes() for v in (prompt.logits, decode.logits, mtp.logits, mtp.final_hidden)]


@pytest.mark.parametrize("drav", [False, True])
def test_a_scale_rewritten_in_place_after_load_changes_no_output(Model, tmp_path, drav):
    bundle, files = publish(tmp_path / "b", dynamic=True, drav=drav, seed=9)
    model = Model.load(str(tmp_path / "b"))
    before = every_step(model, bundle.geometry.hidden)
    dtype, offset, length = head_scales(bundle)
    with open(files.weights, "r+b") as f:
        f.seek(offset)
        scales = np.frombuffer(f.read(length), dtype)
        f.seek(offset)
        f.write((scales * 4).astype(dtype).tobytes())  # same inode, same length, new digest
    assert b3sum(files.weights) != files.digests["weights"]
    assert every_step(model, bundle.geometry.hidden) == before
    logits, _ = bundle.reference_language(np.array([5, 0, 47]), None)
    assert before[0] == logits.astype(np.float32).tobytes()  # the verified scales, not the new ones
    # A new load reads the file as it is now and refuses it.
    with pytest.raises(RuntimeError, match="bundle weights BLAKE3 differs from admitted package manifest$"):
        Model.load(str(tmp_path / "b"))


def test_constants_the_runtime_folds_come_from_the_verified_bytes(Model, tmp_path, monkeypatch):
    """ONNX Runtime folds an ONNX operator over initializers while it builds the session (the
    exported norms add 1 to each weight so). It folds the verified bytes, and never reads a
    weights.bin of its own, not even one in the working directory."""
    bundle = fx.build_bundle(tmp_path / "b", dynamic=True, seed=4)
    scale = "mtp.pre_fc_norm_embedding.weight"
    nodes = list(bundle.mtp.graph.node)
    at = next(i for i, n in enumerate(nodes) if n.name == "mtp.pre_fc_norm_embedding")
    nodes[at].input[1] = "mtp.folded_scale"
    nodes.insert(at, helper.make_node("Add", [scale, "mtp.pre_fc_norm_hidden.weight"], ["mtp.folded_scale"],
                                      name="mtp.fold"))
    del bundle.mtp.graph.node[:]
    bundle.mtp.graph.node.extend(nodes)
    fx.write_manifest(bundle, bundle.write())
    # A decoy in the working directory: the same file with the two vectors scaled.
    decoy = tmp_path / "cwd"
    decoy.mkdir()
    weights = bytearray((tmp_path / "b" / "weights.bin").read_bytes())
    for name, offset, length in fx.external_ranges(bundle.mtp):
        if name in (scale, "mtp.pre_fc_norm_hidden.weight"):
            weights[offset:offset + length] = (np.frombuffer(weights[offset:offset + length], np.float32) * 4).tobytes()
    (decoy / "weights.bin").write_bytes(weights)
    monkeypatch.chdir(decoy)

    model = Model.load(str(tmp_path / "b"))
    target = np.full((1, bundle.geometry.hidden), 0.5, np.float32)
    out = model.forward_mtp([3], target.reshape(-1).tolist())
    vectors = bundle.vectors["mtp"]
    vectors[scale] = vectors[scale] + vectors["mtp.pre_fc_norm_hidden.weight"]
    logits, hidden, _ = bundle.reference_mtp(np.array([3]), target)
    np.testing.assert_array_equal(f32(out.logits, out.logits_shape), logits)
    np.testing.assert_array_equal(f32(out.final_hidden, out.final_hidden_shape), hidden)


AFTER_LOAD = r"""
import os, shutil, sys
import numpy as np
from quarvel import _quarvel as native
sys.path.insert(0, sys.argv[4])
from test_qwen_onnx_model import every_step
directory, change, hidden = sys.argv[1], sys.argv[2], int(sys.argv[3])
model = native.QwenOnnxModel.load(directory)
before = every_step(model, hidden)
if change == "truncate":
    for name in os.listdir(directory):
        os.truncate(os.path.join(directory, name), 0)
else:
    shutil.rmtree(directory)
print(every_step(model, hidden) == before)
"""


@pytest.mark.parametrize("change", ["truncate", "delete"])
def test_files_truncated_or_deleted_after_load_change_no_output(tmp_path, change):
    """In a child process, so that a step that faults on a vanished mapping fails this test
    rather than killing the run."""
    bundle, _ = publish(tmp_path / "b", dynamic=True, drav=True, seed=2)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", AFTER_LOAD, str(tmp_path / "b"), change, str(bundle.geometry.hidden),
                           here], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr
    assert change == "delete" or all(p.stat().st_size == 0 for p in (tmp_path / "b").iterdir())


# -- load faults ---------------------------------------------------------------------------------

def test_load_argument_faults(Model, tmp_path):
    with pytest.raises(ValueError, match=r"^artifact_dir must not be empty$"):
        Model.load("", device="gpu")
    with pytest.raises(ValueError) as raised:
        Model.load(str(tmp_path), device="CPU")
    assert str(raised.value) == "unsupported ONNX device \"CPU\"; this wheel admits only 'cpu'"
    with pytest.raises(ValueError) as raised:
        Model.load(str(tmp_path), device='c"\n')
    assert str(raised.value) == "unsupported ONNX device \"c\\\"\\n\"; this wheel admits only 'cpu'"
    with pytest.raises(TypeError):
        Model.load(str(tmp_path), "cpu")
    with pytest.raises(TypeError):
        Model.load(tmp_path)
    with pytest.raises(TypeError):
        Model.load(str(tmp_path), device=None)


def test_directory_faults(Model, tmp_path):
    publish(tmp_path / "b", dynamic=True)
    os.symlink(tmp_path / "b", tmp_path / "link")
    os.mkdir(tmp_path / "parent")
    os.symlink(tmp_path, tmp_path / "parent" / "up")
    (tmp_path / "file").write_text("x")
    cases = [
        (tmp_path / "absent", "inspect ONNX artifact directory failed: NotFound"),
        (tmp_path / "link", "ONNX artifact must be an ordinary non-symlink directory"),
        (tmp_path / "file", "ONNX artifact must be an ordinary non-symlink directory"),
        (f"{tmp_path}/b\0x", "inspect ONNX artifact directory failed: InvalidInput"),
        (tmp_path / "parent", "inspect ONNX manifest failed: NotFound"),
    ]
    for path, text in cases:
        with pytest.raises(RuntimeError) as raised:
            Model.load(str(path))
        assert str(raised.value).startswith(text), (path, str(raised.value))
    # A parent that is a symbolic link is resolved, and the resolved path is reported.
    model = Model.load(str(tmp_path / "parent" / "up" / "b"))
    assert model.artifact_dir == str((tmp_path / "b").resolve())


def edit_manifest(change):
    def edit(bundle, files):
        obj = fx.manifest_object(bundle, files)
        change(obj)
        fx.write_manifest(bundle, files, obj)
    return edit


def reorder_outputs(order):
    def edit(bundle):
        outputs = list(bundle.language.graph.output)
        del bundle.language.graph.output[:]
        bundle.language.graph.output.extend(outputs[i] for i in order)
    return edit


def rename_output(old, new):
    def edit(bundle):
        for v in bundle.language.graph.output:
            if v.name == old:
                v.name = new
        for node in bundle.language.graph.node:
            node.output[:] = [new if o == old else o for o in node.output]
    return edit


def three_layers(bundle):
    fx.set_metadata(bundle.language, "quarvel.layers", "3")
    fx.set_metadata(bundle.language, "quarvel.layer_schedule", "full_attention,full_attention,full_attention")


MISMATCH = "ONNX manifest does not match authenticated graph metadata"
INTERFACE = "ORT session interface differs from authenticated Qwen schema"

# (name, fixture options, edit of the models before writing, edit of the manifest, expected text)
LOAD_FAULTS = [
    ("weights.bytes below the file", {}, None,
     edit_manifest(lambda m: m["weights"].update(bytes=m["weights"]["bytes"] - 1)),
     "external weights must be non-empty and no larger than "),
    ("a language digest of another file", {}, None,
     edit_manifest(lambda m: m["language"].update(blake3="0" * 64)),
     "Quarvel ONNX external data mismatch: language model BLAKE3 differs from admitted package manifest"),
    ("an upper-case digest", {}, None, edit_manifest(lambda m: m["mtp"].update(blake3="A" * 64)),
     "mtp.blake3 must be 64 lowercase hexadecimal characters"),
    ("another recipe in the manifest", {}, None,
     edit_manifest(lambda m: m["identity"].update(recipe_id="quarvel.d2kf-additive-ptq@1/near-lossless-v1")), MISMATCH),
    ("another campaign in the manifest", {}, None,
     edit_manifest(lambda m: m["conversion"].update(campaign_id="qdc1_" + "9" * 64)), MISMATCH),
    ("graphs without ancestry", {"ancestry": False}, None, None, MISMATCH),
    ("a fixed bundle under a dynamic manifest", {"dynamic": False}, None,
     edit_manifest(lambda m: m.update(schema="quarvel-qwen35-onnx-bundle-v2", sequence_mode="dynamic-cache-v1")),
     'invalid Quarvel ONNX model: metadata quarvel.schema_version must be "3", got "2"'),
    ("a dynamic manifest without its sequence mode", {}, None, edit_manifest(lambda m: m.pop("sequence_mode")),
     "schema-v2 ONNX manifest requires sequence_mode dynamic-cache-v1"),
    # The session interface against the verified geometry.
    ("state outputs swapped against their inputs", {}, reorder_outputs([0, 3, 4, 1, 2]), None, INTERFACE),
    ("a present_k output with a name for an index", {}, rename_output("present_k.1", "present_k.x"), None,
     "ORT state output present_k.x has invalid layer index"),
    ("a present_v output of another layer", {}, rename_output("present_v.1", "present_v.7"), None,
     "ORT state outputs present_k.* and present_v.* are not paired"),
    ("more layers than state outputs", {}, three_layers, None,
     "ORT language state outputs do not cover each layer exactly once"),
]


@pytest.mark.parametrize("name, options, edit, manifest, text", LOAD_FAULTS, ids=[c[0] for c in LOAD_FAULTS])
def test_load_faults(Model, tmp_path, name, options, edit, manifest, text):
    bundle = fx.build_bundle(tmp_path, **{"dynamic": True, **options})
    if edit is not None:
        edit(bundle)
    files = bundle.write()
    if manifest is None:
        fx.write_manifest(bundle, files)  # the manifest always names the fixture's ancestry
    else:
        manifest(bundle, files)
    with pytest.raises(RuntimeError) as raised:
        Model.load(str(tmp_path))
    assert str(raised.value).startswith(text), str(raised.value)
    if not text.endswith(" "):
        assert str(raised.value) == text


def test_a_reordered_interface_with_matching_inputs_loads(Model, tmp_path):
    """Layer order may differ from index order as long as each output stands where its input does."""
    bundle = fx.build_bundle(tmp_path, dynamic=True)
    reorder_outputs([0, 3, 4, 1, 2])(bundle)
    inputs = list(bundle.language.graph.input)
    del bundle.language.graph.input[:]
    bundle.language.graph.input.extend(inputs[i] for i in (0, 1, 4, 5, 2, 3))
    files = bundle.write()
    fx.write_manifest(bundle, files)
    model = Model.load(str(tmp_path))
    assert model.language_inputs[2:] == ["past_k.1", "past_v.1", "past_k.0", "past_v.0"]
    out = model.forward_language([3])
    again = model.forward_language([4], out.states)
    past = [(f32(out.states[2], out.state_shapes[2]), f32(out.states[3], out.state_shapes[3])),
            (f32(out.states[0], out.state_shapes[0]), f32(out.states[1], out.state_shapes[1]))]
    logits, _ = bundle.reference_language(np.array([4]), past)
    np.testing.assert_array_equal(f32(again.logits, again.logits_shape), logits)


def test_a_manifest_written_as_the_publisher_writes_it(Model, tmp_path):
    bundle, files = publish(tmp_path / "b", dynamic=True)
    text = (tmp_path / "b" / "quarvel-onnx-manifest.json").read_text()
    assert json.loads(text) == fx.manifest_object(bundle, files)
    # The loaded directory stays as it was: nothing is written into it.
    before = sorted(os.listdir(tmp_path / "b"))
    Model.load(str(tmp_path / "b"))
    assert sorted(os.listdir(tmp_path / "b")) == before
    shutil.rmtree(tmp_path / "b")


@pytest.mark.parametrize("allocation", [False, True])
def test_a_fault_under_a_session_lock_poisons_that_session(testing_module, tmp_path, allocation):
    bundle, _ = publish(tmp_path / "b", dynamic=True)
    model = testing_module.QwenOnnxModel.load(str(tmp_path / "b"))
    prompt = model.forward_language([1, 2])
    testing_module.fail_next_locked_work(allocation)
    with pytest.raises(MemoryError if allocation else RuntimeError) as raised:
        model.forward_language([3], prompt.states)
    if not allocation:
        assert "injected fault" in str(raised.value)
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            model.forward_language([3], prompt.states)
        assert str(raised.value) == "language ORT session lock was poisoned"
    # The other session has its own lock; the getters and the counters take none.
    mtp = model.forward_mtp([1], [0.5] * bundle.geometry.hidden)
    assert mtp.logits_shape == [1, bundle.geometry.vocab]
    assert model.language_inputs[:2] == ["tokens", "past_tokens"]
    assert model.operator_counts().ternary_mpgemm > 0
    # Argument checks still come first.
    with pytest.raises(ValueError):
        model.forward_language([])
    testing_module.fail_next_locked_work(False)
    with pytest.raises(RuntimeError):
        model.forward_mtp([1], [0.5] * bundle.geometry.hidden)
    with pytest.raises(RuntimeError) as raised:
        model.forward_mtp([1], [0.5] * bundle.geometry.hidden)
    assert str(raised.value) == "MTP ORT session lock was poisoned"
