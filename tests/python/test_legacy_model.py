"""The legacy GGUF model from Python: Model.load, generate and repr on tiny models written
by gguf-py, held against a numpy reference of the runtime and against transformers'
BitNetForCausalLM over the same dequantised weights."""

import json
import os
import threading
import zlib

import numpy as np
import pytest

gguf = pytest.importorskip("gguf")

import legacy_gguf_fixture as fx  # noqa: E402

KINDS = ["tq2", "tq1", "i2s", "q2"]


@pytest.fixture(scope="module")
def logits_driver(native, tool_command):
    command = tool_command("legacy_logits_driver")

    def run(file, tokens):
        result = json.loads(command(file, *tokens))
        assert "error" not in result, result
        return np.asarray(result["logits_bits"], dtype=np.uint32).view(np.float32)

    return run


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("legacy")
    made = {}

    def get(kind="tq2", tied=True, override=False):
        key = (kind, tied, override)
        if key not in made:
            name = f"{kind}-{'tied' if tied else 'head'}-{'exact' if override else 'f16'}"
            # The seed follows from the model, not from which test asked first: a test run
            # alone sees the same weights as in the whole file.
            made[key] = (root / f"{name}.gguf",
                         *fx.write_model(root / f"{name}.gguf", kind=kind, tied=tied, override=override,
                                         seed=zlib.crc32(name.encode())))
        return made[key]

    return get


PROMPT = [3, 14, 15, 92, 65]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("tied", [True, False])
def test_logits_follow_the_numpy_reference(kind, tied, models, logits_driver):
    path, g, w = models(kind, tied)
    ours = logits_driver(path, PROMPT)
    ref = fx.logits(g, w, PROMPT)
    assert ours.shape == ref.shape == (g.vocab if tied else g.vocab + 11,)
    # The reference reproduces the quantisation and every order of operations that decides
    # a value but not every rounding of the attention; near-equality is what is left.
    assert np.max(np.abs(ours - ref)) <= 1e-4 * np.max(np.abs(ref))


@pytest.mark.parametrize("kind", KINDS)
def test_greedy_tokens_equal_the_reference(kind, models, native):
    # The untied head has 11 rows more than the token table: when greedy decoding picks one
    # of them, feeding it back fails in the reference and in the runtime alike.
    path, g, w = models(kind, False)
    model = native.Model.load(str(path))
    try:
        expected = fx.generate(g, w, PROMPT, 6, eos=128001)
    except fx.TokenOutsideTable as outside:
        with pytest.raises(RuntimeError, match=f"^missing tensor: token_embd row {outside.token}$"):
            model.generate(PROMPT, 6)
    else:
        assert model.generate(PROMPT, 6) == expected


@pytest.mark.parametrize("kind", ["tq2", "q2"])
def test_exact_scale_overrides_reach_the_product(kind, models, logits_driver):
    path, g, w = models(kind, True, True)
    ref = fx.logits(g, w, PROMPT)
    assert np.max(np.abs(logits_driver(path, PROMPT) - ref)) <= 1e-4 * np.max(np.abs(ref))


def test_decoded_weights_equal_gguf_dequantize(models):
    # What the fixture says the runtime multiplies is what gguf-py decodes from the file.
    for kind in ("tq1", "tq2"):
        path, g, w = models(kind, True)
        reader = gguf.GGUFReader(str(path))
        for tensor in reader.tensors:
            if tensor.name.endswith("attn_q.weight"):
                deq = gguf.quants.dequantize(tensor.data, tensor.tensor_type)
                assert np.array_equal(deq, w[tensor.name].dense())


def test_logits_agree_with_transformers_bitnet(models, logits_driver):
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    path, g, w = models("tq2", False)
    config = transformers.BitNetConfig(
        vocab_size=g.vocab, hidden_size=g.n_embd, intermediate_size=g.n_ff, num_hidden_layers=g.layers,
        num_attention_heads=g.n_head, num_key_value_heads=g.n_head_kv, hidden_act="relu2",
        max_position_embeddings=g.n_ctx, rms_norm_eps=g.rms_eps, rope_theta=g.rope_theta,
        tie_word_embeddings=False, attention_bias=False, bos_token_id=None, eos_token_id=None)
    hf = transformers.BitNetForCausalLM(config).eval()
    state = {"model.embed_tokens.weight": w["token_embd.weight"], "model.norm.weight": w["output_norm.weight"],
             "lm_head.weight": w["output.weight"].dense()[:g.vocab]}
    names = {"attn_norm": "input_layernorm", "ffn_norm": "post_attention_layernorm",
             "attn_sub_norm": "self_attn.attn_sub_norm", "ffn_sub_norm": "mlp.ffn_sub_norm",
             "attn_q": "self_attn.q_proj", "attn_k": "self_attn.k_proj", "attn_v": "self_attn.v_proj",
             "attn_output": "self_attn.o_proj", "ffn_gate": "mlp.gate_proj", "ffn_up": "mlp.up_proj",
             "ffn_down": "mlp.down_proj"}
    for i in range(g.layers):
        for ours, theirs in names.items():
            value = w[f"blk.{i}.{ours}.weight"]
            state[f"model.layers.{i}.{theirs}.weight"] = value.dense() if isinstance(value, fx.Projection) else value
    missing, unexpected = hf.load_state_dict({k: torch.from_numpy(np.array(v)) for k, v in state.items()},
                                             strict=False)
    assert not unexpected and all("rotary" in m for m in missing), (missing, unexpected)
    with torch.no_grad():
        ref = hf(torch.tensor([PROMPT])).logits[0, -1].numpy()
    ours = logits_driver(path, PROMPT)[:g.vocab]  # the head's extra rows have no counterpart
    cosine = float(np.dot(ours, ref) / (np.linalg.norm(ours) * np.linalg.norm(ref)))
    assert cosine >= 0.999, cosine


# ---- Model from Python ---------------------------------------------------------------

def test_repr_and_class_surface(models, native):
    path, g, _ = models()
    model = native.Model.load(str(path))
    assert repr(model) == f'Model(arch="bitnet-b1.58", n_layers={g.layers}, n_embd={g.n_embd})'
    assert native.Model.__module__ == "quarvel"
    assert native.Model.__doc__.splitlines()[0] == "A loaded ternary model that can greedily generate tokens."
    assert native.Model.load.__text_signature__ == "(gguf_path)"
    assert native.Model.generate.__text_signature__ == "($self, token_ids, max_new_tokens, greedy=True, eos=128001)"
    assert native.Model.generate.__doc__.splitlines()[-1] == "`RuntimeError` if generation fails inside the model."
    assert len(native.Model.generate.__doc__.splitlines()) == 10
    with pytest.raises(TypeError):
        native.Model()


def test_generate_rules(models, native):
    path, g, w = models()
    model = native.Model.load(str(path))
    first = model.generate(PROMPT, 4)
    assert len(first) == 4
    assert model.generate(PROMPT, 4, False) == first  # greedy is accepted and ignored
    assert model.generate(token_ids=PROMPT, max_new_tokens=4, greedy=True, eos=128001) == first
    assert model.generate(PROMPT, 4, eos=first[0]) == []  # eos is never emitted
    assert model.generate(PROMPT, 0) == []
    assert model.generate([], 10) == []
    assert model.generate(np.array(PROMPT), 2) == first[:2]


def test_generate_stops_when_the_context_is_full(tmp_path, native):
    path = tmp_path / "short.gguf"
    fx.write_model(path, geometry=fx.Geometry(n_ctx=8))
    model = native.Model.load(str(path))
    assert len(model.generate(PROMPT, 3, eos=10**6 % 2**32)) == 3
    with pytest.raises(RuntimeError) as info:
        model.generate(PROMPT, 4, eos=999999)
    assert str(info.value) == "shape mismatch: expected 8, got 9"


@pytest.mark.parametrize(
    "tokens, message",
    [([-1], "token id -1 out of range for u32"), ([4294967296], "token id 4294967296 out of range for u32"),
     ([1, 2, -7, 2**40], "token id -7 out of range for u32")],
)
def test_token_ids_must_fit_u32(tokens, message, models, native):
    model = native.Model.load(str(models()[0]))
    with pytest.raises(ValueError) as info:
        model.generate(tokens, 1)
    assert str(info.value) == message


def test_generate_argument_conversions(models, native):
    model = native.Model.load(str(models()[0]))
    with pytest.raises(RuntimeError) as info:
        model.generate([4294967295], 1)
    assert str(info.value) == "missing tensor: token_embd row 4294967295"
    with pytest.raises(TypeError, match="argument 'greedy'"):
        model.generate([1], 1, 1)
    with pytest.raises(OverflowError):
        model.generate([1], -1)
    with pytest.raises(OverflowError):
        model.generate([1], 1, True, 2**32)
    with pytest.raises(TypeError, match="argument 'token_ids'"):
        model.generate("abc", 1)


def test_generate_from_several_threads(models, native):
    model = native.Model.load(str(models()[0]))
    expected = model.generate(PROMPT, 3)
    results = []

    def run():
        results.append(model.generate(PROMPT, 3))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


# ---- Model.load failures ------------------------------------------------------------

def test_load_failures(tmp_path, native):
    missing = tmp_path / "missing.gguf"
    with pytest.raises(ValueError) as info:
        native.Model.load(str(missing))
    assert str(info.value) == f"cannot read `{missing}`: No such file or directory (os error 2)"

    with pytest.raises(ValueError) as info:
        native.Model.load(str(tmp_path))
    assert str(info.value) == f"cannot read `{tmp_path}`: Is a directory (os error 21)"

    bad = tmp_path / "bad.gguf"
    bad.write_bytes(b"GGUX" + bytes(20))
    with pytest.raises(RuntimeError) as info:
        native.Model.load(str(bad))
    assert str(info.value) == f"cannot load `{bad}`: backend error: bad GGUF magic (expected 'GGUF')"

    # The exception follows the failing step, not the words of the message.
    tricky = tmp_path / "cannot read"
    tricky.write_bytes(b"not gguf")
    with pytest.raises(RuntimeError, match="^cannot load `"):
        native.Model.load(str(tricky))

    with pytest.raises(ValueError) as info:
        native.Model.load("a\0b")
    assert str(info.value) == "cannot read `a\0b`: file name contained an unexpected NUL byte"


def test_load_refuses_a_fifo_without_waiting(tmp_path, native):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(ValueError) as info:
        native.Model.load(str(fifo))
    assert str(info.value) == f"cannot read `{fifo}`: not a regular file"


def test_load_follows_symlinks(models, tmp_path, native):
    link = tmp_path / "link.gguf"
    link.symlink_to(models()[0])
    assert repr(native.Model.load(str(link))).startswith('Model(arch="bitnet-b1.58"')


@pytest.mark.parametrize("file_scale, metadata", [(0.1, 0.2), (0.0625, 0.3), (0.05, 0.05001), (0.07, 1.0e-3)])
def test_float_texts_are_shortest_round_trip(file_scale, metadata, tmp_path, native):
    # The stale-scale text prints three f32 values; each must read as numpy prints them.
    path = tmp_path / "stale.gguf"
    name = "blk.0.ffn_gate.weight"
    fx.write_model(path, stale=(name, metadata, file_scale))
    with pytest.raises(RuntimeError) as info:
        native.Model.load(str(path))
    v = np.float32(metadata)
    text = lambda x: str(np.float32(x))  # noqa: E731  (numpy's shortest round-trip digits)
    expected = (f"cannot load `{path}`: backend error: {name}: quarvel.i2s_scale metadata ({text(v)}, "
                f"f16 {text(np.float16(v))}) disagrees with the file's block scale "
                f"({text(np.float16(np.float32(file_scale)))}) — stale metadata from a different tensor "
                "generation; delete the key or re-run `quarvel repack` from the source file")
    assert str(info.value) == expected


def test_load_reports_model_errors(tmp_path, native):
    path = tmp_path / "arch.gguf"
    fx.finish(gguf.GGUFWriter(str(path), "llama"))
    with pytest.raises(RuntimeError) as info:
        native.Model.load(str(path))
    assert str(info.value) == (f"cannot load `{path}`: missing or mistyped GGUF metadata: "
                               "unsupported general.architecture `llama`")
