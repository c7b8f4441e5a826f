"""torch eager f32 causal GQA attention at the shapes of bench_gqa_attention, single thread.

The host attention runs on the calling thread only, so torch is limited to one thread too.
"""

import time

import torch

HEADS, KV_HEADS, HEAD_DIM = 24, 4, 256


def eager(q, k, v, past):
    tokens, rows = q.shape[1], k.shape[1]
    group = HEADS // KV_HEADS
    k = k.repeat_interleave(group, dim=0)
    v = v.repeat_interleave(group, dim=0)
    scores = torch.matmul(q, k.transpose(1, 2)) * HEAD_DIM ** -0.5
    visible = torch.arange(rows)[None, :] <= (past + torch.arange(tokens))[:, None]
    scores = scores.masked_fill(~visible, float("-inf"))
    return torch.matmul(torch.softmax(scores, dim=-1, dtype=torch.float32), v)


def main():
    torch.set_num_threads(1)
    for name, tokens, rows in [("prefill_512", 512, 512), ("prefill_2048", 2048, 2048), ("decode_4096", 1, 4096)]:
        q = torch.randn(HEADS, tokens, HEAD_DIM)
        k = torch.randn(KV_HEADS, rows, HEAD_DIM)
        v = torch.randn(KV_HEADS, rows, HEAD_DIM)
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            eager(q, k, v, rows - tokens)
            best = min(best, time.perf_counter() - t0)
        print(f"torch eager {name}: {best * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
