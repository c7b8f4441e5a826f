"""The gated delta rule of the DeltaNet layers, over chunks of the sequence and made of batched
matrix products only, so that the capture's activations do not depend on which of
transformers' kernels a machine has installed.
"""

from __future__ import annotations

import contextlib


def unit_lower_inverse(a):
    """The inverse of I + A for the strictly lower triangle A of each trailing (n, n) matrix of
    a (its diagonal and upper triangle are ignored), by doubling: the inverse of each diagonal
    block of size 2s is made from its two halves' inverses, [[P, 0], [-Q L P, Q]] where P and
    Q invert the halves and L is the block below the diagonal. Every step is a batched matrix
    product over all blocks at once, and in exact arithmetic it is forward substitution."""
    import torch

    n = a.shape[-1]
    width = 1 << (n - 1).bit_length()
    flat = a.reshape(-1, n, n)
    if width != n:
        # Zero rows and columns below and right: the padded inverse is [[inverse, 0], [0, I]].
        flat = torch.nn.functional.pad(flat, (0, width - n, 0, width - n))
    count = flat.shape[0]
    inverse = torch.ones(count, width, 1, 1, dtype=a.dtype, device=a.device)
    s = 1
    while s < width:
        k = width // (2 * s)
        # The k diagonal blocks of size 2s as (count, k, 2s, 2s), and in each the block below its diagonal.
        blocks = flat.view(count, k, 2 * s, k, 2 * s).diagonal(dim1=1, dim2=3).permute(0, 3, 1, 2)
        upper, lower = inverse[:, 0::2], inverse[:, 1::2]
        joined = torch.zeros(count, k, 2 * s, 2 * s, dtype=a.dtype, device=a.device)
        joined[..., :s, :s] = upper
        joined[..., s:, s:] = lower
        joined[..., s:, :s] = -(lower @ blocks[..., s:, :s] @ upper)
        inverse, s = joined, 2 * s
    return inverse.view(*a.shape[:-2], width, width)[..., :n, :n]


def chunk_gated_delta_rule(query, key, value, g, beta, chunk_size=64, initial_state=None, output_final_state=False,
                           use_qk_l2norm_in_kernel=False, **kwargs):
    """The gated delta rule over chunks of the sequence, as transformers' torch fallback
    computes it (same arguments and results), with its two batched triangular solves replaced
    by one inverse made of matrix products (`unit_lower_inverse`). On a CPU those solves run
    as many tiny parallel regions, which stall for whole scheduler slices whenever another
    process holds a core; here every step is a batched product or an elementwise pass, and the
    scan over chunks takes two products a chunk. Everything is laid out chunk first, so that
    one chunk's matrices are contiguous for the scan, and the products with keys and queries
    are made once per key head for the value heads that share it."""
    import torch
    import torch.nn.functional as F

    if kwargs.get("cu_seqlens") is not None or kwargs.get("seq_idx") is not None:
        raise ValueError("the chunked gated delta rule keeps no packed sequences apart")
    dtype, f32 = query.dtype, torch.float32
    batch, tokens, key_heads, key_dim = key.shape
    value_heads, value_dim = value.shape[-2:]
    group, c = value_heads // key_heads, chunk_size
    pad = -tokens % c
    chunks, heads = (tokens + pad) // c, batch * value_heads

    def by_chunk(x, per_key_head=False):
        """(batch, tokens, heads[, d]) as float32 (chunks, batch, key heads, 1 or group, c[, d])."""
        if pad:
            x = F.pad(x, (0, 0) * (x.dim() - 2) + (0, pad))
        x = x.unflatten(1, (chunks, c)).unflatten(3, (key_heads, 1 if per_key_head else group))
        x = x.permute((1, 0, 3, 4, 2) + tuple(range(5, x.dim())))
        return torch.empty(x.shape, dtype=f32, device=x.device).copy_(x)

    q, k = by_chunk(query, True), by_chunk(key, True)
    if use_qk_l2norm_in_kernel:
        q = q * torch.rsqrt((q * q).sum(-1, keepdim=True) + 1e-6)
        k = k * torch.rsqrt((k * k).sum(-1, keepdim=True) + 1e-6)
    q = q * key_dim ** -0.5
    v, beta, decay = by_chunk(value), by_chunk(beta), by_chunk(g).cumsum(-1)
    # The decay from position j to position i of a chunk, exp(decay_i - decay_j), for j <= i.
    later = torch.ones(c, c, dtype=torch.bool, device=q.device).triu(1)
    pairwise = (decay.unsqueeze(-1) - decay.unsqueeze(-2)).masked_fill(later, float("-inf")).exp()
    inverse = unit_lower_inverse((k @ k.mT) * beta.unsqueeze(-1) * pairwise)
    attention = (q @ k.mT) * pairwise
    growth = decay.exp()
    # The values and the decayed keys through the inverse, each scaled by beta first: the
    # scaling is a scaling of the inverse's columns, and the keys are shared by the group.
    new_values = (inverse * beta.unsqueeze(-2)) @ v
    decayed_keys = ((inverse * (beta * growth).unsqueeze(-2)).flatten(3, 4) @ k.squeeze(3)).unflatten(3, (group, c))
    q = q * growth.unsqueeze(-1)
    k = k * (decay[..., -1:] - decay).exp().unsqueeze(-1)
    chunk_decay = decay[..., -1].exp().reshape(chunks, heads, 1, 1)
    new_values = new_values.reshape(chunks, heads, c, value_dim)
    decayed_keys = decayed_keys.reshape(chunks, heads, c, key_dim)
    q, k = q.reshape(chunks, heads, c, key_dim), k.reshape(chunks, heads, c, key_dim)
    attention = attention.reshape(chunks, heads, c, c)

    # The scan keeps every chunk's state and correction as a new tensor (no output buffers
    state = torch.zeros(heads, key_dim, value_dim, dtype=f32, device=q.device) if initial_state is None else \
        initial_state.reshape(heads, key_dim, value_dim).to(f32)
    # written in place), and takes the chunks apart once (autograd gathers their gradients
    # in one pass, where indexing would write each one into a zeroed whole).
    before, corrections = [], []
    for values, keys, decays, written in zip(new_values.unbind(), decayed_keys.unbind(), chunk_decay.unbind(),
                                             k.unbind()):
        # What the chunk writes is what its values add to what the state already predicts.
        before.append(state)
        corrections.append(torch.baddbmm(values, keys, state, alpha=-1))
        state = torch.baddbmm(state * decays, written.mT, corrections[-1])
    # Every chunk's reading of the state before it and of its own positions, at once.
    flat = chunks * heads
    corrected, before = torch.stack(corrections), torch.stack(before)
    out = torch.baddbmm(attention.reshape(flat, c, c) @ corrected.reshape(flat, c, value_dim),
                        q.reshape(flat, c, key_dim), before.reshape(flat, key_dim, value_dim))
    result = torch.empty(batch, chunks, c, value_heads, value_dim, dtype=dtype, device=q.device)
    result.copy_(out.view(chunks, batch, value_heads, c, value_dim).permute(1, 0, 3, 2, 4))
    result = result.view(batch, chunks * c, value_heads, value_dim)[:, :tokens].contiguous()
    final = state.reshape(batch, value_heads, key_dim, value_dim).clone() if output_final_state else None
    return result, final


@contextlib.contextmanager
def chunked_delta_rule():
    """transformers' DeltaNet layers compute their core with `chunk_gated_delta_rule` while
    this is entered, on every device, so that the activations do not depend on which of
    transformers' kernels a machine has installed."""
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    saved = m.torch_chunk_gated_delta_rule
    m.torch_chunk_gated_delta_rule = chunk_gated_delta_rule
    try:
        yield
    finally:
        m.torch_chunk_gated_delta_rule = saved
