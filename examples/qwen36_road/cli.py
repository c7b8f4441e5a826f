"""Convert Qwen3.6-27B to ternary form with quarvel: from the Hugging Face checkpoint to a
published bundle of two profiles, run on the host runtime and in ONNX Runtime.

The stages, each resumable (a rerun reuses what is already durable):

  admission   the checkpoint is opened, content-identified and its proof written in OUT/work
  capture     the calibration windows of the stage-7 token pack run through the model one
              decoder layer at a time (under the Fisher kinds a forward sweep, the loss at
              the heads and a backward sweep from the top layer down: "curvature kinds"
              below); every converted matrix gets its curvature evidence record in
              OUT/evidence (the long stage)
  masters     every matrix is fitted tile by tile as 1 to 3 ternary planes (hours)
  packages    the plane counts of both profiles are selected under the byte ceilings, both
              packages are written, admitted and published with the preserved BF16 tensors
              and the Hugging Face assets as a new bundle directory OUT/bundle
  verify      the published packages, preserved tensors and assets are verified again
  host        both profiles are loaded in the host runtime and run the prompt
  export      each profile is exported as an ONNX bundle, OUT/onnx-<profile>
  onnx        the prompt runs through QwenOnnxModel in ONNX Runtime

Every option and input is checked before the first stage: the ranges, the Hugging Face
files the bundle carries, the pack against its id and the checkpoint's tokenizer, the device,
and a run directory's earlier settings. Nothing is downloaded: the checkpoint, the token pack
and the datasets it was cut from are local directories.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import stage7_token_pack

from .facts import (CALIBRATION, CALIBRATIONS, CAPTURE_RECIPE, CURVATURES, DAMPING, DTYPE, DTYPES, LOSSES, PACKINGS,
    PINNED_REPOSITORY, PINNED_REVISION, TOKENS_PER_SEQUENCE, Interrupted, RoadError, RunFailure, shipped_road)
from .options import Options
from .stages import convert


HELP_EPILOG = """
stages at Qwen3.6-27B (the README's table has the figures, from bench/pinned_capture.py,
  bench/master_fit_profile.md and bench/pinned_chain.md): the capture is the long stage, the
  masters' fit next (6.2 to 8 h with d2 or b3 on 8 cores, 12.6 to 16.7 h with s34), then the
  packages and publication (21 minutes), the rest minutes each.

curvature kinds (--curvature, default input-hessian): what weighs a matrix's error in its fit.
  Every record holds the mean input Gram block of each 128 input columns and one output
  curvature per row; the kinds differ in what the rows are weighted by.
  input-hessian          every row's output curvature is 1: the fit minimises the error of
                         each matrix's outputs on the calibration activations. Cost: one
                         forward sweep (each layer's weights read once); the scratch holds two
                         hidden-state arrays (2 x 5.4 GB at 128 windows).
  guided-fisher          the loss is the next-token cross-entropy of the calibration tokens,
                         summed over every position that has a next token in its window. A
                         row's output curvature is the mean over positions of the squared
                         gradient of that loss at the row's output, and the Gram blocks are
                         those of the same inputs, so the fit weighs each row's error by how
                         much it moves the loss.
  forward-kl-kronecker   the loss is the KL divergence from the model's own next-token
                         distribution: at every position one label is drawn from the model's
                         distribution there (by a hash of --seed, the window and the
                         position, so a resumed capture draws the same), and the gradient is
                         that label's cross-entropy gradient: over the draws its square
                         averages to the KL's curvature at the source model (the model's own
                         Fisher). It needs no labels from the text.
  Both Fisher kinds take the gradients layer-wise: a forward sweep keeps every decoder layer's
  input in the scratch (float32), the loss is taken at the language head, and a backward sweep
  from the top layer down reloads one layer at a time, runs its forward again from the stored
  input under autograd, takes the gradient from the layer above back through it and feeds each
  linear its inputs and its output gradient. The token embedding's rows are weighted by the
  gradient at its output (one row per token), the language head's by the gradient of the
  logits (one row per vocabulary entry, in slices under the batch budget), and the drafter's
  by the same loss of its own prediction (the token after next), which stops at the drafter's
  inputs. Cost: each layer's weights read twice, the language head's rows read, and per layer
  a forward, a forward again and a backward: on a 16-core CPU a window took 3.19 times the
  input-Hessian capture's time, 381 s against 119 s (bench/pinned_capture.py), at a peak
  resident set of 11.2 GB against 7.5 GB (the language head is widened to float32).
  The backward sweep runs in segments of layers (--segment-layers K): the forward keeps the
  input of every K-th layer in the scratch (in OUT/work, float32), and the backward runs each
  segment's forward again from it before the segment's backward, which leaves the records
  as they are. At Qwen3.6-27B, 128 windows of scratch take 359.70 GB in segments of one layer,
  187.91 GB in segments of 2, 112.74 GB of 4 and 91.27 GB at the least, in segments of 6 (17 of
  a window's hidden states of 41.9 MB); in segments of 6 a window took 1.33 times its time in
  segments of one layer in the same run, 462 s against 348 s (53 of the 64 layers run forward
  again, each 0.27 of a layer's share of the window). The capture takes the shortest
  segments whose scratch leaves a tenth of the file system's free space free, else those
  that need the least, and says which, with the scratch and the time they add, before its
  first layer; a capture whose scratch fits in no segments is refused there.
  What every kind weighs is the text of the calibration windows (--calibration, below). On a
  small Qwen 3.5 model trained on prose, mathematics and code in the three datasets' layouts
  (bench/calibration_coverage.py: hidden size 256, 3 decoder layers, 2048 ids; 128 windows;
  32 held-out windows of 1024 tokens a dataset run in ONNX Runtime; a 16-core Xeon),
  compact-v1's KL from the unquantized model in nats a position, c4 / math / code:
                         prefix (all c4)          covering (64 / 32 / 32)
    input-hessian        0.175 / 0.958 / 1.651    0.158 / 0.798 / 1.128
    guided-fisher        0.107 / 1.035 / 1.694    0.116 / 0.656 / 1.135
    forward-kl-kronecker 0.097 / 1.057 / 1.726    0.124 / 0.518 / 0.946
  (standard errors 0.004 to 0.019; near-lossless-v1 0.0005 or less on all three with the
  covering windows, up to 0.0035 with the prefix). On the prefix the Fisher kinds gain on c4
  what they lose on mathematics and code; on the covering windows they beat input-hessian on
  the mixed text (c4 1/2, math 1/4, code 1/4) by 0.055 (guided-fisher) and 0.132
  (forward-kl-kronecker), at a cost on c4 of 0.009 and 0.027 against their prefix figures.

calibration windows (--calibration, default covering; --sequences N, default 128): which of
  the pack's 512 calibration windows of 2048 tokens the capture feeds. The partition holds 256
  windows of allenai/c4 (English web text), 128 of open-web-math (mathematics) and 128 of
  starcoderdata (Python code), and its first 128 are all c4 (the pack's smoke prefix).
  covering   the first N windows of the covering order: each dataset's windows in partition
             order, the datasets interleaved by smooth weighted round robin over their window
             counts, in the order allenai/c4, open-web-math, starcoderdata (at each step every
             dataset with windows left gains its count in credit; the one with the most, the
             first of equals, gives the next window and loses the sum of those counts). So the
             order runs c4, math, code, c4, c4, math, code, c4, ...: 128 windows hold 64 of c4
             and 32 of each of the others, and every N each dataset within a window of its
             share. The order is a function of the pack's manifest alone (each window's
             dataset), and the windows are read through the pack's reader.
  prefix     the partition's first N windows in partition order: up to 128 all c4, so the
             evidence never sees mathematics or code. The records are those of a capture made
             before the choice existed, byte for byte.
  The curvature of every kind is the mean over the windows fed, so the fit spends its planes
  where that text puts its weight: calibrated on c4 alone, a model's error on mathematics and
  code is what the fit did not look at (the figures are under curvature kinds).
  The choice is recorded in OUT/run.json and bound in the activation-cache digest, so a run
  directory of one choice refuses the other before its first stage.

damping (--damping, default 1e-4, or 1e-10 under the Fisher kinds): the fit weighs each
  128-weight group by output curvature x Gram + damping x I, so the damping (in the units of
  output curvature x Gram: the activations' squared units, times the squared gradients' under
  the Fisher kinds, which are far smaller) keeps directions the calibration never excites,
  such as the embedding rows of tokens no window holds, from being fitted as if they cost
  nothing; under the Fisher kinds those rows have no curvature at all, so it must be above 0.
  Every record carries it, so a resumed capture must use the same value.

compute type (--dtype, default float32): the forward runs in float32, or in bfloat16, the
  checkpoint's own, with the DeltaNet core in float32 either way. On a CPU with AMX (or on a
  GPU) bfloat16 halves the forward's time; on CPUs without bfloat16 matrix units its products
  are several times slower than float32's. Its evidence lies 0.1 to 0.5 %% (relative Frobenius
  distance of the Gram blocks) from float32's on the demo's miniature model, where two halves
  of the calibration windows lie 50 %% apart (bench/capture_dtype.py). The dtype is part of the
  activation-cache digest, so evidence of one never mixes with the other's.

digests the capture binds into every record:
  token stream      SHA-256 of the token ids fed, u32 little-endian in feeding order (for whole
                    2048-token windows of the prefix, the window's own ordered_token_sha256);
  activation cache  SHA-256 of the canonical JSON (sorted keys, no spaces) of how the
                    activations were made: {"recipe": "%s", "pack_id",
                    "partition", "start_sequence" (the first window's place in the order, 0),
                    "sequences", "tokens_per_sequence",
                    "dtype" (float32 or bfloat16), "attention": "sdpa", "device" (cpu, cuda, ...),
                    "torch", "transformers" (the versions)}, with "calibration": "covering"
                    under the covering windows (the prefix adds nothing), and under the
                    Fisher kinds the loss: "loss" ("%s" or
                    "%s") and, for
                    forward-kl-kronecker, "label_seed" (--seed).

profile ceilings: compact-v1 nests inside near-lossless-v1; each has a ceiling on its file
  size (serialized bytes) and on its bytes in memory (resident bytes). Without --ceilings, both
  ceilings of a profile come from its target size (--compact-gb, --near-lossless-gb) or else its
  planes per tile (--compact-planes, default 1.25; --near-lossless-planes, default 3), through
  the package format's closed-form size. At Qwen3.6-27B (506 tensors, 106,711,040 tiles) with
  b3 packing, 1.25 planes a tile is a ceiling of 7.50 GB and 3 planes a tile one of 17.95 GB.
  The selection stops where more planes stop paying and the fit keeps only the planes that
  pay, so near-lossless-v1 is mostly well under its ceiling: over synthetic masters of two
  planes a tile bench/pinned_chain.md measured 10.48 GB.

resuming: every stage is durable and reuses what is there: rerun the same command after a
  crash, a Ctrl-C or a finished run and it goes on from where it stopped, to the same bytes.
  Installed evidence records, masters, the sealed campaign and the selection are reused; a
  published bundle is checked against the run's records (its manifest, both packages and the
  preserved tensors) and reused, and so is an exported ONNX directory after QwenOnnxModel
  verified it, so the stages after them run. Ctrl-C stops a stage within seconds, keeping what
  it installed (exit status 130). A run directory holds one evidence set, and a campaign one
  selection: a rerun with other evidence settings or plane targets is refused before the
  first stage, with what differs and what to do. OUT/run.json records the settings. One run
  at a time holds a run directory (OUT/.convert-qwen36.lock while it runs): a second one is
  refused at once, naming the process. An evidence record that no longer reads is moved to
  OUT/damaged/evidence/ and the capture makes it again; a full disk stops the stage with the
  file system and what is free, and the same command resumes once there is room.

exit status: 0 when every stage ran (or --stop-after's last one); 2 for a refusal of what was
  given (an option, the checkpoint, the pack, the device, a run directory made otherwise or in
  use), before the first stage wherever it can be told then, and then no OUT is left behind
  for a run that made none; 1 for a failure of the machine met during the work (a full disk, a
  file of the run directory that no longer verifies, another process in the way); 130 for
  Ctrl-C. Each is one line on the standard error, naming the file and what to do.
""" % (CAPTURE_RECIPE, LOSSES["guided-fisher"], LOSSES["forward-kl-kronecker"])


def parser() -> argparse.ArgumentParser:
    # The usage line names what every run needs and leaves the other options to --help, so that
    # a mistaken option is two lines (this and argparse's error), not every option before it.
    ap = argparse.ArgumentParser(description=__doc__, epilog=HELP_EPILOG,
                                 usage="%(prog)s CHECKPOINT --pack MANIFEST --pack-id ID --out OUT [options]",
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint", type=pathlib.Path, help=f"the local {PINNED_REPOSITORY} checkpoint at the pinned commit")
    ap.add_argument("--revision", default=PINNED_REVISION,
                    help="the commit the checkpoint was downloaded at (default: the pinned one, the only one admitted)")
    ap.add_argument("--pack", type=pathlib.Path, required=True, help="the stage-7 token pack's manifest.json")
    ap.add_argument("--pack-id", required=True, help="the pack id the pack writer printed (sha256:...)")
    ap.add_argument("--out", type=pathlib.Path, required=True,
                    help="the run's directory: work/, evidence/, bundle/ and onnx-<profile>/ go there")
    ap.add_argument("--tokenizer-digest", help="the tokenizer digest the pack was cut with (default: the "
                    "checkpoint's, as the pack writer computes it)")
    ap.add_argument("--vocab-size", type=int, help="the tokenizer's vocabulary size (default: the checkpoint's)")
    ap.add_argument("--sequences", type=int, default=128, help="calibration windows of 2048 tokens (1 to 512; "
                    "default 128), taken as --calibration says")
    ap.add_argument("--calibration", choices=CALIBRATIONS, default=CALIBRATION,
                    help="which calibration windows --sequences takes: covering, the three datasets' windows "
                         "interleaved in their proportions (c4, math and code), or prefix, the partition's first "
                         "ones (all c4 up to 128); see below (default %(default)s)")
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE,
                    help=f"tokens of each window to use, its first ones (1 to {TOKENS_PER_SEQUENCE}; default all)")
    ap.add_argument("--batch", type=int, default=1, help="windows per forward pass (default 1)")
    ap.add_argument("--device", default="cpu", help="torch device of the forward passes (cpu, cuda, cuda:1, ...)")
    ap.add_argument("--dtype", choices=DTYPES, default=DTYPE,
                    help=f"compute type of the forward passes (default {DTYPE}; bfloat16 is the checkpoint's own)")
    ap.add_argument("--curvature", choices=CURVATURES, default="input-hessian",
                    help="the curvature evidence the capture makes, and the loss the Fisher kinds take (see below; "
                         "default input-hessian)")
    ap.add_argument("--damping", type=float,
                    help="the damping every evidence record carries, 0 or more (see below; default "
                         f"{DAMPING['input-hessian']:g} for input-hessian, {DAMPING['guided-fisher']:g} for the Fisher "
                         "kinds)")
    ap.add_argument("--segment-layers", type=int, metavar="K",
                    help="under the Fisher kinds, the decoder layers a segment of the backward sweep holds, 1 to "
                         "64: the forward keeps the input of every K-th layer and the backward runs each segment's "
                         "forward again from it (default: the shortest segments whose scratch leaves a tenth "
                         "of its file system free, else those that need the least; the records are the same at "
                         "any K, so a rerun may give another)")
    ap.add_argument("--seed", type=int, default=0,
                    help="the seed of the labels forward-kl-kronecker draws from the model's own distribution "
                         "(default 0; recorded, so a resumed capture draws the same)")
    ap.add_argument("--packing", choices=PACKINGS, default="b3",
                    help="the plane codec of masters and packages (default b3)")
    ap.add_argument("--compact-planes", type=float, default=1.25,
                    help="compact-v1's size as planes per tile, 1 to 3 (default 1.25)")
    ap.add_argument("--near-lossless-planes", type=float, default=3.0,
                    help="near-lossless-v1's size as planes per tile, 1 to 3 (default 3, every plane the fit keeps)")
    ap.add_argument("--compact-gb", type=float, help="compact-v1's ceiling in GB (10^9 bytes), instead of its planes")
    ap.add_argument("--near-lossless-gb", type=float,
                    help="near-lossless-v1's ceiling in GB (10^9 bytes), instead of its planes")
    ap.add_argument("--ceilings", type=int, nargs=4, metavar=("COMPACT", "COMPACT_RESIDENT", "NEAR", "NEAR_RESIDENT"),
                    help="the four byte ceilings, given outright")
    ap.add_argument("--prompt", default="The capital of France is",
                    help="the text both runtimes run at the end (default: %(default)r)")
    ap.add_argument("--new-tokens", type=int, default=8,
                    help="tokens ONNX Runtime generates after the prompt (default 8)")
    ap.add_argument("--stop-after", choices=("capture", "masters", "packages"),
                    help="stop after this stage (capture: to fit elsewhere, moving the whole of OUT there and giving "
                         "the same options, --device included)")
    return ap


def parse(argv=None) -> Options:
    a = parser().parse_args(argv)
    ceilings = None
    if a.ceilings:
        ceilings = dict(zip(("compact_max_bytes", "compact_max_resident_bytes", "near_lossless_max_bytes",
                             "near_lossless_max_resident_bytes"), a.ceilings))
    return Options(
        checkpoint=a.checkpoint, pack=a.pack, pack_id=a.pack_id, out=a.out, tokenizer_digest=a.tokenizer_digest,
        vocab_size=a.vocab_size, sequences=a.sequences, calibration=a.calibration, tokens=a.tokens, batch=a.batch,
        device=a.device, dtype=a.dtype, curvature=a.curvature, damping=a.damping, segment_layers=a.segment_layers,
        packing=a.packing, compact_planes=a.compact_planes, near_lossless_planes=a.near_lossless_planes,
        compact_bytes=None if a.compact_gb is None else int(a.compact_gb * 1e9),
        near_lossless_bytes=None if a.near_lossless_gb is None else int(a.near_lossless_gb * 1e9),
        ceilings=ceilings, prompt=a.prompt, new_tokens=a.new_tokens, stop_after=a.stop_after, revision=a.revision,
        seed=a.seed)


def main(argv=None, road=None):
    """The command: the conversion over `road` (the shipped one, pinned to Qwen3.6-27B, unless a
    test gives another), its refusals and failures as one line each with their exit status."""
    o = parse(argv)
    if missing := stage7_token_pack.uninstalled("convert_qwen36", "torch", "transformers", "safetensors"):
        print(missing, file=sys.stderr)
        sys.exit(2)
    try:
        convert(road or shipped_road(o.revision), o)
    except RoadError as e:
        print(f"convert_qwen36: {e}", file=sys.stderr)
        sys.exit(2)
    except RunFailure as e:
        print(f"convert_qwen36: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt as e:
        where = f"during the {e.stage} stage" if isinstance(e, Interrupted) and e.stage else "before the first stage"
        print(f"convert_qwen36: interrupted {where}; what is installed stays: rerun the same command to resume",
              file=sys.stderr)
        sys.exit(130)
