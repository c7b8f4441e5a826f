"""The conversion script's DeltaNet core (examples/qwen36_road/delta_rule.py, `chunk_gated_delta_rule`)
against transformers' own: its torch fallback of the chunked gated delta rule, its token-by-
token recurrence, and its whole DeltaNet module, at the miniature geometry and at the pinned
Qwen3.6-27B head geometry (16 key heads and 48 value heads of 128), on the threads torch runs
with here and on 1, 2 and 16. Two float32 evaluations of one rule agree to rounding, so every
comparison is relative to the size of the values compared.
"""


import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from qwen36_road import delta_rule  # noqa: E402
import miniature_qwen35 as miniature  # noqa: E402
from transformers.models.qwen3_5 import modeling_qwen3_5 as m  # noqa: E402

# Float32 rounding of sums over a chunk's 64 positions and a few hundred state products:
# the measured distance is about 3e-7 of the largest value.
RELATIVE = 1e-5


def close(ours, theirs):
    scale = theirs.abs().max().item()
    return (ours - theirs).abs().max().item() <= RELATIVE * max(scale, 1e-30)


def inputs(batch, tokens, key_heads, value_heads, key_dim, value_dim, seed, state=False):
    """Queries, keys and values as the DeltaNet layer hands them over, with its gates: beta in
    (0, 1) and the log decay -A softplus(a + dt) with A between 0.01 and 16."""
    g = torch.Generator().manual_seed(seed)
    q = torch.randn(batch, tokens, key_heads, key_dim, generator=g)
    k = torch.randn(batch, tokens, key_heads, key_dim, generator=g)
    v = torch.randn(batch, tokens, value_heads, value_dim, generator=g)
    beta = torch.randn(batch, tokens, value_heads, generator=g).sigmoid()
    a = torch.empty(value_heads).uniform_(0.01, 16, generator=g)
    decay = -a * torch.nn.functional.softplus(torch.randn(batch, tokens, value_heads, generator=g))
    initial = torch.randn(batch, value_heads, key_dim, value_dim, generator=g) if state else None
    return q, k, v, decay, beta, initial


# (batch, tokens, key heads, value heads, key dim, value dim, initial state, chunk)
CASES = [
    (1, 96, 2, 4, 32, 32, False, 64),        # the miniature geometry, a chunk and a half
    (2, 1, 2, 4, 32, 32, True, 64),          # one token, from a state
    (2, 130, 2, 4, 32, 32, True, 64),        # a ragged last chunk, two sequences
    (1, 100, 2, 4, 32, 32, False, 48),       # a chunk that is not a power of two
    (1, 200, 16, 48, 128, 128, False, 64),   # the pinned head geometry
    (1, 2048, 16, 48, 128, 128, False, 64),  # the pinned window
]


@pytest.fixture(params=[None, 1, 2, 16], ids=lambda n: f"threads={n or 'default'}")
def threads(request):
    saved = torch.get_num_threads()
    if request.param:
        torch.set_num_threads(request.param)
    yield
    torch.set_num_threads(saved)


REFERENCES = {}


def reference(case):
    """transformers' results for a case, made once on one thread: its triangular solves are
    what stalls on many threads, and they are not what these tests measure."""
    if case not in REFERENCES:
        *geometry, state, chunk = case
        q, k, v, decay, beta, initial = inputs(*geometry, seed=sum(geometry), state=state)
        saved = torch.get_num_threads()
        torch.set_num_threads(1)
        try:
            chunked = m.torch_chunk_gated_delta_rule(q, k, v, g=decay, beta=beta, chunk_size=chunk,
                                                     initial_state=initial, output_final_state=True,
                                                     use_qk_l2norm_in_kernel=True)
            # Token by token, with no chunks at all.
            recurrent = None if geometry[1] > 200 else m.torch_recurrent_gated_delta_rule(
                q, k, v, g=decay, beta=beta, initial_state=initial, output_final_state=True,
                use_qk_l2norm_in_kernel=True)
        finally:
            torch.set_num_threads(saved)
        REFERENCES[case] = (q, k, v, decay, beta, initial), chunked, recurrent
    return REFERENCES[case]


@pytest.mark.parametrize("case", CASES, ids=lambda c: "x".join(map(str, c[:6])) + ("+state" if c[6] else ""))
def test_the_chunked_rule_is_transformers_rule(case, threads):
    (q, k, v, decay, beta, initial), chunked, recurrent = reference(case)
    out, final = delta_rule.chunk_gated_delta_rule(q, k, v, g=decay, beta=beta, chunk_size=case[-1],
                                                   initial_state=initial, output_final_state=True,
                                                   use_qk_l2norm_in_kernel=True)
    for want, want_final in filter(None, (chunked, recurrent)):
        assert out.shape == want.shape and out.dtype == want.dtype and out.is_contiguous()
        assert close(out, want) and close(final, want_final)


def test_the_rule_keeps_the_callers_dtype_and_state():
    q, k, v, decay, beta, initial = inputs(1, 70, 2, 4, 32, 32, seed=5, state=True)
    kept = initial.clone()
    out, final = delta_rule.chunk_gated_delta_rule(q.bfloat16(), k.bfloat16(), v.bfloat16(), g=decay,
                                                   beta=beta, initial_state=initial, use_qk_l2norm_in_kernel=True)
    want, _ = m.torch_chunk_gated_delta_rule(q.bfloat16(), k.bfloat16(), v.bfloat16(), g=decay, beta=beta,
                                             initial_state=initial, use_qk_l2norm_in_kernel=True)
    assert final is None and out.dtype == torch.bfloat16 and torch.equal(initial, kept)
    # Both round float32 results to bfloat16: at most one unit in the last place apart.
    assert (out.float() - want.float()).abs().max().item() <= 2 ** -7 * want.float().abs().max().item()
    with pytest.raises(ValueError, match="packed sequences"):
        delta_rule.chunk_gated_delta_rule(q, k, v, g=decay, beta=beta, cu_seqlens=torch.tensor([0, 70]))


@pytest.mark.parametrize("n", [1, 2, 5, 48, 64])
def test_unit_lower_inverse(n):
    g = torch.Generator().manual_seed(n)
    a = torch.randn(3, 2, n, n, generator=g) * 0.3
    inverse = delta_rule.unit_lower_inverse(a)
    lower = torch.eye(n) + a.tril(-1)
    want = torch.linalg.solve_triangular(lower.double(), torch.eye(n, dtype=torch.float64).expand_as(lower),
                                         upper=False)
    assert inverse.shape == a.shape and inverse.dtype == a.dtype
    assert (inverse.double() - want).abs().max().item() <= RELATIVE * want.abs().max().item()
    assert torch.equal(inverse.triu(1), torch.zeros_like(inverse)) and torch.equal(inverse.diagonal(0, -2, -1),
                                                                                   torch.ones(3, 2, n))


def test_the_deltanet_module_with_the_chunked_rule():
    """transformers' DeltaNet layer of the miniature checkpoint, its core swapped in by the
    script's context, against the same layer with its own core."""
    text = transformers_text_config()
    torch.manual_seed(0)
    layer = m.Qwen3_5GatedDeltaNet(text, 0).eval()
    x = torch.randn(2, 150, text.hidden_size)
    with torch.no_grad():
        want = layer(x)
        with delta_rule.chunked_delta_rule():
            assert m.torch_chunk_gated_delta_rule is delta_rule.chunk_gated_delta_rule
            out = layer(x)
    assert m.torch_chunk_gated_delta_rule is not delta_rule.chunk_gated_delta_rule
    assert close(out, want)


def transformers_text_config():
    import copy

    import transformers

    return transformers.Qwen3_5Config(**copy.deepcopy(miniature.config_json())).text_config
