"""Baselines that C++ benchmarks time in the same run, over a line protocol.

A benchmark starts this script once and writes one request per line; each answer is one
line: the best wall time in seconds over the requested repetitions, or "error <text>".
Tensors are made once per shape and kept, so alternated rounds time the same data.

  mm M N K THREADS REPS     torch.mm(x, w.T, out=y) in float32: x M×K, w N×K of ±1 and 0
  attn T R THREADS REPS     causal GQA attention in torch eager float32 at the Qwen3.6-27B
                            full-attention geometry, T query tokens over R cached rows
  qwen35 T PAST THREADS REPS
                            transformers' Qwen3.5 text model in eager float32 at the
                            Qwen3.6-27B widths with 4 layers (three DeltaNet, one full
                            attention) and a vocabulary of 8192: T new tokens after PAST
                            cached ones (the cache is filled once, untimed)
  quit
"""

import sys
import warnings

import torch

from timing import best_seconds  # the script's own folder is first on sys.path

HEADS, KV_HEADS, HEAD_DIM = 24, 4, 256
_cache = {}


def mm(m, n, k, threads, reps):
    torch.set_num_threads(threads)
    key = ("mm", m, n, k)
    if key not in _cache:
        gen = torch.Generator().manual_seed(1)
        w = torch.randint(-1, 2, (n, k), generator=gen).to(torch.float32)
        x = torch.randn(m, k, generator=gen)
        _cache[key] = (x, w.t(), torch.empty(m, n))
    x, wt, y = _cache[key]
    return best_seconds(lambda: torch.mm(x, wt, out=y), reps)


def _eager_attention(q, k, v, past):
    tokens, rows = q.shape[1], k.shape[1]
    group = HEADS // KV_HEADS
    k = k.repeat_interleave(group, dim=0)
    v = v.repeat_interleave(group, dim=0)
    scores = torch.matmul(q, k.transpose(1, 2)) * HEAD_DIM**-0.5
    visible = torch.arange(rows)[None, :] <= (past + torch.arange(tokens))[:, None]
    scores = scores.masked_fill(~visible, float("-inf"))
    return torch.matmul(torch.softmax(scores, dim=-1, dtype=torch.float32), v)


def attn(tokens, rows, threads, reps):
    torch.set_num_threads(threads)
    key = ("attn", tokens, rows)
    if key not in _cache:
        gen = torch.Generator().manual_seed(3)
        _cache[key] = (
            torch.randn(HEADS, tokens, HEAD_DIM, generator=gen),
            torch.randn(KV_HEADS, rows, HEAD_DIM, generator=gen),
            torch.randn(KV_HEADS, rows, HEAD_DIM, generator=gen),
        )
    q, k, v = _cache[key]
    with torch.inference_mode():
        return best_seconds(lambda: _eager_attention(q, k, v, rows - tokens), reps)


def _qwen35_model():
    if "qwen35" not in _cache:
        from transformers import Qwen3_5ForCausalLM, Qwen3_5TextConfig

        torch.manual_seed(5)
        config = Qwen3_5TextConfig(
            vocab_size=8192,
            hidden_size=5120,
            intermediate_size=17408,
            num_hidden_layers=4,
            num_attention_heads=24,
            num_key_value_heads=4,
            head_dim=256,
            linear_conv_kernel_dim=4,
            linear_key_head_dim=128,
            linear_value_head_dim=128,
            linear_num_key_heads=16,
            linear_num_value_heads=48,
            layer_types=["linear_attention"] * 3 + ["full_attention"],
            rope_parameters={"rope_type": "default", "rope_theta": 10_000_000.0, "partial_rotary_factor": 0.25},
        )
        config._attn_implementation = "eager"
        _cache["qwen35"] = Qwen3_5ForCausalLM(config).to(torch.float32).eval()
    return _cache["qwen35"]


def qwen35(tokens, past, threads, reps):
    torch.set_num_threads(threads)
    model = _qwen35_model()
    ids = (torch.arange(past + tokens) * 2654435761 % 8192).unsqueeze(0)
    with torch.inference_mode():
        if past == 0:
            return best_seconds(lambda: model(ids, use_cache=True), reps)
        cache = model(ids[:, :past], use_cache=True).past_key_values
        return best_seconds(lambda: model(ids[:, past:], cache=cache, use_cache=True), reps)


REQUESTS = {"mm": mm, "attn": attn, "qwen35": qwen35}


def main():
    warnings.simplefilter("ignore")
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        try:
            print(REQUESTS[words[0]](*map(int, words[1:])), flush=True)
        except Exception as e:  # the benchmark shows the text instead of a number
            print("error", type(e).__name__, str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
