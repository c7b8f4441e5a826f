"""The whole conversion as a user runs it, through the shipped Python functions, over a tiny
random Qwen 3.5 model written by transformers (plus the MTP tensors transformers leaves out):
admission, evidence capture from torch forward passes, master and package reconciliation with
publication, the three verifiers on the published files, both profiles in the host runtime,
the ONNX export and a prompt with decode steps in ONNX Runtime.

The conversion functions enforce the built-in pin (the 27B geometry), so the test module's
copies of them run here, compiled from the same sources and bound to the tiny checkpoint's pin
by `set_pin`: only the binding of the pin differs from the shipped module. Everything that does
not depend on the pin (the evidence builders, the token pack, the verifiers of packages and
preserved tensors, the ONNX Runtime model) is the shipped module's own.

The host runtime's and ONNX Runtime's logits are compared with transformers running the
planes the packages hold, dequantised here from the package bytes by the independent reader of
drav_v2_reference.
"""

import copy
import hashlib
import json
import pathlib

import numpy as np
import pytest

import drav_v2_reference as drav
import stage7_fixture
from build_cache import pinned_revision

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
safetensors_torch = pytest.importorskip("safetensors.torch")

PINNED_CONFIG = pathlib.Path(__file__).resolve().parents[1] / "data" / "qwen36-27b" / "config.json"

# Every converted matrix reads a multiple of 128 input columns, as the evidence records need.
HIDDEN, INTERMEDIATE, VOCAB, LAYERS, INTERVAL = 128, 256, 256, 2, 2
HF_ASSETS = {
    "chat_template.jinja": "{% for m in messages %}{{ m.content }}{% endfor %}\n",
    "configuration.json": json.dumps({"framework": "pytorch", "task": "text-generation"}),
    "generation_config.json": json.dumps({"bos_token_id": 1, "eos_token_id": 2, "do_sample": False}),
    "merges.txt": "#version: 0.2\na b\n",
    "tokenizer.json": json.dumps({"version": "1.0", "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}}}),
    "tokenizer_config.json": json.dumps({"model_max_length": 128}),
    "vocab.json": json.dumps({"a": 0, "b": 1}),
}
CAPTURE_SEQUENCES, CAPTURE_TOKENS = 2, 96
CACHE_DIGEST = hashlib.sha256(b"tiny chain activation cache").hexdigest()
# Positive, so that vocabulary rows no calibration token selects keep a usable curvature.
DAMPING = 1e-4


def tiny_config():
    """The pinned config.json with every axis shrunk: two layers (DeltaNet, then full
    attention), one MTP layer, a one-block vision tower."""
    root = json.loads(PINNED_CONFIG.read_text())
    text = root["text_config"]
    text.update(hidden_size=HIDDEN, intermediate_size=INTERMEDIATE, vocab_size=VOCAB, num_hidden_layers=LAYERS,
                full_attention_interval=INTERVAL, num_attention_heads=2, num_key_value_heads=1, head_dim=64,
                linear_conv_kernel_dim=4, linear_key_head_dim=32, linear_num_key_heads=2, linear_num_value_heads=4,
                linear_value_head_dim=32, max_position_embeddings=256, bos_token_id=1, eos_token_id=2)
    text["layer_types"] = ["full_attention" if (i + 1) % INTERVAL == 0 else "linear_attention" for i in range(LAYERS)]
    text["rope_parameters"]["mrope_section"] = [3, 3, 2]
    root["vision_config"].update(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, patch_size=4,
                                 num_position_embeddings=16, out_hidden_size=HIDDEN)
    for key in ("image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"):
        root[key] = VOCAB - 1
    return root


def bf16_round(t):
    return t.to(torch.bfloat16).to(torch.float32)


def mtp_tensors(generator):
    """The MTP drafter's tensors, which the checkpoint carries and transformers does not."""
    h, q = HIDDEN, 2 * 2 * 64

    def normal(*shape, scale=0.05):
        return torch.randn(*shape, generator=generator) * scale

    prefix = "mtp.layers.0."
    return {
        "mtp.fc.weight": normal(h, 2 * h),
        "mtp.norm.weight": normal(h, scale=0.1),
        "mtp.pre_fc_norm_hidden.weight": normal(h, scale=0.1),
        "mtp.pre_fc_norm_embedding.weight": normal(h, scale=0.1),
        prefix + "input_layernorm.weight": normal(h, scale=0.1),
        prefix + "post_attention_layernorm.weight": normal(h, scale=0.1),
        prefix + "mlp.gate_proj.weight": normal(INTERMEDIATE, h),
        prefix + "mlp.up_proj.weight": normal(INTERMEDIATE, h),
        prefix + "mlp.down_proj.weight": normal(h, INTERMEDIATE),
        prefix + "self_attn.q_proj.weight": normal(q, h),
        prefix + "self_attn.k_proj.weight": normal(64, h),
        prefix + "self_attn.v_proj.weight": normal(64, h),
        prefix + "self_attn.o_proj.weight": normal(h, 128),
        prefix + "self_attn.q_norm.weight": normal(64, scale=0.1),
        prefix + "self_attn.k_norm.weight": normal(64, scale=0.1),
    }


class Mtp(torch.nn.Module):
    """The drafter as the bundle's MTP graph runs it, built from transformers' own layers, so
    that its projections see real activations during capture."""

    def __init__(self, text_config, weights):
        super().__init__()
        m = transformers.models.qwen3_5.modeling_qwen3_5
        self.pre_fc_norm_embedding = m.Qwen3_5RMSNorm(HIDDEN, eps=text_config.rms_norm_eps)
        self.pre_fc_norm_hidden = m.Qwen3_5RMSNorm(HIDDEN, eps=text_config.rms_norm_eps)
        self.fc = torch.nn.Linear(2 * HIDDEN, HIDDEN, bias=False)
        full = text_config.layer_types.index("full_attention")
        self.layers = torch.nn.ModuleList([m.Qwen3_5DecoderLayer(text_config, full)])
        self.norm = m.Qwen3_5RMSNorm(HIDDEN, eps=text_config.rms_norm_eps)
        self.load_state_dict({k.removeprefix("mtp."): v for k, v in weights.items()})

    def forward(self, language, shifted_tokens, target_hidden):
        text = language.model.language_model
        e = self.pre_fc_norm_embedding(text.embed_tokens(shifted_tokens))
        x = self.fc(torch.cat([e, self.pre_fc_norm_hidden(target_hidden)], dim=-1))
        positions = torch.arange(x.shape[1]).view(1, 1, -1).expand(3, x.shape[0], -1)
        x = self.layers[0](x, position_embeddings=text.rotary_emb(x, positions), attention_mask=None)
        return language.lm_head(self.norm(x))


class Checkpoint:
    """The tiny checkpoint on disk and the transformers model that holds its exact values."""

    def __init__(self, directory):
        self.dir = directory
        self.config = tiny_config()
        directory.mkdir()
        torch.manual_seed(0)
        self.model = transformers.Qwen3_5ForConditionalGeneration(transformers.Qwen3_5Config(**copy.deepcopy(
            self.config))).to(torch.float32).eval()
        generator = torch.Generator().manual_seed(1)
        tensors = {}
        with torch.no_grad():
            for name, value in self.model.state_dict().items():
                # Norm weights start at zero; give them values, so that a wrong norm shows.
                if value.ndim == 1 and "norm" in name:
                    value.add_(torch.randn(value.shape, generator=generator) * 0.1)
                value.copy_(bf16_round(value))
                tensors[name] = value.to(torch.bfloat16)
        mtp = {k: bf16_round(v) for k, v in mtp_tensors(generator).items()}
        tensors.update({k: v.to(torch.bfloat16) for k, v in mtp.items()})
        self.mtp = Mtp(self.model.config.text_config, mtp).eval()
        safetensors_torch.save_file(tensors, str(directory / "model.safetensors"), metadata={"format": "pt"})
        (directory / "config.json").write_text(json.dumps(self.config, indent=2))
        for name, text in HF_ASSETS.items():
            (directory / name).write_text(text)

    def linear_modules(self):
        """Every converted matrix but the embedding: its checkpoint name and its torch module."""
        out = {}
        for prefix, root in (("", self.model), ("mtp.", self.mtp)):
            for name, module in root.named_modules():
                if isinstance(module, torch.nn.Linear):
                    out[prefix + name + ".weight"] = module
        return out


def token_pack(directory):
    """A valid stage-7 pack whose token ids lie below the tiny vocabulary."""
    pack = stage7_fixture.build()
    tokens = np.frombuffer(bytes(pack.payload), dtype="<u4") % VOCAB
    pack.payload = bytearray(tokens.astype("<u4").tobytes())
    pack.manifest["tokenizer_vocab_size"] = VOCAB
    pack.reseal(token_digests=True)
    return pack.write(directory), pack


def capture(native, testing, ckpt, model_dir, work, evidence, revision, batch):
    """One calibration forward pass over the language model and the drafter feeds every
    record: one shared-forward group for the matrices (one stream per distinct input), and
    the embedding's indexed builder with the window's token ids."""
    tokens = np.frombuffer(batch.tokens_u32le, dtype="<u4").reshape(batch.sequence_count, -1)[:, :CAPTURE_TOKENS]
    stream_digest = batch.ordered_token_sha256.removeprefix("sha256:")
    session = testing.Qwen36KroneckerCaptureSession(str(model_dir), revision, str(work), str(evidence),
                                                    "input-hessian", CACHE_DIGEST, stream_digest, DAMPING)
    tasks = session.next_requests(1 << 20)
    assert session.counts[0] == len(tasks)
    inputs, hooks = {}, []
    modules = ckpt.linear_modules()
    for name, module in modules.items():
        hooks.append(module.register_forward_pre_hook(
            lambda m, args, name=name: inputs.__setitem__(name, args[0].detach().reshape(-1, args[0].shape[-1]))))
    ids = torch.tensor(tokens.astype(np.int64))
    with torch.no_grad():
        out = ckpt.model(input_ids=ids, output_hidden_states=True)
        shifted = torch.cat([ids[:, 1:], ids[:, -1:]], dim=1)
        ckpt.mtp(ckpt.model, shifted, out.hidden_states[-1])
    for h in hooks:
        h.remove()
    samples = ids.numel()

    members, streams, stream_of = [], [], {}
    embedding = None
    for t in tasks:
        if t.role == "token-embedding":
            embedding = t
            continue
        x = inputs[t.tensor_name]
        key = (x.data_ptr(), tuple(x.shape))
        if key not in stream_of:
            stream_of[key] = len(streams)
            streams.append(x.numpy().astype("<f4").tobytes())
        members.append((t.tensor_index, t.tensor_name, t.rows, t.columns, stream_of[key]))
        assert (t.rows, t.columns) == tuple(modules[t.tensor_name].weight.shape)
    task = tasks[0]
    group = native.KroneckerSharedForwardGroup(str(evidence), members, "input-hessian", task.source_model_digest,
                                               CACHE_DIGEST, stream_digest, DAMPING)
    group.append_group(streams, samples)
    receipts = group.finish()
    assert [r.tensor_index for r in receipts] == [m[0] for m in members]
    builder = native.KroneckerEvidenceBuilder(str(evidence), embedding.tensor_index, embedding.tensor_name,
                                              embedding.rows, embedding.columns, "input-hessian",
                                              task.source_model_digest, CACHE_DIGEST, stream_digest, DAMPING,
                                              indexed_output=True)
    builder.append_indexed_identity_batch(tokens.astype("<u8").tobytes(), samples)
    builder.finish()

    # Acceptance walks the catalog: the first record counts as produced, the rest, already
    # installed by the group, as reused.
    while session.next_request() is not None:
        assert session.accept_current() is True
    receipt = session.finish()
    assert isinstance(receipt, testing.Qwen36KroneckerCaptureReceipt)
    assert (receipt.records, receipt.produced + receipt.reused) == (len(tasks), len(tasks))
    assert (receipt.curvature, receipt.token_stream_digest, receipt.activation_cache_digest) == (
        "input-hessian", stream_digest, CACHE_DIGEST)
    return receipt, len(tasks)


def dequantised(package_path):
    """Every tensor of a package as float32 values: the sum of its planes, trit times scale."""
    _, tensors = drav.read_package(package_path.read_bytes())
    out = {}
    for t in tensors:
        values = []
        for planes in t.tiles:
            tile = np.zeros(len(planes[0][0]), dtype=np.float32)
            for trits, scales in planes:
                scale = np.array(scales, dtype="<u2").view(np.float16).astype(np.float32)
                tile += np.asarray(trits, dtype=np.float32) * np.repeat(scale, t.group)[:len(trits)]
            values.append(tile)
        out[t.name.decode()] = np.concatenate(values).reshape(t.shape)
    return out


def with_planes(ckpt, planes):
    """Copies of the language model and the drafter with every converted matrix replaced by
    the package's planes (the preserved tensors keep their BF16 values)."""
    language, drafter = copy.deepcopy(ckpt.model), copy.deepcopy(ckpt.mtp)
    with torch.no_grad():
        for prefix, module in (("", language), ("mtp.", drafter)):
            state = module.state_dict()
            for name, values in planes.items():
                if name.startswith(prefix) and name.removeprefix(prefix) in state:
                    state[name.removeprefix(prefix)].copy_(torch.from_numpy(values))
    return language, drafter


def test_the_tiny_chain_end_to_end(native, testing_module, tmp_path):
    t = testing_module
    revision = pinned_revision(native)
    ckpt = Checkpoint(tmp_path / "model")
    work, evidence, bundle = tmp_path / "work", tmp_path / "evidence", tmp_path / "bundle"
    t.set_pin(str(ckpt.dir / "config.json"))
    try:
        admitted = t.admit_qwen36_source(str(ckpt.dir), revision, str(work))
        assert (admitted.repository, admitted.revision) == ("Qwen/Qwen3.6-27B", revision)
        # The shipped function holds to the 27B pin and refuses the tiny checkpoint.
        with pytest.raises(RuntimeError, match="^Qwen3.6 preflight failed: "):
            native.admit_qwen36_source(str(ckpt.dir), revision, str(tmp_path / "shipped-work"))

        manifest_path, pack = token_pack(tmp_path / "pack")
        reader = native.Stage7TokenEvidencePack(str(manifest_path), *pack.expected())
        batch = reader.read_sequences("calibration", 0, CAPTURE_SEQUENCES)
        assert reader.finish().tokenizer_vocab_size == VOCAB
        captured, records = capture(native, t, ckpt, ckpt.dir, work, evidence, revision, batch)
        assert records == admitted.additive_tensors
        assert sorted(p.name for p in evidence.iterdir()) == [".staging"] + [f"{i:06}.d2kf" for i in range(records)]

        masters = t.reconcile_qwen36_ptq_masters(str(ckpt.dir), revision, str(work), str(evidence), packing="b3")
        assert masters.additive_tensors == records and masters.source_model_id == admitted.source_model_id
        assert repr(masters).startswith(f"Qwen36PtqMasterReceipt(additive_tensors={records}, ")
        # The compact ceiling leaves room for about one plane per tile, the near-lossless one for
        # all three, so the two profiles differ.
        ceilings = dict(compact_max_bytes=220_000, compact_max_resident_bytes=220_000,
                        near_lossless_max_bytes=1 << 20, near_lossless_max_resident_bytes=1 << 20)
        packages = t.reconcile_qwen36_ptq_packages(str(ckpt.dir), revision, str(work), str(evidence), str(bundle),
                                                   packing="b3", **ceilings)
        assert isinstance(packages, t.Qwen36PtqPackageReceipt)
        assert (packages.completion_id, packages.campaign_id) == (masters.completion_id, masters.campaign_id)
        assert packages.compact_path == bundle / "compact.qdrav2"
        assert repr(packages) == f"Qwen36PtqPackageReceipt(artifact_dir='{bundle}', admission_id='{packages.admission_id}')"
        assert sorted(p.name for p in bundle.iterdir()) == sorted(
            ["compact.qdrav2", "near-lossless.qdrav2", "preserved.safetensors", "quarvel.json", "config.json",
             *HF_ASSETS])
        assert packages.compact_serialized_bytes <= 220_000 < packages.near_lossless_serialized_bytes <= 1 << 20

        # The verifiers on the published files: the shipped ones where the pin plays no part.
        for profile in ("compact", "near_lossless"):
            path = getattr(packages, f"{profile}_path")
            measured = native.verify_drav_v2_package(str(path), getattr(packages, f"{profile}_package_id"),
                                                     getattr(packages, f"{profile}_serialized_bytes"),
                                                     getattr(packages, f"{profile}_resident_bytes"),
                                                     expected_tensors=records)
            assert measured[0] == getattr(packages, f"{profile}_package_id")
        native.verify_preserved_safetensors(str(packages.preserved_path), packages.preserved_package_id,
                                            packages.preserved_tensor_count, packages.preserved_payload_bytes,
                                            packages.preserved_total_bytes)
        assets = {a["file"]: a for a in json.loads((bundle / "quarvel.json").read_text())["hf_assets"]}
        assert list(assets) == sorted(["config.json", *HF_ASSETS])
        for name, entry in assets.items():
            expected = (entry["package_id"], entry["bytes"])
            assert t.verify_hf_asset(str(bundle / name), *expected) == expected
        # The shipped check holds the published config.json to the 27B configuration.
        with pytest.raises(ValueError, match="^HF asset config.json differs from pinned model: "):
            native.verify_hf_asset(str(bundle / "config.json"), assets["config.json"]["package_id"],
                                   assets["config.json"]["bytes"])

        prompt, decodes = [5, 17, 200, 33, 91], [64, 7]
        host = {}
        for profile in ("compact-v1", "near-lossless-v1"):
            model = t.QwenModel.load(str(bundle), profile)
            assert model.profile == profile and model.mtp_verified is False
            outs = model.reference_language([prompt] + [[d] for d in decodes], len(prompt) + len(decodes))
            host[profile] = np.array([o.last_logits for o in outs], dtype=np.float32)

        exported = {}
        for profile in ("compact-v1", "near-lossless-v1"):
            receipt = t.export_qwen35_onnx_bundle(str(bundle), str(tmp_path / profile), profile=profile)
            assert receipt.package_id == getattr(packages, profile.split("-v1")[0].replace("-", "_") + "_package_id")
            assert (receipt.sequence_mode, receipt.language_layers) == ("dynamic-cache-v1", LAYERS)
            exported[profile] = tmp_path / profile
    finally:
        t.set_pin(None)

    # ONNX Runtime over both exported profiles: the shipped class, no pin involved.
    onnx, mtp_logits = {}, {}
    rng = np.random.default_rng(2)
    target = rng.standard_normal((3, HIDDEN)).astype(np.float32)
    shifted = prompt[1:4]
    for profile, directory in exported.items():
        model = native.QwenOnnxModel.load(str(directory))
        out = model.forward_language(prompt)
        rows = [np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape)[-1]]
        states = out.states
        for token in decodes:
            step = model.forward_language([token], states)
            rows.append(np.asarray(step.logits, dtype=np.float32).reshape(step.logits_shape)[-1])
            states = step.states
        onnx[profile] = np.stack(rows)
        mtp = model.forward_mtp(shifted, target.reshape(-1).tolist())
        assert mtp.logits_shape == [3, VOCAB]
        mtp_logits[profile] = np.asarray(mtp.logits, dtype=np.float32).reshape(mtp.logits_shape)
        counts = model.operator_counts()
        assert counts.drav_v2_mpgemm > 0 and counts.drav_v2_embedding > 0

    # transformers over the dequantised planes, position by position; the drafter through
    # transformers' own layers over the same planes.
    sequence = prompt + decodes
    report = {}
    for profile, file in (("compact-v1", "compact.qdrav2"), ("near-lossless-v1", "near-lossless.qdrav2")):
        planes = dequantised(bundle / file)
        language, drafter = with_planes(ckpt, planes)
        with torch.no_grad():
            reference = language(input_ids=torch.tensor([sequence])).logits[0].numpy()[len(prompt) - 1:]
            mtp_reference = drafter(language, torch.tensor([shifted]), torch.from_numpy(target[None]))[0].numpy()
        for runtime, logits, want in (("host", host[profile], reference), ("onnx", onnx[profile], reference),
                                      ("onnx mtp", mtp_logits[profile], mtp_reference)):
            diff = float(np.max(np.abs(logits - want)))
            agree = float(np.mean(np.argmax(logits, axis=1) == np.argmax(want, axis=1)))
            report[(profile, runtime)] = (diff, agree)
            assert diff < 1e-4 * max(1.0, float(np.max(np.abs(want)))), (profile, runtime, diff)
            assert agree == 1.0, (profile, runtime)
    # The profiles are different models, so their logits differ.
    assert np.max(np.abs(host["compact-v1"] - host["near-lossless-v1"])) > 1e-3
    print("max abs diff and argmax agreement against transformers:", report)
