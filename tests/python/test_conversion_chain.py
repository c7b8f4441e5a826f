"""The whole conversion as a user runs it: the demo's miniature conversion, which is the
conversion script (examples/convert_qwen36.py) over a miniature random Qwen 3.5 checkpoint, a
generated corpus in the three datasets' layouts and the token pack the pack writer cuts from
it. Admission, the layer-by-layer capture, masters, packages and publication, the verifiers,
both profiles in the host runtime, the ONNX export and ONNX Runtime all run through the
script's own functions.

The conversion functions enforce the built-in pin (the 27B geometry), so the test module's
copies of them run here, compiled from the same sources and bound to the miniature
checkpoint's pin by `set_pin`: only the binding of the pin differs from the shipped module.

Beyond the runtimes agreeing with transformers over the package's own planes, the conversion
itself is checked: the planes against the BF16 source under the captured curvature, the
logits against the BF16 model, the layer-wise capture against a whole-model forward, and one
record against a numpy Gram of the same activations. Under the Fisher kinds the layer-wise
backward sweep is held against a whole-model forward and backward and its records against
numpy, the guided-Fisher conversion runs end to end, and its fit is held against the
input-Hessian one on the loss the Fisher weighs.
"""

import copy
import dataclasses
import json
import pathlib
import struct
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
pytest.importorskip("safetensors")
pytest.importorskip("pyarrow")

from qwen36_road.calibration import Calibration, activation_cache_digest, read_calibration
from qwen36_road.capture import capture_evidence
from qwen36_road.ceilings import ceilings_for, package_bytes
from qwen36_road.delta_rule import chunked_delta_rule
from qwen36_road.facts import (BUNDLE_PACKAGE_RECORDS, CURVATURES, DAMPING, DTYPES, GROUP_BATCH_BYTES, LANGUAGE, LOSSES,
    PROFILES, PROFILE_FILES, RUN_RECORD, SELECTION, STORE_OBJECTS, Road, RoadError, store_root)
from qwen36_road.layers import few_threads_between_products
from qwen36_road.losses import Loss
from qwen36_road.report import gb
from qwen36_road.reuse import work_records
from qwen36_road.rundir import campaign_dir, evidence_tensors, selection_bound
from qwen36_road.scratch import scratch_arrays
import demo  # noqa: E402
import miniature_qwen35 as miniature  # noqa: E402
import float_bounds  # noqa: E402
from build_cache import pinned_revision  # noqa: E402

# Fake tokenizer files where no text is ever tokenized.
FAKE_TOKENIZER = {
    "merges.txt": "#version: 0.2\na b\n",
    "tokenizer.json": '{"version": "1.0", "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}}}',
    "tokenizer_config.json": '{"model_max_length": 128}',
    "vocab.json": '{"a": 0, "b": 1}',
}


def write_fake_tokenizer(directory):
    for name, text in FAKE_TOKENIZER.items():
        (directory / name).write_text(text)


def read_evidence(path):
    """A D2KF record's name, input Gram blocks and output curvature, from its byte table."""
    data = path.read_bytes()
    rows, columns, length, groups = struct.unpack_from("<QQII", data, 16)
    name = data[184:184 + length].decode()
    at, blocks = 184 + length, []
    for _ in range(groups):
        assert struct.unpack_from("<I", data, at)[0] == 128
        blocks.append(np.frombuffer(data, dtype="<f8", count=128 * 128, offset=at + 4).reshape(128, 128))
        at += 4 + 8 * 128 * 128
    output = np.frombuffer(data, dtype="<f8", count=rows, offset=at)
    damping = struct.unpack_from("<d", data, 48)[0]
    return name, blocks, output, damping


@pytest.fixture(scope="module")
def miniature_run(native, testing_module, tmp_path_factory):
    lines = []
    run = demo.miniature_conversion(tmp_path_factory.mktemp("demo"), native, testing_module, log=lines.append)
    return run, lines


@pytest.fixture(scope="module")
def fisher_run(native, testing_module, tmp_path_factory):
    lines = []
    run = demo.miniature_conversion(tmp_path_factory.mktemp("fisher"), native, testing_module, log=lines.append,
                                    curvature="guided-fisher")
    return run, lines


def curvature_weighted_errors(run, evidence):
    """Per profile of the run's bundle: the relative error of its planes against the source
    under the records in `evidence`, the sum over matrices, 128-column groups and rows of
    c_r d_r G d_rᵀ over that of c_r w_r G w_rᵀ (c the output curvature, G the group's Gram
    block, d the planes minus the source w)."""
    source = {name: m.weight.detach().numpy().astype(np.float64) for name, m in run.checkpoint.linear_modules().items()}
    records = [read_evidence(path) for path in sorted(pathlib.Path(evidence).glob("*.d2kf"))]
    errors = {}
    for profile in PROFILES:
        planes = demo.dequantised(run.options.bundle / PROFILE_FILES[profile])
        total_error = total_energy = 0.0
        for name, blocks, output, _ in records:
            if name not in source:
                continue
            w, d = source[name], planes[name].astype(np.float64) - source[name]
            for g, gram in enumerate(blocks):
                cols = slice(128 * g, 128 * (g + 1))
                total_error += np.einsum("i,ij,jk,ik->", output, d[:, cols], gram, d[:, cols])
                total_energy += np.einsum("i,ij,jk,ik->", output, w[:, cols], gram, w[:, cols])
        errors[profile] = total_error / total_energy
    return errors


def test_the_miniature_conversion_end_to_end(native, testing_module, miniature_run, tmp_path):
    run, lines = miniature_run
    r, o = run.result, run.options
    assert demo.NOTE in lines
    assert (r.admitted.repository, r.admitted.revision) == ("Qwen/Qwen3.6-27B", pinned_revision(native))
    records = r.admitted.additive_tensors
    assert (r.captured.records, r.captured.produced + r.captured.reused) == (records, records)
    assert r.captured.curvature == "input-hessian"
    assert sorted(p.name for p in o.evidence.iterdir()) == [".staging"] + [f"{i:06}.d2kf" for i in range(records)]
    assert r.masters.additive_tensors == records and r.masters.source_model_id == r.admitted.source_model_id
    p = r.packages
    assert (p.completion_id, p.campaign_id) == (r.masters.completion_id, r.masters.campaign_id)
    assert sorted(x.name for x in o.bundle.iterdir()) == sorted(
        ["compact.qdrav2", "near-lossless.qdrav2", "preserved.safetensors", "quarvel.json", "config.json",
         "chat_template.jinja", "configuration.json", "generation_config.json", "merges.txt", "tokenizer.json",
         "tokenizer_config.json", "vocab.json"])
    # The ceilings the script derived from 1.25 planes a tile hold the compact package, and 1.0
    # planes a tile is exactly the smallest package: every tile keeps one plane.
    tensors = evidence_tensors(o.evidence)
    assert len(tensors) == records
    ceilings = ceilings_for("b3", tensors)
    assert p.compact_serialized_bytes <= ceilings["compact_max_bytes"] < p.near_lossless_serialized_bytes
    assert p.near_lossless_serialized_bytes <= ceilings["near_lossless_max_bytes"]
    assert p.compact_resident_bytes <= ceilings["compact_max_resident_bytes"]
    tiles = sum(rows * columns // 256 for _, rows, columns in tensors)
    assert package_bytes("b3", tensors, 3 * tiles)[0] >= p.near_lossless_serialized_bytes
    # The script's one home of the work store's layout names the directories the store made:
    # the campaign's slots, its bound selection and the records the reuse checks read.
    campaign = campaign_dir(o, r.masters.campaign_id)
    assert (campaign / "additive-slots").is_dir() and selection_bound(o, r.masters.campaign_id)
    held = work_records(campaign / SELECTION / STORE_OBJECTS)
    assert set(BUNDLE_PACKAGE_RECORDS.values()) <= set(held)
    assert work_records(store_root(o.work) / STORE_OBJECTS)
    # Every stage reported one line with its time, bytes and memory.
    assert [row[0] for row in r.stages.rows] == ["admission", "capture", "masters", "packages", "verify", "host",
                                                 "export", "onnx"]
    # The shipped functions hold to the 27B pin and refuse the miniature checkpoint and its config.json.
    with pytest.raises(RuntimeError, match="^Qwen3.6 preflight failed: "):
        native.admit_qwen36_source(str(o.checkpoint), o.revision, str(tmp_path / "shipped-work"))

    assets = {a["file"]: a for a in json.loads((o.bundle / "quarvel.json").read_text())["hf_assets"]}
    with pytest.raises(ValueError, match="^HF asset config.json differs from pinned model: "):
        native.verify_hf_asset(str(o.bundle / "config.json"), assets["config.json"]["package_id"],
                               assets["config.json"]["bytes"])
    # A rerun of the capture makes nothing again: every record is reused, the set is the same.
    testing_module.set_pin(str(o.checkpoint / "config.json"))
    try:
        calibration = read_calibration(native, o.pack, o.pack_id, run.pack.tokenizer_digest,
                                       run.pack.tokenizer_vocab_size, o.sequences, o.tokens)
        again = capture_evidence(Road(testing_module, native, o.revision), o.checkpoint, o.work,
                                 o.evidence, calibration, batch_sequences=o.batch)
    finally:
        testing_module.set_pin(None)
    assert (again.produced, again.reused, again.evidence_set_digest) == (0, records, r.captured.evidence_set_digest)


def test_runtimes_agree_with_transformers_and_the_conversion_is_close(native, testing_module, miniature_run):
    run, _ = miniature_run
    report, runs = demo.compare(native, testing_module, run)
    rows = len(demo.PROMPT) + len(demo.DECODES)
    for profile in PROFILES:
        assert runs[profile]["host"].shape == runs[profile]["onnx"].shape == (rows, miniature.VOCAB)
    # Over the package's own planes the runtimes are transformers, at every row.
    for (profile, runtime, reference), (diff, agree, scale) in report.items():
        if reference == "planes":
            assert diff < 1e-4 * max(1.0, scale), (profile, runtime, diff)
            assert agree == 1.0, (profile, runtime)
    # Against the BF16 model, near-lossless is strictly closer than compact and within bounds:
    # the largest difference over the seven rows of a random model moves with the calibration
    # windows themselves (0.235 of the largest logit over the prefix's four c4 windows, 0.254
    # over the covering ones), the curvature-weighted error below is the measure of the fit.
    for runtime in ("host", "onnx", "onnx mtp"):
        compact = report[("compact-v1", runtime, "bf16")]
        near = report[("near-lossless-v1", runtime, "bf16")]
        assert near[0] < compact[0], (runtime, near, compact)
        assert near[0] < 0.3 * near[2], (runtime, near)
    assert np.max(np.abs(runs["compact-v1"]["host"] - runs["near-lossless-v1"]["host"])) > 1e-3

    # The planes against the source under the captured curvature (every row's 1): the relative
    # error sum over 128-column groups of tr(D G Dᵀ) / tr(W G Wᵀ), D the planes minus W.
    errors = curvature_weighted_errors(run, run.options.evidence)
    assert errors["near-lossless-v1"] < errors["compact-v1"] < 1.0, errors
    assert errors["near-lossless-v1"] < 0.05, errors


def whole_model_capture(shipped, session_module, ckpt, work, evidence, revision, tokens, cache_digest, stream_digest,
                        damping, dtype, curvature="input-hessian"):
    """One forward pass of transformers' whole model and the drafter in `dtype`, with the
    script's DeltaNet core, feeds every record, the language head from the language model's
    own final hidden state. Under a Fisher kind the script's loss is taken once over all the
    windows at the language head and once at the drafter (whose graph starts at its inputs),
    and one backward of each gives every linear's output gradient and the embedding's."""
    session = session_module.Qwen36KroneckerCaptureSession(str(ckpt.dir), revision, str(work), str(evidence),
                                                           curvature, cache_digest, stream_digest, damping)
    tasks = session.next_requests(1 << 20)
    loss = Loss(curvature) if curvature in LOSSES else None
    inputs, gradients, hooks = {}, {}, []

    def keeper(name):
        def keep(module, args):
            # The drafter runs the language head again; the head's evidence is the language model's.
            inputs.setdefault(name, args[0].detach().reshape(-1, args[0].shape[-1]))

        return keep

    def gradient_keeper(name, leaf=False):
        def keep(g):
            gradients[name] = g.detach().reshape(-1, g.shape[-1])

        def watch(module, args, output):
            if name in watched:
                return None
            watched.add(name)
            if leaf:
                # The embedding's output is where the language model's graph starts.
                output = output.detach().requires_grad_()
            output.register_hook(keep)
            return output

        return watch

    # The parameters in dtype and the rotary frequencies in float32, as transformers loads a
    # model in that dtype.
    model, mtp = copy.deepcopy(ckpt.model), copy.deepcopy(ckpt.mtp)
    for p in list(model.parameters()) + list(mtp.module.parameters()):
        p.data = p.data.to(getattr(torch, dtype))
        p.requires_grad_(False)
    linears = {name + ".weight": module for name, module in model.named_modules()
               if isinstance(module, torch.nn.Linear)}
    linears.update(mtp.named_linears())
    assert sorted(linears) == sorted(ckpt.linear_modules())
    watched = set()
    for name, module in linears.items():
        hooks.append(module.register_forward_pre_hook(keeper(name)))
        if loss is not None:
            hooks.append(module.register_forward_hook(gradient_keeper(name)))
    embedding = next(t for t in tasks if t.role == "token-embedding")
    if loss is not None:
        hooks.append(model.model.language_model.embed_tokens.register_forward_hook(
            gradient_keeper(embedding.tensor_name, leaf=True)))
    ids = torch.tensor(tokens)
    with torch.set_grad_enabled(loss is not None), chunked_delta_rule():
        with few_threads_between_products(model):
            out = model(input_ids=ids, output_hidden_states=True, use_cache=False)
        if loss is not None:
            logits = out.logits.reshape(-1, out.logits.shape[-1])
            loss.of(loss.labels(loss.targets("language", tokens, 0), logits.detach()), logits).backward()
        shifted = torch.cat([ids[:, 1:], ids[:, -1:]], dim=1)
        final = out.hidden_states[-1].detach().requires_grad_(loss is not None)
        with few_threads_between_products(mtp.module):
            drafted = ckpt.mtp_logits(model, mtp, shifted, final)
        if loss is not None:
            logits = drafted.reshape(-1, drafted.shape[-1])
            loss.of(loss.labels(loss.targets("drafter", tokens, 0), logits.detach()), logits).backward()
    for h in hooks:
        h.remove()
    members, streams, stream_of, factors = [], [], {}, []
    for t in tasks:
        if t is embedding:
            continue
        x = inputs[t.tensor_name]
        key = (x.data_ptr(), tuple(x.shape))
        if key not in stream_of:
            stream_of[key] = len(streams)
            streams.append(x.float().numpy().astype("<f4").tobytes())
        members.append((t.tensor_index, t.tensor_name, t.rows, t.columns, stream_of[key]))
        if loss is not None:
            factors.append(gradients[t.tensor_name].float().numpy().astype("<f4").tobytes())
    task = tasks[0]
    group = shipped.KroneckerSharedForwardGroup(str(evidence), members, curvature, task.source_model_digest,
                                                cache_digest, stream_digest, damping, max_batch_bytes=1 << 30)
    group.append_group(streams, ids.numel(), output_factors_f32le=factors or None)
    group.finish()
    builder = shipped.KroneckerEvidenceBuilder(str(evidence), embedding.tensor_index, embedding.tensor_name,
                                               embedding.rows, embedding.columns, curvature,
                                               task.source_model_digest, cache_digest, stream_digest, damping,
                                               indexed_output=True)
    indices = tokens.astype("<u8").tobytes()
    if loss is None:
        builder.append_indexed_identity_batch(indices, ids.numel())
    else:
        activations = gradients[embedding.tensor_name].float().numpy().astype("<f4").tobytes()
        builder.append_indexed_batch(activations, indices, ids.numel())
    builder.finish()
    while session.next_request() is not None:
        assert session.accept_current() is True
    return session.finish(), inputs, gradients


def bfloat16_attention_runs():
    """Whether torch's CPU attention runs in bfloat16 here: on a CPU with AMX it packs its
    operands with a kernel that a lower ATEN_CPU_CAPABILITY than the CPU's own leaves out."""
    q = torch.zeros(1, 1, 64, 64, dtype=torch.bfloat16)
    try:
        torch.nn.functional.scaled_dot_product_attention(q, q, q, is_causal=True)
    except RuntimeError:
        return False
    return True


@pytest.mark.parametrize("dtype", DTYPES)
def test_layerwise_capture_equals_a_whole_model_forward(native, testing_module, tmp_path, dtype):
    if dtype == "bfloat16" and not bfloat16_attention_runs():
        pytest.skip("torch's bfloat16 attention does not run under this ATEN_CPU_CAPABILITY")
    t = testing_module
    revision = pinned_revision(native)
    ckpt = miniature.MiniatureCheckpoint(tmp_path / "model", tokenizer_writer=write_fake_tokenizer)
    tokens = np.random.default_rng(3).integers(0, miniature.VOCAB, size=(3, 96)).astype(np.int64)
    calibration = Calibration(tokens, "sha256:" + "ab" * 32, 0)
    cache, stream = activation_cache_digest(calibration, "cpu", dtype), calibration.token_stream_digest
    t.set_pin(str(ckpt.dir / "config.json"))
    try:
        t.admit_qwen36_source(str(ckpt.dir), revision, str(tmp_path / "work"))
        # A small group budget cuts every stream into several slices, and the batches of two
        # sequences leave a last one of one: the records must not see either. The second
        # capture runs the builders on their own thread beside the forward, as on a device.
        captures = {}
        for overlap in (False, True):
            captures[overlap] = capture_evidence(
                Road(t, native, revision), ckpt.dir, tmp_path / "work", tmp_path / f"layerwise-{overlap}",
                calibration, batch_sequences=2, batch_bytes=40_000, dtype=dtype, overlap=overlap)
        whole, inputs, _ = whole_model_capture(native, t, ckpt, tmp_path / "work", tmp_path / "whole", revision,
                                               tokens, cache, stream, 1e-4, dtype)
    finally:
        t.set_pin(None)
    names = sorted(p.name for p in (tmp_path / "whole").glob("*.d2kf"))
    assert len(names) == whole.records
    for overlap, layerwise in captures.items():
        assert names == sorted(p.name for p in (tmp_path / f"layerwise-{overlap}").glob("*.d2kf"))
        for name in names:
            layerwise_bytes = (tmp_path / f"layerwise-{overlap}" / name).read_bytes()
            assert layerwise_bytes == (tmp_path / "whole" / name).read_bytes(), (overlap, name)
        assert layerwise.evidence_set_digest == whole.evidence_set_digest
    # One record against numpy: the mean input Gram of the down projection's activations.
    for path in sorted((tmp_path / "whole").glob("*.d2kf")):
        name, blocks, output, damping = read_evidence(path)
        if name.endswith("layers.0.mlp.down_proj.weight"):
            x = inputs[name].float().numpy().astype(np.float64)
            for g, gram in enumerate(blocks):
                want = x[:, 128 * g:128 * (g + 1)].T @ x[:, 128 * g:128 * (g + 1)] / len(x)
                np.testing.assert_allclose(gram, want, rtol=1e-9, atol=1e-12 * np.max(np.abs(want)))
            assert damping == 1e-4 and output.shape == (miniature.HIDDEN,) and np.all(np.isfinite(output))
            break
    else:
        pytest.fail("no down projection record")


@pytest.mark.parametrize("curvature", ["guided-fisher", "forward-kl-kronecker"])
def test_layerwise_backward_equals_a_whole_model_backward(native, testing_module, tmp_path, curvature):
    t = testing_module
    revision = pinned_revision(native)
    ckpt = miniature.MiniatureCheckpoint(tmp_path / "model", tokenizer_writer=write_fake_tokenizer)
    tokens = np.random.default_rng(3).integers(0, miniature.VOCAB, size=(3, 96)).astype(np.int64)
    calibration = Calibration(tokens, "sha256:" + "ab" * 32, 0)
    cache = activation_cache_digest(calibration, "cpu", "float32", curvature)
    damping = DAMPING[curvature]
    t.set_pin(str(ckpt.dir / "config.json"))
    try:
        t.admit_qwen36_source(str(ckpt.dir), revision, str(tmp_path / "work"))
        # The same way: all windows in one pass, the language head's logits at once. Then in
        # batches of two windows under a small budget, so that the head's logits, every
        # group's streams and the embedding's gradients are all cut into slices.
        captures = {how: capture_evidence(
            Road(t, native, revision), ckpt.dir, tmp_path / "work", tmp_path / how, calibration,
            curvature=curvature, damping=damping, batch_sequences=batch, batch_bytes=budget)
            for how, batch, budget in (("same", 3, GROUP_BATCH_BYTES), ("sliced", 2, 40_000))}
        whole, inputs, gradients = whole_model_capture(native, t, ckpt, tmp_path / "work", tmp_path / "whole",
                                                       revision, tokens, cache, calibration.token_stream_digest,
                                                       damping, "float32", curvature)
    finally:
        t.set_pin(None)
    names = sorted(p.name for p in (tmp_path / "whole").glob("*.d2kf"))
    assert len(names) == whole.records == captures["same"].records
    for how in captures:
        assert names == sorted(p.name for p in (tmp_path / how).glob("*.d2kf"))
    for name in names:
        assert (tmp_path / "same" / name).read_bytes() == (tmp_path / "whole" / name).read_bytes(), name
    assert captures["same"].evidence_set_digest == whole.evidence_set_digest
    # Sliced, the gradients round otherwise: a matrix product of fewer rows (the head's slices)
    # and the DeltaNet core's backward over fewer windows sum in another order, a float32
    # rounding or two of each gradient (the largest difference seen is 3 units of the
    # record's largest value). The inputs are the forward's, which slices leave exact.
    for name in names:
        (_, got, got_output, _), (_, want, want_output, _) = (read_evidence(tmp_path / how / name)
                                                              for how in ("sliced", "whole"))
        for a, b in zip(got + [got_output], want + [want_output]):
            float_bounds.assert_close(a, b, 64, err_msg=name)
    # The records against numpy: each row's output curvature is the mean squared gradient of
    # the loss at that row, and at the language head the gradient is softmax minus the label's
    # one-hot (guided-fisher's labels are the next calibration tokens).
    seen = set()
    for path in sorted((tmp_path / "whole").glob("*.d2kf")):
        name, blocks, output, recorded_damping = read_evidence(path)
        assert recorded_damping == damping
        g = gradients[name].double().numpy()
        if name.endswith("embed_tokens.weight"):
            want = np.bincount(tokens.reshape(-1), minlength=miniature.VOCAB) / tokens.size
            x = g
            seen.add("embedding")
        else:
            want = (g * g).mean(axis=0)
            x = inputs[name].double().numpy()
        np.testing.assert_allclose(output, want, rtol=1e-9, atol=1e-15 * np.max(want))
        gram = x[:, :128].T @ x[:, :128] / len(x)
        np.testing.assert_allclose(blocks[0], gram, rtol=1e-9, atol=1e-12 * np.max(np.abs(gram)))
        if name == "lm_head.weight":
            seen.add("head")
            logits = inputs[name].double().numpy() @ ckpt.model.lm_head.weight.detach().double().numpy().T
            p = np.exp(logits - logits.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            if curvature == "guided-fisher":
                labels = np.concatenate([tokens[:, 1:], np.full((3, 1), -1)], axis=1).reshape(-1)
                p[labels >= 0, labels[labels >= 0]] -= 1.0
                p[labels < 0] = 0.0
                np.testing.assert_allclose(g, p, atol=1e-5)
            else:
                # A sampled label is one of the row's ids: the gradient is p minus a one-hot.
                hot = p - g
                assert np.allclose(hot.sum(axis=1), 1.0, atol=1e-5) and np.all(hot.max(axis=1) > 1 - 1e-5)
    assert seen == {"embedding", "head"}


SEGMENTED_LAYERS = 5


@pytest.mark.parametrize("curvature", ["guided-fisher", "forward-kl-kronecker"])
def test_the_backward_in_segments_makes_the_records_of_one_layer_segments(native, testing_module, tmp_path,
                                                                          monkeypatch, curvature):
    """Over five decoder layers, the forward keeps the input of every K-th and the backward
    runs each segment's forward again from it before its layers' backward: the same products
    over the same rows in the same order, so every record is byte for byte the one made in
    segments of one layer, in one batch and in batches of two windows under a small budget.
    The scratch's peak is what its room was reckoned at, and the layers run forward again
    are all but the top one of each segment."""
    import qwen36_road.capture as capture_module

    t = testing_module
    revision = pinned_revision(native)
    ckpt = miniature.MiniatureCheckpoint(tmp_path / "model", tokenizer_writer=write_fake_tokenizer,
                                         geometry=dataclasses.replace(miniature.MINIATURE, layers=SEGMENTED_LAYERS))
    tokens = np.random.default_rng(5).integers(0, miniature.VOCAB, size=(3, 64)).astype(np.int64)
    calibration = Calibration(tokens, "sha256:" + "ab" * 32, 0)
    array_bytes = tokens.size * miniature.HIDDEN * 4
    peaks = []
    run_layers = capture_module.run_layers
    monkeypatch.setattr(capture_module, "run_layers", lambda *a, **k: peaks.append(run_layers(*a, **k)))
    t.set_pin(str(ckpt.dir / "config.json"))
    try:
        t.admit_qwen36_source(str(ckpt.dir), revision, str(tmp_path / "work"))
        # Segments of 2 end in a top one of one layer, which runs nothing again; segments of 3
        # in one of two.
        for how, batch, budget, lengths in (("same", 3, GROUP_BATCH_BYTES, (1, 2, 3)), ("sliced", 2, 40_000, (1, 3))):
            digests = set()
            for length in lengths:
                lines = []
                digests.add(capture_evidence(
                    Road(t, native, revision), ckpt.dir, tmp_path / "work", tmp_path / f"{how}-{length}", calibration,
                    curvature=curvature, damping=DAMPING[curvature], batch_sequences=batch, batch_bytes=budget,
                    segment_layers=length, log=lines.append).evidence_set_digest)
                need = scratch_arrays(SEGMENTED_LAYERS, length, True) * array_bytes
                assert peaks[-1] == need, (how, length)
                said = "one layer" if length == 1 else f"{length} layers"
                assert any(line.startswith(f"capture: the backward sweep runs in segments of {said}: the scratch "
                                           f"needs up to {gb(need)} in ") for line in lines), lines
                again = [int(line.split()[4]) - 1 for line in lines
                         if line.startswith("capture: backward sweep, layer ") and " forward again, " in line]
                tops = {k for k in range(SEGMENTED_LAYERS) if (k + 1) % length == 0} | {SEGMENTED_LAYERS - 1}
                # From the top segment down, each one's forward again from its bottom up.
                assert again == sorted(set(range(SEGMENTED_LAYERS)) - tops, key=lambda k: (-(k // length), k)), \
                    (length, again)
                names = sorted(p.name for p in (tmp_path / f"{how}-1").glob("*.d2kf"))
                assert names == sorted(p.name for p in (tmp_path / f"{how}-{length}").glob("*.d2kf"))
                for name in names:
                    assert (tmp_path / f"{how}-{length}" / name).read_bytes() == \
                        (tmp_path / f"{how}-1" / name).read_bytes(), (how, length, name)
            assert len(digests) == 1
    finally:
        t.set_pin(None)


# The most arrays five layers' scratch holds (the drafter's embeddings kept) in segments of
# 1 to 5 layers, by the walk of each sweep: stored first inputs, inner inputs, gradients.
FIVE_LAYER_ARRAYS = {1: 8, 2: 6, 3: 5, 4: 6, 5: 7}


@pytest.mark.parametrize("free_arrays, asked, length", [
    (9.0, None, 1),    # a tenth to spare past the 8 arrays of segments of one layer
    (8.0, None, 2),    # 8 arrays would leave less than a tenth: segments of 2 need 6
    (6.0, None, 3),    # 6 would leave less than a tenth: segments of 3 need 5, the least
    (5.0, None, 3),    # none leaves a tenth: the least, which still fits
    (8.0, 1, 1),       # a length given is taken when it fits at all
    (100.0, 9, 5),     # and cut to the layers there are
])
def test_the_segments_are_the_shortest_whose_scratch_leaves_room(tmp_path, monkeypatch, free_arrays, asked, length):
    import shutil

    from qwen36_road.scratch import fisher_room

    array_bytes = 1 << 20
    assert {k: scratch_arrays(SEGMENTED_LAYERS, k, True) for k in FIVE_LAYER_ARRAYS} == FIVE_LAYER_ARRAYS
    real = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage",
                        lambda path: real(path)._replace(free=int(free_arrays * array_bytes)))
    room = fisher_room(tmp_path, SEGMENTED_LAYERS, array_bytes, True, asked)
    assert (room.length, room.need) == (length, FIVE_LAYER_ARRAYS[length] * array_bytes)
    assert room.again == SEGMENTED_LAYERS - -(-SEGMENTED_LAYERS // length)


@pytest.mark.parametrize("asked", [None, 1])
def test_a_scratch_that_fits_in_no_segments_is_refused_with_the_least_it_needs(tmp_path, monkeypatch, asked):
    import shutil

    from qwen36_road.scratch import fisher_room

    array_bytes = 1 << 28
    need, least = (FIVE_LAYER_ARRAYS[k] * array_bytes for k in (asked or 3, 3))
    free = least - 1
    real = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda path: real(path)._replace(free=free))
    with pytest.raises(RoadError) as info:
        fisher_room(tmp_path, SEGMENTED_LAYERS, array_bytes, True, asked)
    said = f"{tmp_path}: the capture's scratch needs up to {gb(need)} there and its file system has {gb(free)} free"
    assert str(info.value) == {
        None: f"{said} (its least, in segments of 3 layers of the backward sweep); free some space, or give fewer "
              "--sequences",
        1: f"{said} (in segments of one layer; in segments of 3 layers it needs the least, {gb(least)}); give "
           "--segment-layers 3, fewer --sequences, or free some space"}[asked]


def test_the_miniature_conversion_under_guided_fisher_end_to_end(native, testing_module, fisher_run):
    run, lines = fisher_run
    r, o = run.result, run.options
    records = r.admitted.additive_tensors
    assert (r.captured.records, r.captured.produced + r.captured.reused) == (records, records)
    assert r.captured.curvature == "guided-fisher"
    assert [row[0] for row in r.stages.rows] == ["admission", "capture", "masters", "packages", "verify", "host",
                                                 "export", "onnx"]
    assert any(line.startswith("capture: backward sweep, layer 1 of 2") for line in lines)
    for path in sorted(o.evidence.glob("*.d2kf")):
        data = path.read_bytes()
        assert data[7] == 2 and struct.unpack_from("<d", data, 48)[0] == DAMPING["guided-fisher"]
    settings = json.loads((o.out / RUN_RECORD).read_text())
    assert (settings["evidence"]["curvature"], settings["evidence"]["loss"]) == (
        "guided-fisher", LOSSES["guided-fisher"])
    # The runtimes run the planes the Fisher fit chose.
    report, _ = demo.compare(native, testing_module, run)
    for (profile, runtime, reference), (diff, agree, scale) in report.items():
        if reference == "planes":
            assert diff < 1e-4 * max(1.0, scale) and agree == 1.0, (profile, runtime, diff)


def test_the_fisher_fit_beats_the_input_hessian_fit_on_the_loss_it_weighs(miniature_run, fisher_run, native):
    """Both conversions fit the same miniature under the same ceilings; compact-v1, whose
    planes are scarce, is where the weighting decides. Under the guided-Fisher records (the
    loss's own curvature) the Fisher fit's error is the smaller, and so is the KL divergence
    of its logits from the BF16 model's on the calibration windows."""
    hessian, fisher = miniature_run[0], fisher_run[0]
    assert hessian.result.admitted.source_model_id == fisher.result.admitted.source_model_id
    evidence = fisher.options.evidence
    weighted = {kind: curvature_weighted_errors(run, evidence)["compact-v1"]
                for kind, run in (("input-hessian", hessian), ("guided-fisher", fisher))}
    assert weighted["guided-fisher"] < 0.75 * weighted["input-hessian"], weighted
    o = fisher.options
    calibration = read_calibration(native, o.pack, o.pack_id, fisher.pack.tokenizer_digest,
                                   fisher.pack.tokenizer_vocab_size, o.sequences, o.tokens)
    ids = torch.from_numpy(calibration.tokens)

    def log_probabilities(model):
        with torch.no_grad():
            return torch.log_softmax(model(input_ids=ids).logits.double(), dim=-1)

    reference = log_probabilities(fisher.checkpoint.model)
    kl = {}
    for kind, run in (("input-hessian", hessian), ("guided-fisher", fisher)):
        language, _ = demo.with_planes(fisher.checkpoint, demo.dequantised(run.options.bundle / "compact.qdrav2"))
        kl[kind] = float((reference.exp() * (reference - log_probabilities(language))).sum(-1).mean())
    assert kl["guided-fisher"] < kl["input-hessian"], kl


def test_the_activation_cache_digest_binds_the_kinds_loss_and_its_seed():
    calibration = Calibration(np.zeros((2, 8), dtype=np.int64), "sha256:" + "ab" * 32, 0)

    def digest(curvature, seed=0):
        return activation_cache_digest(calibration, "cpu", "float32", curvature, seed)

    kinds = {digest(kind) for kind in CURVATURES}
    assert len(kinds) == 3 and digest("input-hessian") == activation_cache_digest(calibration, "cpu")
    # Only forward-kl-kronecker draws its labels.
    assert digest("guided-fisher", 5) == digest("guided-fisher") and digest("input-hessian", 5) == digest(
        "input-hessian")
    assert digest("forward-kl-kronecker", 5) != digest("forward-kl-kronecker")


def test_forward_kl_labels_follow_the_models_distribution_and_the_seed():
    """Labels drawn at one position over many windows come out as often as the distribution
    says, the same for the same seed and window however the windows are batched."""
    loss = Loss("forward-kl-kronecker", seed=7)
    windows = 4000
    ids = np.zeros((windows, 3), dtype=np.int64)
    probabilities = torch.tensor([0.5, 0.25, 0.125, 0.125], dtype=torch.float64)
    logits = probabilities.log().float().expand(windows * 3, 4)
    labels = loss.labels(loss.targets("language", ids, 0), logits).view(windows, 3)
    shares = torch.bincount(labels[:, 0], minlength=4).double() / windows
    assert torch.allclose(shares, probabilities, atol=0.03), shares
    again = loss.labels(loss.targets("language", ids[10:20], 10), logits[:30]).view(10, 3)
    assert torch.equal(again, labels[10:20])
    other = Loss("forward-kl-kronecker", seed=8)
    assert not torch.equal(other.labels(other.targets("language", ids, 0), logits).view(windows, 3), labels)
    # The drafter predicts the token after next: its last position has none.
    drafted = loss.labels(loss.targets("drafter", ids, 0), logits).view(windows, 3)
    assert bool((drafted[:, 2] == -100).all()) and bool((drafted[:, :2] >= 0).all())


@pytest.mark.parametrize("curvature, arrays", [("input-hessian", 3), ("guided-fisher", 4)])
def test_a_capture_whose_scratch_would_not_fit_is_refused_before_its_first_layer(native, testing_module, tmp_path,
                                                                                 monkeypatch, curvature, arrays):
    """The Fisher kinds keep the first input of every segment of the backward sweep: at the
    least, in one segment of both layers, its input, the final state, the drafter's
    embeddings and a gradient; input-Hessian two layers' inputs and the drafter's. No layer's
    record is made (input-Hessian's embedding record needs no scratch, and is)."""
    import shutil

    t = testing_module
    revision = pinned_revision(native)
    ckpt = miniature.MiniatureCheckpoint(tmp_path / "model", tokenizer_writer=write_fake_tokenizer)
    calibration = Calibration(np.ones((2, 32), dtype=np.int64), "sha256:" + "ab" * 32, 0)
    real = shutil.disk_usage
    need = arrays * 2 * 32 * miniature.HIDDEN * 4
    monkeypatch.setattr(shutil, "disk_usage", lambda path: real(path)._replace(free=need - 1))
    t.set_pin(str(ckpt.dir / "config.json"))
    try:
        t.admit_qwen36_source(str(ckpt.dir), revision, str(tmp_path / "work"))
        with pytest.raises(RoadError, match=f"the capture's scratch needs up to {gb(need)} there and "
                                                    f"its file system has {gb(need - 1)} free"):
            capture_evidence(Road(t, native, revision), ckpt.dir, tmp_path / "work",
                             tmp_path / "evidence", calibration, curvature=curvature,
                             damping=DAMPING[curvature])
    finally:
        t.set_pin(None)
    made = [read_evidence(path)[0] for path in (tmp_path / "evidence").glob("*.d2kf")]
    assert made == ([f"{LANGUAGE}embed_tokens.weight"] if curvature == "input-hessian" else [])
