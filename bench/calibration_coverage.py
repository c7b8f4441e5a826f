"""What the calibration windows feed: a small Qwen 3.5 model trained here on three kinds of text
(English-like prose in c4's layout, mathematics in open-web-math's, Python in starcoderdata's,
from examples/sample_corpus.py's structured generators), converted by the conversion script's
road under each curvature kind, once with the prefix calibration (the partition's first
windows: all c4) and once with the covering one (the three datasets' windows interleaved), and
each profile run in ONNX Runtime on held-out windows of the pack's evaluation partition beside
the unquantized model. The model trains on the pack's refinement and validation partitions, so
its training, calibration and held-out text never share a source row.

Per kind, profile and held-out dataset, and over the three mixed as the evaluation partition
holds them, it prints the KL divergence of the profile's next-token distribution from the
unquantized model's (nats, the mean over the positions of a window, then over windows, with
its standard error over windows) and the share of positions where both pick the same token,
for the prefix and the covering calibration side by side, with their difference paired window
by window and on how many windows the covering calibration's KL is the lower; then each Fisher
kind's compact-v1 KL against input-hessian's under each calibration, and whether the targets
hold (compact-v1's KL on math and code lower with the covering windows under every kind, on c4
within the prefix's standard error).

    python bench/calibration_coverage.py --dir DIR [--sequences 128] [--eval-windows 32]

Everything is kept under --dir: the generated datasets, the tokenizer, the token pack, the
trained checkpoint (a rerun skips the training), the six run directories (a rerun reuses every
stage of each, as a rerun of the conversion script does) and each run's held-out figures. A
checkpoint trained anew needs new run directories: remove DIR/runs. The conversion functions
come from the test build's module with its pin set to the model's config.json, as in
examples/demo.py.
"""

import argparse
import hashlib
import json
import math
import os
import pathlib
import platform
import shutil
import time

import numpy as np

from qwen36_road.facts import CURVATURES, PROFILES, TOKENS_PER_SEQUENCE
from qwen36_road.options import Options
import demo  # noqa: E402
import miniature_qwen35 as miniature  # noqa: E402
import sample_corpus  # noqa: E402
import stage7_token_pack  # noqa: E402

# The model: hidden size 256, three decoder layers (two DeltaNet, one full attention) and a
# vocabulary of 2048 ids, trained on the pack's refinement and validation partitions.
GEOMETRY = miniature.Geometry(hidden=256, intermediate=768, layers=3, interval=3, heads=4, kv_heads=2, head_dim=64,
                              linear_key_heads=2, linear_key_dim=64, linear_value_heads=4, linear_value_dim=64)
VOCAB = 2048
TOKENIZER_VOCAB = VOCAB - 64
# Rows enough for a whole pack: c4 gives 1024 windows of 2048 tokens, the others 512 each.
ROWS = {"allenai/c4": 9600, "open-web-math/open-web-math": 5600, "bigcode/starcoderdata": 5600}
DATASET_NAMES = {"allenai/c4": "c4", "open-web-math/open-web-math": "math", "bigcode/starcoderdata": "code"}
TRAINING = ("refinement", "validation")
MEASURES = ("kl", "agree")
# The datasets' shares of the evaluation partition, which weigh the mixed figures.
MIX = {"c4": 0.5, "math": 0.25, "code": 0.25}


def log(line):
    print(line, flush=True)


def machine():
    name = platform.processor() or "unknown CPU"
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                name = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    import torch

    return f"{name}, {os.cpu_count()} cores, torch {torch.__version__} on {torch.get_num_threads()} threads"


def published(path, make):
    """`path`, made by `make(staging path)` under a name of its own and renamed onto it."""
    if not path.exists():
        partial = path.with_name(path.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        make(partial)
        partial.rename(path)
    return path


def pack_identity(manifest_path):
    m = json.loads(pathlib.Path(manifest_path).read_text())
    return stage7_token_pack.PackIdentity(str(manifest_path), m["pack_id"], m["tokenizer_digest"],
                                          m["tokenizer_vocab_size"])


def windows_by_dataset(shipped, pack, partition, count=None, tokens=TOKENS_PER_SEQUENCE):
    """{dataset: (windows, tokens) int64} of a partition of the pack, its first `count` windows of
    each dataset (all with None) in partition order, read through the shipped reader."""
    records = json.loads(pathlib.Path(pack.manifest_path).read_text())["partitions"][partition]["sequences"]
    reader = stage7_token_pack_reader(shipped, pack)
    out = {}
    for repo, name in DATASET_NAMES.items():
        indices = [i for i, r in enumerate(records) if r["dataset_repo_id"] == repo][:count]
        rows = []
        for i in indices:
            batch = reader.read_sequences(partition, i, 1)
            assert batch.sequence_ids == [records[i]["id"]]
            rows.append(np.frombuffer(batch.tokens_u32le, dtype="<u4")[:tokens])
        out[name] = np.stack(rows).astype(np.int64)
    reader.finish()
    return out


def stage7_token_pack_reader(shipped, pack):
    return shipped.Stage7TokenEvidencePack(*pack.reader_arguments())


def trainer(shipped, pack, a):
    """Trains the model in place on the training partitions' windows, cut into pieces of
    --train-tokens, with AdamW under a warmup and a cosine decay."""

    def train(model):
        import torch

        torch.manual_seed(a.seed)
        pieces = np.concatenate([w.reshape(-1, a.train_tokens) for p in TRAINING
                                 for w in windows_by_dataset(shipped, pack, p).values()])
        rng = np.random.default_rng(a.seed)
        model.train()
        optimizer = torch.optim.AdamW(model.parameters(), lr=a.lr, betas=(0.9, 0.95), weight_decay=0.1)
        warmup = max(1, a.train_steps // 20)
        schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda s: min(1.0, (s + 1) / warmup) * (
            0.1 + 0.45 * (1 + math.cos(math.pi * min(1.0, s / a.train_steps)))))
        began, seen = time.monotonic(), []
        for step in range(a.train_steps):
            ids = torch.from_numpy(pieces[rng.integers(0, len(pieces), size=a.train_batch)])
            logits = model(input_ids=ids).logits
            loss = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]), ids[:, 1:].reshape(-1))
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimizer.step()
            schedule.step()
            seen.append(float(loss.detach()))
            if (step + 1) % 50 == 0 or step + 1 == a.train_steps:
                log(f"train: step {step + 1} of {a.train_steps}, loss {np.mean(seen[-50:]):.3f}, "
                    f"{time.monotonic() - began:.0f} s")

    return train


def write_tokenizer(directory, seed):
    """The tokenizer files the checkpoint will carry, the chat template among them (the
    tokenizer digest the pack is cut with covers it)."""
    sample_corpus.write_sample_tokenizer(directory, TOKENIZER_VOCAB, seed, sample_corpus.structured_rows)
    name = "chat_template.jinja"
    (directory / name).write_text(miniature.ASSETS[name])


def inputs(shipped, a):
    """The datasets, the tokenizer, the pack and the trained checkpoint under --dir, each made
    once and reused."""
    root = a.dir
    root.mkdir(parents=True, exist_ok=True)
    datasets = root / "datasets"
    published(datasets, lambda d: sample_corpus.write_sample_datasets(d, ROWS, a.seed, sample_corpus.structured_rows))
    dirs = {repo: str(datasets / repo.replace("/", "__")) for repo in ROWS}
    tokenizer = published(root / "tokenizer", lambda d: write_tokenizer(d, a.seed))
    if not (root / "pack").exists():
        stage7_token_pack.write_token_pack(tokenizer, dirs, root / "pack", log=log)
    pack = pack_identity(root / "pack" / stage7_token_pack.MANIFEST_NAME)
    checkpoint = root / "checkpoint"
    if (checkpoint / "model.safetensors").exists():
        log(f"reusing the trained checkpoint {checkpoint}")
        return miniature.MiniatureCheckpoint.load(checkpoint), pack
    shutil.rmtree(checkpoint, ignore_errors=True)
    began = time.monotonic()
    model = miniature.MiniatureCheckpoint(
        checkpoint, tokenizer_writer=lambda d: [shutil.copy2(f, d) for f in tokenizer.iterdir()], vocab=VOCAB,
        seed=a.seed, geometry=GEOMETRY, train=trainer(shipped, pack, a))
    log(f"trained and wrote {checkpoint} in {time.monotonic() - began:.0f} s")
    return model, pack


def run_options(shipped, checkpoint, pack, a, kind, calibration):
    return Options(checkpoint=checkpoint.dir, pack=pathlib.Path(pack.manifest_path), pack_id=pack.pack_id,
                   out=a.dir / "runs" / f"{kind}-{calibration}", sequences=a.sequences, tokens=a.tokens,
                   calibration=calibration, batch=a.batch, curvature=kind, revision=demo.build_revision(shipped))


def log_probabilities(model, ids):
    import torch

    with torch.no_grad():
        # Kept in float32 (their error is far below any difference measured here).
        return torch.log_softmax(model(input_ids=torch.from_numpy(ids)).logits.double(), dim=-1).float().numpy()


def measured(reference, logits):
    """Per window: the mean over positions of KL(reference || logits) and the share of
    positions whose argmax agrees."""
    out = {m: [] for m in MEASURES}
    for want, got in zip(reference, logits):
        want, got = want.astype(np.float64), got.astype(np.float64)
        got = got - got.max(-1, keepdims=True)
        got = got - np.log(np.exp(got).sum(-1, keepdims=True))
        out["kl"].append(float((np.exp(want) * (want - got)).sum(-1).mean()))
        out["agree"].append(float((want.argmax(-1) == got.argmax(-1)).mean()))
    return out


def onnx_logits(shipped, directory, windows):
    model = shipped.QwenOnnxModel.load(str(directory))
    rows = []
    for ids in windows:
        out = model.forward_language(ids.tolist())
        rows.append(np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape))
    return rows


def evaluate(shipped, o, held_out, reference, a):
    """The run's figures per profile and held-out dataset, kept in the run directory."""
    path = o.out / "held-out.json"
    key = {"eval_windows": a.eval_windows, "eval_tokens": a.eval_tokens,
           "bundle": hashlib.sha256((o.bundle / "quarvel.json").read_bytes()).hexdigest()}
    if path.exists():
        kept = json.loads(path.read_text())
        if kept.get("key") == key:
            return kept["figures"]
    figures = {}
    for profile in PROFILES:
        figures[profile] = {name: measured(reference[name], onnx_logits(shipped, o.onnx(profile), windows))
                            for name, windows in held_out.items()}
    path.write_text(json.dumps({"key": key, "figures": figures}, indent=1) + "\n")
    return figures


def mean_se(values):
    v = np.asarray(values, dtype=np.float64)
    return float(v.mean()), float(v.std(ddof=1) / math.sqrt(len(v))) if len(v) > 1 else 0.0


def summary(per_dataset):
    """{dataset: (mean, standard error)} of per-window figures, and "mixed": the datasets
    weighed by their shares of the evaluation partition (the windows are independent)."""
    out = {name: mean_se(values) for name, values in per_dataset.items()}
    out["mixed"] = (sum(MIX[n] * out[n][0] for n in MIX), math.sqrt(sum((MIX[n] * out[n][1]) ** 2 for n in MIX)))
    return out


def paired(a, b):
    """a - b window by window, per dataset."""
    return {name: np.subtract(a[name], b[name]) for name in a}


def table(results, source_loss, kinds):
    lines = ["held-out loss of the unquantized model (nats a token): " +
             ", ".join(f"{name} {loss:.3f}" for name, loss in source_loss.items()) +
             f" (uniform: log({VOCAB}) = {math.log(VOCAB):.2f})", "",
             "KL from the unquantized model (nats a position) and argmax agreement, mean +- standard error over "
             "held-out windows;",
             "mixed: the datasets weighed as the evaluation partition holds them (c4 1/2, math 1/4, code 1/4); "
             "delta = covering - prefix,",
             "paired by window; lower = windows where covering's KL is the lower", "",
             f"{'kind':22s}{'profile':18s}{'text':7s}{'KL prefix':>17s}{'KL covering':>17s}{'delta':>17s}"
             f"{'lower':>7s}{'agree prefix':>15s}{'agree covering':>16s}"]
    for kind in kinds:
        for profile in PROFILES:
            prefix, covering = (results[(kind, c)][profile] for c in ("prefix", "covering"))
            kl = [summary({n: r[n]["kl"] for n in DATASET_NAMES.values()}) for r in (prefix, covering)]
            agree = [summary({n: r[n]["agree"] for n in DATASET_NAMES.values()}) for r in (prefix, covering)]
            delta = summary(paired({n: covering[n]["kl"] for n in MIX}, {n: prefix[n]["kl"] for n in MIX}))
            for name in (*DATASET_NAMES.values(), "mixed"):
                lower = (f"{int(np.sum(np.less(covering[name]['kl'], prefix[name]['kl']))):4d}/"
                         f"{len(prefix[name]['kl']):<2d}" if name in MIX else " " * 7)
                (kp, sp), (kc, sc), (d, sd) = kl[0][name], kl[1][name], delta[name]
                (ap, sap), (ac, sac) = agree[0][name], agree[1][name]
                lines.append(f"{kind:22s}{profile:18s}{name:7s}{kp:9.4f} +-{sp:.4f}{kc:9.4f} +-{sc:.4f}{d:+9.4f} +-"
                             f"{sd:.4f}{lower}{ap:8.1%} +-{sap:.1%}{ac:9.1%} +-{sac:.1%}")
    if "input-hessian" in kinds and len(kinds) > 1:
        lines += ["", "compact-v1: each Fisher kind's KL minus input-hessian's, paired by window, under each "
                      "calibration", f"{'kind':22s}{'text':7s}{'prefix':>17s}{'covering':>17s}"]
        for kind in kinds:
            if kind == "input-hessian":
                continue
            rows = [summary(paired({n: results[(kind, c)]["compact-v1"][n]["kl"] for n in MIX},
                                   {n: results[("input-hessian", c)]["compact-v1"][n]["kl"] for n in MIX}))
                    for c in ("prefix", "covering")]
            for name in (*MIX, "mixed"):
                lines.append(f"{kind:22s}{name:7s}" + "".join(f"{r[name][0]:+9.4f} +-{r[name][1]:.4f}" for r in rows))
    return lines


def targets(results, kinds):
    """compact-v1's held-out KL on math and on code below the prefix's for every kind under the
    covering calibration, and on c4 within the prefix's standard error."""
    lines, held = [], True
    for kind in kinds:
        prefix, covering = (results[(kind, c)]["compact-v1"] for c in ("prefix", "covering"))
        for name in ("math", "code"):
            ok = mean_se(covering[name]["kl"])[0] < mean_se(prefix[name]["kl"])[0]
            held &= ok
            lines.append(f"{kind} compact-v1 {name}: covering below prefix: {'holds' if ok else 'FAILS'}")
        (p, se), c = mean_se(prefix["c4"]["kl"]), mean_se(covering["c4"]["kl"])[0]
        ok = c <= p + se
        held &= ok
        lines.append(f"{kind} compact-v1 c4: covering {c:.4f} within prefix {p:.4f} + its standard error {se:.4f}: "
                     f"{'holds' if ok else 'FAILS'}")
    return lines, held


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", type=pathlib.Path, required=True,
                    help="where everything is made and kept: a rerun reuses the trained checkpoint and the runs")
    ap.add_argument("--sequences", type=int, default=128,
                    help="calibration windows of each conversion (default 128, the conversion script's)")
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE,
                    help=f"tokens of each calibration window (default {TOKENS_PER_SEQUENCE}, all)")
    ap.add_argument("--batch", type=int, default=8, help="calibration windows per forward pass (default 8)")
    ap.add_argument("--eval-windows", type=int, default=32,
                    help="held-out windows of each dataset, from the evaluation partition (default 32)")
    ap.add_argument("--eval-tokens", type=int, default=1024,
                    help="tokens of each held-out window, its first ones (default 1024)")
    ap.add_argument("--kinds", default=",".join(CURVATURES),
                    help="the curvature kinds to convert with, comma separated (default all three)")
    ap.add_argument("--train-steps", type=int, default=400, help="training steps (default 400)")
    ap.add_argument("--train-batch", type=int, default=16, help="pieces a training step (default 16)")
    ap.add_argument("--train-tokens", type=int, default=512,
                    help="tokens of a training piece, a divisor of 2048 (default 512)")
    ap.add_argument("--lr", type=float, default=3e-3, help="the training's peak learning rate (default 3e-3)")
    ap.add_argument("--seed", type=int, default=0, help="the seed of the text, the model and the training (default 0)")
    ap.add_argument("--threads", type=int, default=8, help="torch threads (default 8)")
    a = ap.parse_args(argv)
    kinds = a.kinds.split(",")
    if not set(kinds) <= set(CURVATURES) or TOKENS_PER_SEQUENCE % a.train_tokens:
        ap.error(f"--kinds takes {', '.join(CURVATURES)}; --train-tokens divides {TOKENS_PER_SEQUENCE}")
    import torch

    torch.set_num_threads(a.threads)
    from quarvel import _quarvel as shipped

    testing = demo.testing_module(shipped)
    log(machine())
    checkpoint, pack = inputs(shipped, a)
    held_out = windows_by_dataset(shipped, pack, "evaluation", a.eval_windows, a.eval_tokens)
    reference = {name: [log_probabilities(checkpoint.model, w[None])[0] for w in windows]
                 for name, windows in held_out.items()}
    source_loss = {name: float(np.mean([-lp[np.arange(len(w) - 1), w[1:]].mean() for lp, w in zip(reference[name],
                                                                                                   windows)]))
                   for name, windows in held_out.items()}
    results, seconds = {}, {}
    for kind in kinds:
        for calibration in ("prefix", "covering"):
            o = run_options(shipped, checkpoint, pack, a, kind, calibration)
            began = time.monotonic()
            demo.convert_miniature(shipped, testing, o, log=lambda line: None)
            seconds[(kind, calibration)] = time.monotonic() - began
            results[(kind, calibration)] = evaluate(shipped, o, held_out, reference, a)
            log(f"{kind} {calibration}: converted (or reused) in {seconds[(kind, calibration)]:.0f} s and measured")
    print()
    print(f"{a.sequences} calibration windows of {a.tokens} tokens; {a.eval_windows} held-out windows of "
          f"{a.eval_tokens} tokens per dataset; {machine()}")
    print("\n".join(table(results, source_loss, kinds)))
    lines, held = targets(results, kinds)
    print()
    print("\n".join(lines))
    print(f"targets {'hold' if held else 'do not all hold'}" + ("" if len(kinds) == len(CURVATURES) else
                                                                " (for the kinds run)"))


if __name__ == "__main__":
    main()
