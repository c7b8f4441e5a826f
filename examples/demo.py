"""quarvel's main job in miniature: a Qwen 3.5 checkpoint converted to ternary form, end to end.

A miniature random Qwen 3.5 checkpoint in the layout of Qwen/Qwen3.6-27B is written here (no
download), with a small byte-level BPE tokenizer and small generated files in the layouts of
the three calibration datasets (c4's JSON-lines archives, open-web-math's and starcoderdata's
parquet files). The token-pack writer cuts the stage-7 pack from those files with that
tokenizer, and the conversion script runs every stage over it: admission, the layer-by-layer
capture of curvature evidence, the ternary fit of every matrix, the two profiles' packages
and their publication, the verifiers, the host runtime, the ONNX export and ONNX Runtime.

The conversion functions hold to the built-in pin (the 27B geometry), so the demo takes them
from the test build's module, compiled from the same sources, whose pin is set to the
miniature checkpoint's configuration; its receipts therefore name the pinned repository and
commit, though what was admitted is the miniature. Beside that binding the demo differs from
a real run in its sizes only: 4 calibration windows of their first 128 tokens (a real run
takes 128 whole windows of 2048), taken in the covering order as a real run's are (two of the
c4 stand-in, one of each other dataset's), over a model of 2 decoder layers, hidden size 128
and a vocabulary of 384 ids.

Last, the host runtime's and ONNX Runtime's logits are held against transformers running the
planes the packages hold (decoded by an independent numpy reader of the package format), and
against the BF16 model itself.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import pathlib
import sys
import tempfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(1, str(ROOT / "tests" / "python"))

from qwen36_road.facts import PINNED_REVISION, PROFILES, PROFILE_FILES, Road
from qwen36_road.options import Options
from qwen36_road.rundir import evidence_tensors
from qwen36_road.stages import Result, convert, host_logits, onnx_logits
import miniature_qwen35 as miniature  # noqa: E402
import sample_corpus  # noqa: E402
import stage7_token_pack  # noqa: E402

SEQUENCES, TOKENS = 4, 128
PROMPT, DECODES = [5, 17, 200, 33, 91], [64, 7]
NOTE = ("demo: the conversion functions come from the test build's module, whose pin is set to the miniature "
        "checkpoint's config.json; a real run takes them from quarvel._quarvel, pinned to Qwen/Qwen3.6-27B")
ADMITS = "the miniature checkpoint under the test module's pin (its receipt names the pinned repository and commit)"


def stop(line):
    """The demo cannot run as asked: one line saying what to do, exit status 2."""
    print(line, file=sys.stderr)
    sys.exit(2)


def testing_module(shipped, path=None):
    """The test-only module (never installed, so no wheel has it): the file `path`, or else
    the one a build of this tree made beside the shipped module."""
    if path is None:
        base = pathlib.Path(shipped.__file__).resolve().parents[2] / "tests-python"
        found = sorted(base.glob("_quarvel_testing*.so"))
        if not found:
            stop(f"demo: the conversion's pinned functions come from the test build's module _quarvel_testing, and none "
                 f"lies beside {shipped.__file__} (an installed wheel has none): run `make demo`, or build it with "
                 "`make build-module` and give --testing-module build/tests-python/_quarvel_testing.abi3.so")
        path = found[0]
    path = pathlib.Path(path)
    if not path.is_file():
        stop(f"demo: --testing-module {path}: no such file (`make build-module` builds it into build/tests-python)")
    try:
        spec = importlib.util.spec_from_file_location("_quarvel_testing", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except ImportError as e:
        stop(f"demo: --testing-module {path}: does not load as _quarvel_testing ({stage7_token_pack.reason(e)})")
    return module


def build_revision(module):
    """The pinned checkpoint revision of the build tree that holds `module` (its shipped or
    its test module), from its CMakeCache.txt; the default pin for an installed module."""
    here = pathlib.Path(module.__file__).resolve()
    for cache in (here.parents[1] / "CMakeCache.txt", here.parents[2] / "CMakeCache.txt"):
        if cache.exists():
            for line in cache.read_text().splitlines():
                if line.startswith("QUARVEL_QWEN36_27B_REVISION:"):
                    return line.split("=", 1)[1]
    return PINNED_REVISION


@dataclasses.dataclass
class Miniature:
    checkpoint: miniature.MiniatureCheckpoint
    options: Options
    result: Result
    pack: object


def miniature_inputs(root, log=print):
    """Writes the miniature checkpoint, the datasets and the pack cut from them under root."""
    root = pathlib.Path(root)
    datasets = sample_corpus.write_sample_datasets(root / "datasets")
    checkpoint = miniature.MiniatureCheckpoint(
        root / "checkpoint", tokenizer_writer=lambda d: sample_corpus.write_sample_tokenizer(d, miniature.VOCAB - 64))
    pack = stage7_token_pack.write_token_pack(checkpoint.dir, datasets, root / "pack", log=log)
    return checkpoint, pack


def miniature_options(shipped, checkpoint_dir, pack, out, sequences=SEQUENCES, tokens=TOKENS, **more):
    more.setdefault("revision", build_revision(shipped))
    return Options(checkpoint=pathlib.Path(checkpoint_dir), pack=pathlib.Path(pack.manifest_path),
                   pack_id=pack.pack_id, out=pathlib.Path(out), sequences=sequences, tokens=tokens,
                   batch=sequences, **more)


def convert_miniature(shipped, testing, options, log=print, pin=None):
    """The conversion script's road over the miniature, with the test module's pin set to it
    (or to the config.json `pin`)."""
    testing.set_pin(str(pin or options.checkpoint / "config.json"))
    try:
        road = Road(testing, shipped, options.revision, NOTE, ADMITS)
        return convert(road, options, log, prompt_tokens=PROMPT)
    finally:
        testing.set_pin(None)


def miniature_conversion(root, shipped, testing, log=print, sequences=SEQUENCES, tokens=TOKENS, **more):
    """Writes the miniature checkpoint, datasets and pack under root and runs the conversion
    (with the options `more`, such as another curvature kind)."""
    checkpoint, pack = miniature_inputs(root, log)
    more.setdefault("revision", build_revision(testing))  # what the test module's pinned functions admit
    options = miniature_options(shipped, checkpoint.dir, pack, pathlib.Path(root) / "run", sequences, tokens, **more)
    return Miniature(checkpoint, options, convert_miniature(shipped, testing, options, log), pack)


def dequantised(package_path):
    """Every tensor of a package as float32 values, the sum of its planes (trit times scale),
    decoded by the independent numpy reader of the package format."""
    import drav_v2_reference as drav

    _, tensors = drav.read_package(pathlib.Path(package_path).read_bytes())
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


def with_planes(checkpoint, planes):
    """Copies of the language model and the drafter with every converted matrix replaced by
    the given values (the preserved tensors keep their BF16 values)."""
    import copy

    import torch

    language, drafter = copy.deepcopy(checkpoint.model), copy.deepcopy(checkpoint.mtp)
    with torch.no_grad():
        for prefix, module in (("", language), ("mtp.", drafter.module)):
            state = module.state_dict()
            for name, values in planes.items():
                if name.startswith(prefix) and name.removeprefix(prefix) in state:
                    state[name.removeprefix(prefix)].copy_(torch.from_numpy(values))
    return language, drafter


def reference_logits(checkpoint, language, drafter, sequence, shifted, target):
    """transformers' logits at every position of the sequence, and the drafter's."""
    import torch

    with torch.no_grad():
        logits = language(input_ids=torch.tensor([sequence])).logits[0].numpy()
        mtp = checkpoint.mtp_logits(language, drafter, torch.tensor([shifted]), torch.from_numpy(target[None]))
    return logits, mtp[0].numpy()


def runtime_logits(road, demo, shifted, target):
    """Per profile: the host runtime's and ONNX Runtime's logits at every prompt and decode
    position, and ONNX Runtime's drafter logits."""
    out = {}
    for profile in PROFILES:
        host = host_logits(road, demo.options.bundle, profile, PROMPT + DECODES)
        model, onnx = onnx_logits(road.shipped, demo.options.onnx(profile), PROMPT, DECODES)
        mtp = model.forward_mtp(shifted, target.reshape(-1).tolist())
        out[profile] = {"host": host, "onnx": onnx,
                        "onnx mtp": np.asarray(mtp.logits, dtype=np.float32).reshape(mtp.logits_shape)}
    return out


def compare(shipped, testing, demo):
    """Max abs diff and argmax agreement of every runtime row, against transformers over the
    package's planes ("planes") and over the BF16 checkpoint ("bf16")."""
    rng = np.random.default_rng(2)
    target = rng.standard_normal((3, miniature.HIDDEN)).astype(np.float32)
    shifted = PROMPT[1:4]
    sequence = PROMPT + DECODES
    testing.set_pin(str(demo.checkpoint.dir / "config.json"))
    try:
        runs = runtime_logits(Road(testing, shipped, demo.options.revision), demo, shifted, target)
    finally:
        testing.set_pin(None)
    bf16 = reference_logits(demo.checkpoint, demo.checkpoint.model, demo.checkpoint.mtp, sequence, shifted, target)
    report = {}
    for profile in PROFILES:
        planes = dequantised(demo.options.bundle / PROFILE_FILES[profile])
        language, drafter = with_planes(demo.checkpoint, planes)
        same = reference_logits(demo.checkpoint, language, drafter, sequence, shifted, target)
        for runtime, logits in runs[profile].items():
            k = 1 if runtime == "onnx mtp" else 0
            for name, want in (("planes", same[k]), ("bf16", bf16[k])):
                diff = float(np.max(np.abs(logits - want)))
                agree = float(np.mean(np.argmax(logits, axis=1) == np.argmax(want, axis=1)))
                report[(profile, runtime, name)] = (diff, agree, float(np.max(np.abs(want))))
    return report, runs


def converted_weights(demo):
    return sum(rows * columns for _, rows, columns in evidence_tensors(demo.options.evidence))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keep", type=pathlib.Path,
                    help="write everything under this new (or empty) directory and keep it; without it the demo "
                         "works in a temporary directory removed when it ends")
    ap.add_argument("--testing-module", type=pathlib.Path, metavar="PATH",
                    help="the test build's module _quarvel_testing (a .so file) to take the conversion's pinned "
                         "functions from; default: the one beside the shipped module's build (an installed wheel "
                         "has none: give build/tests-python/_quarvel_testing.abi3.so after `make build-module`)")
    a = ap.parse_args(argv)
    if a.keep is not None and a.keep.exists() and (not a.keep.is_dir() or any(a.keep.iterdir())):
        ap.error(f"--keep {a.keep}: give a new or empty directory")
    if missing := stage7_token_pack.uninstalled("demo", "torch", "transformers", "safetensors", "tokenizers",
                                                "pyarrow"):
        stop(missing)
    from quarvel import _quarvel as shipped

    testing = testing_module(shipped, a.testing_module)
    with tempfile.TemporaryDirectory() as tmp:
        root = a.keep or pathlib.Path(tmp)
        print(f"demo: working in {root}" + ("" if a.keep else ", removed at the end (--keep DIR keeps everything)"))
        print(f"demo: {SEQUENCES} calibration windows of their first {TOKENS} tokens, covering the three datasets (a "
              f"real run: 128 of 2048), a model of {miniature.LAYERS} decoder layers, hidden size {miniature.HIDDEN}, "
              f"{miniature.VOCAB} ids")
        demo = miniature_conversion(root, shipped, testing)
        weights = converted_weights(demo)
        p = demo.result.packages
        print("\nprofiles (bits per weight over the converted matrices, scales and tile maps included):")
        for profile, size in (("compact-v1", p.compact_serialized_bytes),
                              ("near-lossless-v1", p.near_lossless_serialized_bytes)):
            print(f"  {profile:17s} {size:9d} bytes  {8 * size / weights:5.2f} bits per weight")
        report, _ = compare(shipped, testing, demo)
        print("\nlogits at every prompt and decode position: max abs diff (largest logit) / argmax agreement")
        print("  against transformers over the same planes, and against the BF16 checkpoint. The runtimes")
        print("  run the planes exactly; how close the planes come to the BF16 model is the conversion's")
        print("  error, large here: the miniature model's random weights and nearly flat logits are the")
        print("  hardest case for a fit, and a small error moves the argmax among near-equal logits. Chance")
        print(f"  agreement, a random pick among the {miniature.VOCAB} ids, would be {1 / miniature.VOCAB:.1%}.")
        for (profile, runtime, reference), (diff, agree, scale) in report.items():
            print(f"  {profile:17s} {runtime:9s} vs {reference:6s} {diff:9.2e} ({scale:6.3f})  {agree:6.1%}")
        if a.keep:
            print(f"\neverything is kept in {root}: the bundle {demo.options.bundle}, the ONNX bundles "
                  f"{demo.options.onnx('compact-v1')} and {demo.options.onnx('near-lossless-v1')}")


if __name__ == "__main__":
    main()
