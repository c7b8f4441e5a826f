"""The conversion script's road after a crash, a Ctrl-C, a finished run or a mistake, over the
demo's miniature (examples/demo.py: a random Qwen 3.5 checkpoint in the 27B layout, the test
module's pin set to it).

A run killed with SIGKILL once inside each of the eight stages, each kill followed by the
same command again, ends with the files of a run never killed, byte for byte; so does a run
stopped with Ctrl-C inside the capture, the masters and the packages, each within a second
of the signal; and a rerun of a finished run goes through every stage again, reusing the
published bundle and ONNX directories after checking them. Every option and input a run
would fail on hours later is refused before admission, with both values or the path, and a
run directory made with other evidence settings or plane targets is refused up front with
what differs. Off the happy path (a wrong or damaged checkpoint, a damaged file of the run, a
full disk, a second run on the directory), a table of cases runs the command's own main():
each ends in one line with its exit status, and the rerun after the repair that line names
ends with the files of a run never damaged.

The killed and interrupted runs are processes of their own (miniature_road.py), each
sending itself the signal from a timer started by the line that opens the stage, at a
fraction of that stage's time in the uninterrupted run.
"""

import contextlib
import dataclasses
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
pytest.importorskip("safetensors")
pytest.importorskip("pyarrow")

HERE = pathlib.Path(__file__).resolve().parent

from qwen36_road.calibration import read_calibration
from qwen36_road.ceilings import ceilings_for
from qwen36_road.cli import parser
from qwen36_road.facts import HF_ASSETS, PROFILES, Road, RoadError
from qwen36_road.inputs import check_inputs
from qwen36_road.report import masters_progress
from qwen36_road.rundir import planned_ceilings, read_run_record
import demo  # noqa: E402
import miniature_qwen35 as miniature  # noqa: E402
import sample_corpus  # noqa: E402

STAGES = ("admission", "capture", "masters", "packages", "verify", "host", "export", "onnx")
SLOW = os.environ.get("QUARVEL_SLOW_TESTS") == "1"


def tree_files(directory):
    """Every file under `directory` by its relative path, with its bytes."""
    root = pathlib.Path(directory)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def leftovers(directory):
    """Every staging entry of a run left under its directory: the capture's scratch, the
    weight spool, the publishers' staging, the run record's staging file, or any file in a
    store's temporary directory."""
    found = []
    for p in pathlib.Path(directory).rglob("*"):
        name = p.name
        if name.startswith((".capture-scratch-", ".ptq-weight-spool-", ".quarvel-stage-", ".quarvel-onnx-stage-",
                            ".run.json.staging-")) or (p.is_file() and ".tmp" in p.parts[:-1]):
            found.append(str(p.relative_to(directory)))
        elif p.is_file() and p.parent.name == ".staging":
            found.append(str(p.relative_to(directory)))
    return sorted(found)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The miniature checkpoint and the pack cut from its datasets, shared by every run here."""
    root = tmp_path_factory.mktemp("resume")
    checkpoint, pack = demo.miniature_inputs(root / "inputs", log=lambda line: None)
    return root, checkpoint, pack


@pytest.fixture(scope="module")
def reference(native, testing_module, inputs):
    """One run never killed: its options, its result and its files."""
    root, checkpoint, pack = inputs
    o = demo.miniature_options(native, checkpoint.dir, pack, root / "reference")
    lines = []
    result = demo.convert_miniature(native, testing_module, o, log=lines.append)
    result.lines = lines
    return o, result, tree_files(o.out)


def road(inputs, out, *extra):
    """One run of the road in a process of its own; its exit status and its lines."""
    _, checkpoint, pack = inputs
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *filter(None, [env.get("PYTHONPATH")])])
    done = subprocess.run([sys.executable, str(HERE / "miniature_road.py"), str(checkpoint.dir),
                           str(pack.manifest_path), pack.pack_id, str(out), *map(str, extra)],
                          capture_output=True, text=True, env=env, timeout=600)
    return done.returncode, done.stdout.splitlines(), done.stderr


def stage_ended(lines, stage):
    return any(line.startswith(f"[{stage}] ") and line != f"[{stage}] ..." for line in lines)


def signalled_inside(inputs, out, stage, signal, fraction, duration, scratch):
    """Runs the road into `out` with `signal` sent inside `stage`, `fraction` of the way
    through its uninterrupted time; when the stage ended before the signal came (a fast
    stage on a slow moment), the run directory goes back to what it was and the signal comes
    earlier. Returns the run's status and lines."""
    snapshot = scratch / "snapshot"
    shutil.rmtree(snapshot, ignore_errors=True)
    if out.exists():
        shutil.copytree(out, snapshot, symlinks=True)
    for attempt in range(5):
        after = fraction * duration / 4 ** attempt
        status, lines, err = road(inputs, out, "--signal", signal, "--in", stage, "--after", f"{after:.5f}")
        assert f"[{stage}] ..." in lines, (stage, status, lines, err)
        if not stage_ended(lines, stage):
            shutil.rmtree(snapshot, ignore_errors=True)
            return status, lines, err
        shutil.rmtree(out)
        if snapshot.exists():
            shutil.copytree(snapshot, out, symlinks=True)
    pytest.fail(f"the {stage} stage always ended before the signal ({duration:.3f} s uninterrupted)")


def test_a_kill_inside_each_stage_and_a_rerun_end_with_the_files_of_a_run_never_killed(
        native, testing_module, inputs, reference, tmp_path):
    o, result, want = reference
    durations = {name: wall for name, wall, _, _ in result.stages.rows}
    assert list(durations) == list(STAGES)
    out = tmp_path / "run"
    rng = random.Random(87)
    for stage in STAGES:
        status, lines, err = signalled_inside(inputs, out, stage, "KILL", rng.uniform(0.2, 0.8), durations[stage],
                                              tmp_path)
        assert status == -9, (stage, status, lines[-5:], err)
        # Every stage before the killed one ran to its end, by reuse or by work.
        for before in STAGES[:STAGES.index(stage)]:
            assert stage_ended(lines, before), (stage, before)
    status, lines, err = road(inputs, out)
    assert status == 0 and lines[-1] == "done", err
    got = tree_files(out)
    assert sorted(got) == sorted(want)
    for name in want:
        assert got[name] == want[name], name
    assert leftovers(out) == []

    # The same command on the finished run goes through every stage again, reusing the
    # bundle and both ONNX directories after their checks, and changes nothing.
    lines = []
    again = demo.convert_miniature(native, testing_module, dataclasses.replace(o, out=out), lines.append)
    assert [row[0] for row in again.stages.rows] == list(STAGES)
    assert f"{out / 'bundle'} was published by an earlier run: it holds this run's packages and preserved tensors, " \
           "and is reused" in lines
    assert sum("was exported by an earlier run from this bundle, and is reused" in line for line in lines) == 2
    assert again.packages.compact_package_id == result.packages.compact_package_id
    assert tree_files(out) == want
    for profile in PROFILES:
        assert (again.host[profile] == result.host[profile]).all()
        assert (again.onnx[profile] == result.onnx[profile]).all()


# Ctrl-C inside these stages (the masters' alone by default: the others with QUARVEL_SLOW_TESTS=1).
INTERRUPTED = (("capture", 0.5), ("masters", 0.4), ("packages", 0.3)) if SLOW else (("masters", 0.4),)


def test_ctrl_c_stops_a_long_stage_within_seconds_and_the_rerun_resumes(inputs, reference, tmp_path):
    o, result, want = reference
    durations = {name: wall for name, wall, _, _ in result.stages.rows}
    out = tmp_path / "run"
    for stage, fraction in INTERRUPTED:
        status, lines, err = signalled_inside(inputs, out, stage, "INT", fraction, durations[stage], tmp_path)
        assert status == 130, (stage, status, lines[-5:], err)
        # The native stage polls between its steps (a tensor's plan, a fit's writes, every read
        # and write): it stops at its next step, well within a second here.
        stopped = re.fullmatch(rf"interrupted in {stage} after ([0-9.]+) s", lines[-1])
        assert stopped and float(stopped[1]) < 2.0, (stage, lines[-1])
        # What the stage owned is gone; what it installed stays for the rerun.
        assert leftovers(out) == [], stage
    status, lines, err = road(inputs, out)
    assert status == 0, err
    assert tree_files(out) == want


class Calls:
    """A thread calling `call(k)` for k = 0, 1, ... until told to stop: when each call began and
    ended, and what it raised."""

    def __init__(self, name, call):
        import threading

        self.name, self.call, self.spans, self.failures = name, call, [], []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, name=name, daemon=True)
        self.thread.start()

    def run(self):
        import time

        k = 0
        while not self.done.is_set():
            began = time.monotonic()
            try:
                self.call(k)
            except Exception as e:  # noqa: BLE001 - every failure is reported by the test
                self.failures.append(f"{type(e).__name__}: {e}")
            self.spans.append((began, time.monotonic()))
            k += 1

    def finish(self):
        self.done.set()
        self.thread.join(timeout=600)
        assert not self.thread.is_alive(), self.name

    def overlapping(self, start, end):
        return sum(began < end and ended > start for began, ended in self.spans)


def test_a_ctrl_c_stops_the_main_threads_call_and_no_other(native, testing_module, inputs, reference, tmp_path):
    """A Ctrl-C for the main thread's masters call stops that call alone. Meanwhile, and while
    it unwinds, the calls of other threads run to success: a masters call of the same module
    (a sealed campaign reused), an ONNX export and asset checks outside any scope (of this
    module and of the shipped one), and the shipped module's admission, which ends with its
    own refusal of the checkpoint's geometry every time, never with a stop."""
    import signal
    import threading
    import time

    o, result, _ = reference
    masters_wall = {name: wall for name, wall, _, _ in result.stages.rows}["masters"]
    sealed = dataclasses.replace(o, out=tmp_path / "sealed")
    shutil.copytree(o.out, sealed.out)
    manifest = json.loads((o.bundle / "quarvel.json").read_text())
    assets = [(str(o.bundle / a["file"]), a["package_id"], a["bytes"]) for a in manifest["hf_assets"]]
    # The shipped module holds config.json to its own pin: its check takes the other assets.
    shipped_assets = [a for a in assets if pathlib.Path(a[0]).name != "config.json"]
    shipped_refusal = None
    try:
        native.admit_qwen36_source(str(o.checkpoint), o.revision, str(tmp_path / "shipped-work"))
    except RuntimeError as e:
        shipped_refusal = str(e)
    assert shipped_refusal and "stopped" not in shipped_refusal, shipped_refusal

    def masters(options):
        return testing_module.reconcile_qwen36_ptq_masters(str(options.checkpoint), options.revision,
                                                           str(options.work), str(options.evidence),
                                                           packing=options.packing)

    def refused_by_shipped(k):
        with pytest.raises(RuntimeError) as refusal:
            native.admit_qwen36_source(str(o.checkpoint), o.revision, str(tmp_path / "shipped-work"))
        assert str(refusal.value) == shipped_refusal

    sealed_receipts = []
    in_call = threading.Event()

    def on_sigint(signum, frame):
        # Only the call under test is Ctrl-C'd; a signal that came after it is dropped.
        if in_call.is_set():
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    testing_module.set_pin(str(o.checkpoint / "config.json"))
    try:
        calls = [
            Calls("masters of a sealed campaign", lambda k: sealed_receipts.append(masters(sealed))),
            Calls("ONNX export", lambda k: testing_module.export_qwen35_onnx_bundle(
                str(o.bundle), str(tmp_path / f"onnx-{k}"), profile="compact-v1")),
            Calls("asset checks", lambda k: [testing_module.verify_hf_asset(*a) for a in assets]),
            Calls("shipped asset checks", lambda k: [native.verify_hf_asset(*a) for a in shipped_assets]),
            Calls("shipped admission", refused_by_shipped),
        ]
        for fraction in (0.4, 0.2, 0.1, 0.05):
            fresh = dataclasses.replace(o, out=tmp_path / f"fresh-{fraction}")
            shutil.copytree(o.out, fresh.out)
            shutil.rmtree(fresh.work / "tensor-work" / "v1" / "master-campaigns")
            timer = threading.Timer(masters_wall * fraction,
                                    lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
            sent = returned = None
            in_call.set()
            began = time.monotonic()
            timer.start()
            try:
                masters(fresh)
            except KeyboardInterrupt:
                returned = time.monotonic()
                sent = began + masters_wall * fraction
            finally:
                in_call.clear()
                timer.join()
            if returned is not None:
                break
        assert returned is not None, "the masters stage always ended before the signal"
        # The other calls go on while the stopped one unwinds, and after it.
        time.sleep(max(0.5, returned - sent))
        for c in calls:
            c.finish()
    finally:
        testing_module.set_pin(None)
        signal.signal(signal.SIGINT, previous)
    assert returned - sent < 2.0, returned - sent
    for c in calls:
        assert c.failures == [], (c.name, c.failures[:3])
        assert c.overlapping(sent, returned + 0.1), (c.name, "no call ran while the main one stopped")
    # The stopped call resumes to the campaign the other thread kept reusing.
    testing_module.set_pin(str(o.checkpoint / "config.json"))
    try:
        again = masters(fresh)
    finally:
        testing_module.set_pin(None)
    assert {r.completion_id for r in sealed_receipts} == {again.completion_id}


def test_the_command_line_says_what_stopped_it(inputs, tmp_path):
    _, checkpoint, pack = inputs
    command = [sys.executable, str(HERE.parents[1] / "examples" / "convert_qwen36.py"), str(checkpoint.dir),
               "--pack", str(pack.manifest_path), "--pack-id", "sha256:" + pack.pack_id, "--out", str(tmp_path / "run")]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("convert_qwen36: --pack-id sha256:sha256:") and "give it as printed" in done.stderr
    assert not (tmp_path / "run").exists()


# ---- the checks before admission ----


def refused(native, testing_module, o, *patterns, pin=None):
    """Runs the road with options `o`, which must be refused; returns the message, after
    checking that it holds every pattern."""
    with pytest.raises(RoadError) as info:
        demo.convert_miniature(native, testing_module, o, log=lambda line: None, pin=pin)
    text = str(info.value)
    for pattern in patterns:
        assert pattern in text, (pattern, text)
    assert "\n" not in text
    return text


OPTION_MISTAKES = [
    ({"sequences": 0}, "--sequences 0:", "1 to 512"),
    ({"sequences": 513}, "--sequences 513:", "1 to 512"),
    ({"calibration": "first"}, "--calibration first:", "covering or prefix"),
    ({"tokens": 2049}, "--tokens 2049:", "1 to 2048"),
    ({"tokens": 0}, "--tokens 0:"),
    ({"batch": 0}, "--batch 0:"),
    ({"damping": -1.0}, "--damping -1.0:"),
    ({"damping": float("nan")}, "--damping nan:"),
    ({"curvature": "guided-fisher", "damping": 0.0}, "--damping 0.0 with --curvature guided-fisher:", "above 0"),
    ({"curvature": "forward-kl-kronecker", "damping": 0.0}, "--damping 0.0 with --curvature forward-kl-kronecker:"),
    ({"curvature": "diagonal"}, "--curvature diagonal: not a curvature kind", "forward-kl-kronecker"),
    ({"seed": -1}, "--seed -1:"),
    ({"curvature": "guided-fisher", "segment_layers": 0}, "--segment-layers 0:", "1 to 64 decoder layers"),
    ({"curvature": "guided-fisher", "segment_layers": 65}, "--segment-layers 65:", "1 to 64 decoder layers"),
    ({"segment_layers": 4}, "--segment-layers 4 with --curvature input-hessian:", "the Fisher kinds' backward sweep"),
    ({"compact_planes": 3.5}, "--compact-planes 3.5:", "between 1"),
    ({"near_lossless_planes": 0.5}, "--near-lossless-planes 0.5:"),
    ({"compact_planes": 2.5, "near_lossless_planes": 2.0}, "--compact-planes 2.5 exceeds --near-lossless-planes 2.0"),
    ({"compact_bytes": 5 * 10**9, "near_lossless_bytes": 4 * 10**9}, "--compact-gb 5 exceeds --near-lossless-gb 4"),
    ({"compact_bytes": -10**9}, "--compact-gb -1:"),
    ({"ceilings": {"compact_max_bytes": 9, "compact_max_resident_bytes": 9, "near_lossless_max_bytes": 8,
                   "near_lossless_max_resident_bytes": 9}}, "--ceilings 9 9 8 9:", "nests"),
    ({"new_tokens": -1}, "--new-tokens -1:"),
    ({"vocab_size": 0}, "--vocab-size 0:"),
    ({"pack_id": "sha256:sha256:" + "0" * 64}, "the printed id already begins with sha256:"),
    ({"pack_id": "0" * 64}, "--pack-id " + "0" * 64 + ": an id is sha256:"),
    ({"tokenizer_digest": "sha256:XY"}, "--tokenizer-digest sha256:XY:"),
    ({"revision": "main"}, "--revision main:"),
]


@pytest.mark.parametrize("change, patterns", [(m[0], m[1:]) for m in OPTION_MISTAKES],
                         ids=[",".join(m[0]) for m in OPTION_MISTAKES])
def test_an_option_out_of_range_is_refused_before_anything_is_read(native, testing_module, inputs, tmp_path,
                                                                   change, patterns):
    _, checkpoint, pack = inputs
    o = dataclasses.replace(demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "run"), **change)
    refused(native, testing_module, o, *patterns)
    assert not o.out.exists()


def test_every_option_mistake_is_named_at_once(native, testing_module, inputs, tmp_path):
    _, checkpoint, pack = inputs
    o = dataclasses.replace(demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "run"), sequences=600,
                            tokens=4096, compact_planes=4.0)
    refused(native, testing_module, o, "--sequences 600", "--tokens 4096", "--compact-planes 4.0")


def checkpoint_copy(checkpoint, tmp_path):
    copy = tmp_path / "checkpoint"
    shutil.copytree(checkpoint.dir, copy)
    return copy


@pytest.mark.parametrize("name", sorted(HF_ASSETS))
def test_a_missing_hugging_face_asset_is_refused_before_admission(native, testing_module, inputs, tmp_path, name):
    _, checkpoint, pack = inputs
    copy = checkpoint_copy(checkpoint, tmp_path)
    (copy / name).unlink()
    o = demo.miniature_options(native, copy, pack, tmp_path / "run")
    expect = "no config.json in" if name == "config.json" else f"{name} is missing"
    refused(native, testing_module, o, str(copy), expect, pin=checkpoint.dir / "config.json")
    assert not o.out.exists()


@pytest.mark.parametrize("name, data, expect", [
    ("merges.txt", b"\xff\xfe not utf-8", "merges.txt cannot be taken: UnicodeDecodeError"),
    ("generation_config.json", b"{", "generation_config.json cannot be taken: JSONDecodeError"),
    ("configuration.json", b" " * 70000, "configuration.json holds 70000 bytes, where the bundle takes 1 to 65536"),
    ("chat_template.jinja", b"", "chat_template.jinja holds 0 bytes"),
])
def test_an_asset_the_bundle_would_refuse_is_refused_before_admission(native, testing_module, inputs, tmp_path, name,
                                                                      data, expect):
    _, checkpoint, pack = inputs
    copy = checkpoint_copy(checkpoint, tmp_path)
    (copy / name).write_bytes(data)
    refused(native, testing_module, demo.miniature_options(native, copy, pack, tmp_path / "run"), expect)
    assert not (tmp_path / "run").exists()


def test_a_linked_asset_is_refused(native, testing_module, inputs, tmp_path):
    _, checkpoint, pack = inputs
    copy = checkpoint_copy(checkpoint, tmp_path)
    (copy / "vocab.json").rename(tmp_path / "vocab.json")
    (copy / "vocab.json").symlink_to(tmp_path / "vocab.json")
    refused(native, testing_module, demo.miniature_options(native, copy, pack, tmp_path / "run"),
            "vocab.json is not an ordinary file (a symbolic link)")


def test_the_pack_is_checked_against_its_id_and_the_checkpoints_tokenizer(native, testing_module, inputs, tmp_path):
    _, checkpoint, pack = inputs
    o = demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "run")
    other = "sha256:" + "ab" * 32
    refused(native, testing_module, dataclasses.replace(o, pack_id=other),
            f"--pack-id {other} is not the id of the pack {pack.manifest_path}, which is {pack.pack_id}")
    refused(native, testing_module, dataclasses.replace(o, tokenizer_digest=other),
            f"the pack {pack.manifest_path} was cut with the tokenizer {pack.tokenizer_digest}",
            f"--tokenizer-digest is {other}")
    # A checkpoint whose tokenizer differs by one byte: the two digests are named.
    copy = checkpoint_copy(checkpoint, tmp_path)
    (copy / "vocab.json").write_bytes((copy / "vocab.json").read_bytes() + b"\n")
    import stage7_token_pack

    refused(native, testing_module, dataclasses.replace(o, checkpoint=copy),
            f"was cut with the tokenizer {pack.tokenizer_digest}",
            f"the tokenizer of {copy} is {stage7_token_pack.tokenizer_digest(copy)}", "cut the pack again")
    refused(native, testing_module, dataclasses.replace(o, vocab_size=pack.tokenizer_vocab_size + 1),
            f"a vocabulary of {pack.tokenizer_vocab_size} ids, and the tokenizer's is {pack.tokenizer_vocab_size + 1}")
    missing = tmp_path / "nowhere" / "manifest.json"
    refused(native, testing_module, dataclasses.replace(o, pack=missing), f"--pack {missing}: no such file")
    refused(native, testing_module, dataclasses.replace(o, pack=pathlib.Path(pack.manifest_path).parent),
            "no such file (the manifest is")
    # A payload changed under the manifest: the shipped reader's refusal, with the path.
    broken = tmp_path / "pack"
    shutil.copytree(pathlib.Path(pack.manifest_path).parent, broken)
    payload = broken / "stage7.u32le"
    payload.write_bytes(payload.read_bytes()[:-4] + b"\0\0\0\0")
    refused(native, testing_module, dataclasses.replace(o, pack=broken / "manifest.json"),
            f"--pack {broken / 'manifest.json'}: the pack does not read: ")
    assert not o.out.exists()


def test_a_tokenizer_that_does_not_load_is_one_line(native, testing_module, inputs, tmp_path):
    _, checkpoint, pack = inputs
    copy = checkpoint_copy(checkpoint, tmp_path)
    (copy / "tokenizer.json").write_text('{"version": "1.0", "model": {"type": "Nonsense"}}')
    refused(native, testing_module, demo.miniature_options(native, copy, pack, tmp_path / "run"),
            f"{copy}: the tokenizer does not load: ")


@pytest.mark.parametrize("device, expect", [("cuda", "sees no CUDA device"), ("bogus", "not a torch device"),
                                            ("cuda:7", "sees no CUDA device")])
def test_a_device_torch_cannot_use_is_refused_before_admission(native, testing_module, inputs, tmp_path, device,
                                                               expect):
    if device.startswith("cuda") and torch.cuda.is_available():
        pytest.skip("this machine has a CUDA device")
    _, checkpoint, pack = inputs
    o = dataclasses.replace(demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "run"), device=device)
    refused(native, testing_module, o, f"--device {device}: ", expect)
    assert not o.out.exists()


def test_a_run_whose_capture_is_done_needs_no_device(native, testing_module, inputs, reference, tmp_path):
    """A run moved to another machine after its capture (--stop-after capture) runs no
    forward there: its device is not asked for, while the records still hold it to its value."""
    o, _, _ = reference
    record = read_run_record(o)
    assert record["capture"]["records"] == len(list(o.evidence.glob("*.d2kf")))
    road = Road(testing_module, native, o.revision)
    moved = dataclasses.replace(o, device="bogus")
    assert check_inputs(road, moved, demo.PROMPT, record).prompt == demo.PROMPT
    with pytest.raises(RoadError, match="--device bogus: not a torch device"):
        check_inputs(road, moved, demo.PROMPT, {})


def test_a_checkpoint_path_mistake_is_named(native, testing_module, inputs, tmp_path):
    _, checkpoint, pack = inputs
    o = demo.miniature_options(native, tmp_path / "nowhere", pack, tmp_path / "run")
    refused(native, testing_module, o, f"{tmp_path / 'nowhere'}: no such checkpoint directory",
            pin=checkpoint.dir / "config.json")
    o = demo.miniature_options(native, checkpoint.dir, pack, checkpoint.dir / "run")
    refused(native, testing_module, o, "lies inside the checkpoint")
    (tmp_path / "file").write_text("")
    refused(native, testing_module, demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "file"),
            "exists and is not a directory")


# ---- a run directory made otherwise ----


def copied_run(reference, tmp_path, *keep):
    """A copy of the reference run's directory, holding only the entries `keep`."""
    o, _, _ = reference
    out = tmp_path / "run"
    out.mkdir()
    for name in keep:
        source = o.out / name
        (shutil.copytree if source.is_dir() else shutil.copy2)(source, out / name)
    return dataclasses.replace(o, out=out)


def test_evidence_of_other_settings_is_refused_up_front_with_what_differs(native, testing_module, reference,
                                                                          tmp_path):
    o = copied_run(reference, tmp_path, "evidence", "run.json")
    text = refused(native, testing_module, dataclasses.replace(o, sequences=2),
                   f"{o.evidence} holds ", "evidence records made with other settings: sequences 4 (this run: 2)",
                   "rerun with the settings they were made with to resume, or give a new --out")
    assert "damping" not in text
    refused(native, testing_module, dataclasses.replace(o, damping=1e-3), "damping 0.0001 (this run: 0.001)")
    refused(native, testing_module, dataclasses.replace(o, curvature="guided-fisher"),
            "curvature 'input-hessian' (this run: 'guided-fisher')", "no loss (this run: ")
    assert not o.work.exists()
    # Without the run record, the records' own digests are named.
    (o.out / "run.json").unlink()
    refused(native, testing_module, dataclasses.replace(o, tokens=64), "activation_cache_digest ",
            "token_stream_digest ")


def test_a_run_directory_of_one_calibration_refuses_the_other_up_front(native, testing_module, inputs, reference,
                                                                     tmp_path):
    """The demo's windows cover the three datasets (two c4, one of each other); a run directory
    of the covering windows refuses the prefix before its first stage, and one of the prefix,
    its record made before the choice existed, refuses the covering windows by name."""
    _, checkpoint, pack = inputs
    o = copied_run(reference, tmp_path, "evidence", "run.json")
    assert read_run_record(o)["evidence"]["calibration"] == "covering"
    c = read_calibration(native, o.pack, o.pack_id, pack.tokenizer_digest, pack.tokenizer_vocab_size, o.sequences,
                         o.tokens, order=o.calibration)
    assert sorted(c.datasets) == ["allenai/c4", "allenai/c4", "bigcode/starcoderdata", "open-web-math/open-web-math"]
    refused(native, testing_module, dataclasses.replace(o, calibration="prefix"),
            "calibration 'covering' (this run: 'prefix')", "activation_cache_digest ", "token_stream_digest ")
    assert sorted(p.name for p in o.out.iterdir()) == ["evidence", "run.json"]
    prefix = dataclasses.replace(demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "prefix"),
                                 calibration="prefix", stop_after="capture")
    demo.convert_miniature(native, testing_module, prefix, log=lambda line: None)
    record = json.loads((prefix.out / "run.json").read_text())
    assert record["evidence"].pop("calibration") == "prefix"
    (prefix.out / "run.json").write_text(json.dumps(record))
    refused(native, testing_module, dataclasses.replace(prefix, calibration="covering"),
            "calibration 'prefix' (this run: 'covering')", "give a new --out")


def test_evidence_of_another_checkpoint_is_refused_after_admission(native, testing_module, inputs, reference,
                                                                   tmp_path):
    _, _, pack = inputs
    other = miniature.MiniatureCheckpoint(
        tmp_path / "other", tokenizer_writer=lambda d: sample_corpus.write_sample_tokenizer(d, miniature.VOCAB - 64),
        seed=5)
    o = dataclasses.replace(copied_run(reference, tmp_path, "evidence", "run.json"), checkpoint=other.dir)
    refused(native, testing_module, o, f"{o.evidence} holds evidence records of the source model ",
            f"and {other.dir} is ", "give a new --out for this checkpoint")
    assert not list(o.evidence.glob(".staging/*"))


def test_other_plane_targets_are_refused_up_front_once_a_selection_is_bound(native, testing_module, reference,
                                                                            tmp_path):
    o = copied_run(reference, tmp_path, "evidence", "work", "run.json")
    ceilings = planned_ceilings(o)
    text = refused(native, testing_module, dataclasses.replace(o, compact_planes=1.5), "was made with other plane "
                   f"targets: compact_max_bytes {ceilings['compact_max_bytes']} (this run: ",
                   "rerun with the targets it was made with", f"copy {o.evidence} to NEW/evidence",
                   "--packing s34 fits masters of its own")
    assert "near_lossless_max_bytes" not in text
    refused(native, testing_module, dataclasses.replace(o, packing="d2"), "--packing b3 (this run: d2)")
    # Before the first stage: nothing of the admission was read again.
    assert sorted(p.name for p in o.out.iterdir()) == ["evidence", "run.json", "work"]


def test_without_its_record_the_selection_refuses_other_targets_with_the_same_advice(native, testing_module,
                                                                                    reference, tmp_path):
    """The later twin: the selection's own refusal, when no run record names its targets."""
    o = copied_run(reference, tmp_path, "evidence", "work", "run.json")
    record = json.loads((o.out / "run.json").read_text())
    del record["selections"]
    (o.out / "run.json").write_text(json.dumps(record))
    refused(native, testing_module, dataclasses.replace(o, compact_planes=1.5), "was made with other plane targets "
            "than this run's", "selected allocation policy", "rerun with the targets it was made with")
    assert not o.bundle.exists()


def test_a_bundle_of_other_targets_is_refused_up_front(native, testing_module, reference, tmp_path):
    o = copied_run(reference, tmp_path, "evidence", "work", "run.json", "bundle")
    refused(native, testing_module, dataclasses.replace(o, packing="s34"),
            f"{o.bundle} was published with --packing b3 (this run: s34)", "never replaced")
    refused(native, testing_module, dataclasses.replace(o, near_lossless_planes=2.0),
            f"published as {o.bundle}", "near_lossless_max_bytes")


# ---- a published bundle or ONNX directory that is not this run's ----


def tamper_package(o):
    path = o.bundle / "compact.qdrav2"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


def tamper_preserved(o):
    path = o.bundle / "preserved.safetensors"
    data = bytearray(path.read_bytes())
    data[-3] ^= 1
    path.write_bytes(bytes(data))


def tamper_manifest(o):
    path = o.bundle / "quarvel.json"
    m = json.loads(path.read_text())
    m["campaign_id"] = "qdc1_" + "0" * 64
    path.write_text(json.dumps(m))


TAMPERS = [
    ("package", tamper_package, "its compact-v1 package"),
    ("preserved", tamper_preserved, "its preserved tensor "),
    ("extra file", lambda o: (o.bundle / "notes.txt").write_text("mine"), "it holds ['notes.txt'] beside"),
    ("missing asset", lambda o: (o.bundle / "merges.txt").unlink(), "lacks ['merges.txt']"),
    ("manifest", tamper_manifest, "its manifest's campaign_id is qdc1_000"),
]


@pytest.mark.parametrize("name, tamper, expect", TAMPERS, ids=[t[0] for t in TAMPERS])
def test_a_bundle_that_is_not_this_runs_is_refused_and_left_alone(native, testing_module, reference, tmp_path, name,
                                                                   tamper, expect):
    o = copied_run(reference, tmp_path, "evidence", "work", "run.json", "bundle")
    tamper(o)
    before = tree_files(o.bundle)
    refused(native, testing_module, o, f"{o.bundle} does not belong to this run: ", expect, "never replaced")
    assert tree_files(o.bundle) == before


def test_an_onnx_directory_that_is_not_this_runs_is_refused(native, testing_module, reference, tmp_path):
    o = copied_run(reference, tmp_path, "evidence", "work", "run.json", "bundle", "onnx-compact-v1",
                   "onnx-near-lossless-v1")
    (o.onnx("near-lossless-v1") / "extra.bin").write_bytes(b"")
    refused(native, testing_module, o, f"{o.onnx('near-lossless-v1')} holds ")
    (o.onnx("near-lossless-v1") / "extra.bin").unlink()
    weights = o.onnx("compact-v1") / "weights.bin"
    data = bytearray(weights.read_bytes())
    data[0] ^= 1
    weights.write_bytes(bytes(data))
    refused(native, testing_module, o, f"{o.onnx('compact-v1')} does not verify: ")


def test_a_reused_bundle_takes_the_staging_a_killed_publication_left(native, testing_module, reference, tmp_path):
    """A publisher killed after its rename leaves its lock file; the run that reuses the
    bundle sweeps it, and a live owner's stays."""
    import fcntl

    o = copied_run(reference, tmp_path, "evidence", "work", "run.json", "bundle")
    dead, live = o.out / ".quarvel-stage-1-0.lock", o.out / ".quarvel-onnx-stage-1-1.lock"
    for p in (dead, live):
        p.write_bytes(b"")
    (o.out / ".quarvel-stage-1-0").mkdir()
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        demo.convert_miniature(native, testing_module, dataclasses.replace(o, stop_after="packages"), lambda line: None)
        assert not dead.exists() and not (o.out / ".quarvel-stage-1-0").exists() and live.exists()


# ---- what the user is told ----


def test_the_masters_progress_counts_the_installed_slots(reference, tmp_path):
    o, result, _ = reference
    records = result.admitted.additive_tensors
    assert masters_progress(o.work, records)() == f"{records} of {records} masters installed"
    work = tmp_path / "work"
    root = work / "tensor-work" / "v1"
    assert masters_progress(work, 9)() == "0 of 9 masters installed"
    spool = root / ".ptq-weight-spool-1-2"
    spool.mkdir(parents=True)
    for i in range(4):
        (spool / f"{i:06}.f32").write_bytes(b"")
    assert masters_progress(work, 9)() == "4 of 9 tensors read and planned, none installed yet"
    for campaign, count in (("qdc1_a", 2), ("qdc1_b", 3)):
        slots = root / "master-campaigns" / campaign / "additive-slots"
        slots.mkdir(parents=True)
        for i in range(count):
            (slots / f"{i:04}-t.qv36mref").write_bytes(b"")
    os.utime(root / "master-campaigns" / "qdc1_a" / "additive-slots", ns=(1, 1))
    assert masters_progress(work, 9)() == "3 of 9 masters installed"


def test_the_demo_says_what_it_admitted(reference):
    o, result, _ = reference
    # The receipt names the pin the test module was bound to; the line says what was admitted.
    assert result.admitted.repository == "Qwen/Qwen3.6-27B"
    assert f"admitted {demo.ADMITS}: {result.admitted.additive_tensors} tensors to convert" in result.lines


def test_every_example_answers_help():
    for script in ("convert_qwen36.py", "stage7_token_pack.py", "demo.py"):
        done = subprocess.run([sys.executable, str(HERE.parents[1] / "examples" / script), "--help"],
                              capture_output=True, text=True)
        assert done.returncode == 0 and done.stdout.startswith("usage: "), (script, done.stderr)


def test_every_option_of_the_conversion_has_its_help():
    ap = parser()
    for action in ap._actions:
        assert action.help, action.option_strings or action.dest
    text = ap.format_help()
    assert "huggingface-cli" not in text
    # The exit statuses, one for each kind of ending.
    assert "exit status: 0 when every stage ran" in text and "2 for a refusal of what was" in text
    assert "1 for a failure of the machine" in text and "130 for\n  Ctrl-C" in text
    # The closed-form ceilings at the pinned geometry, as the help gives them.
    import qwen36_contract

    tensors = [(name, shape[0], shape[1]) for name, shape, _, _, disposition in qwen36_contract.tensors()
               if disposition == "AdditiveTernary"]
    tiles = sum(rows * columns // 256 for _, rows, columns in tensors)
    ceilings = ceilings_for("b3", tensors)
    assert (len(tensors), tiles) == (506, 106_711_040)
    assert f"{len(tensors)} tensors, {tiles:,} tiles" in text
    assert f"a ceiling of {ceilings['compact_max_bytes'] / 1e9:.2f} GB" in text
    assert f"one of {ceilings['near_lossless_max_bytes'] / 1e9:.2f} GB" in text


def test_a_kill_inside_the_backward_sweep_resumes_from_the_installed_records(native, testing_module, inputs,
                                                                             tmp_path):
    """Under guided-fisher the records are installed from the top layer down. A kill inside
    a segment's backward sweep (both layers in one segment: the lower one's forward run
    again, the top one's backward under way), one just after the top layer's records, and
    another at a random point of the backward sweep in segments again leave the scratch of
    stored layer inputs behind; each rerun, whatever its segments, sweeps it, keeps the
    installed records, recomputes the layer inputs and gradients the missing ones need, and
    the last ends with the records of a capture never killed."""
    root, checkpoint, pack = inputs
    o = demo.miniature_options(native, checkpoint.dir, pack, tmp_path / "reference", curvature="guided-fisher",
                               stop_after="capture")
    lines = []
    demo.convert_miniature(native, testing_module, o, log=lines.append)
    assert any(line.startswith("capture: the backward sweep runs in segments of one layer: ") for line in lines)
    want = tree_files(o.evidence)
    records = len([name for name in want if name.endswith(".d2kf")])
    out, fisher = tmp_path / "run", ("--curvature", "guided-fisher", "--stop-after", "capture")
    installed = []
    for segments, when, after in ((2, "capture: backward sweep, layer 1 of 2 (linear_attention) forward again", 0.0),
                                  (None, "capture: backward sweep, layer 2 of", 0.0),
                                  (2, "capture: language head", random.Random(88).uniform(0.0, 1.0))):
        extra = () if segments is None else ("--segment-layers", segments)
        status, lines, err = road(inputs, out, *fisher, *extra, "--signal", "KILL", "--when", when,
                                  "--after", f"{after:.3f}")
        if after == 0.0:
            assert status == -9, (status, lines[-5:], err)
            assert any(name.startswith(".capture-scratch-") for name in leftovers(out / "work"))
        else:
            # The last kill lands anywhere from the tail to the end of the backward sweep.
            assert status in (-9, 0), (status, lines[-5:], err)
        assert any(re.fullmatch(r"capture: \d+ of \d+ evidence records to make", line) for line in lines)
        installed.append(len([name for name in tree_files(out / "evidence") if name.endswith(".d2kf")]))
    # The first kill came after the heads' records, the second after the top layer's too.
    assert 0 < installed[0] < installed[1] < records, installed
    status, lines, err = road(inputs, out, *fisher)
    assert status == 0 and lines[-1] == "done", err
    assert tree_files(out / "evidence") == want
    assert leftovers(out) == []


# ---- off the happy path, through the command's own main() ----
#
# Each row damages what a user gives or what a run made, runs the command's main() as a user
# would, and holds it to its exit status and its one line; then it mends the damage as that
# line says and runs the command again, which must end with the files of the run never
# damaged. Rows on "finished" damage a copy of the reference's finished run directory, rows on
# "captured" a copy holding only its evidence, work directory and run record (a run stopped
# after the capture), and rows on "fresh" give a new --out: the rerun after the repair then
# runs on a copy of the finished directory.


def command(native, testing_module, inputs, out, checkpoint=None, extra=()):
    """The command's main() over the miniature, with the test module's pin set to it: its exit
    status, the lines of its standard error and those of its standard output."""
    import io

    from qwen36_road import cli

    _, ck, pack = inputs
    revision = demo.build_revision(native)
    argv = [str(checkpoint or ck.dir), "--pack", str(pack.manifest_path), "--pack-id", pack.pack_id, "--out", str(out),
            "--sequences", str(demo.SEQUENCES), "--tokens", str(demo.TOKENS), "--batch", str(demo.SEQUENCES),
            "--revision", revision, *extra]
    err, lines = io.StringIO(), io.StringIO()
    testing_module.set_pin(str(ck.dir / "config.json"))
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(lines):
            try:
                cli.main(argv, Road(testing_module, native, revision, demo.NOTE, demo.ADMITS))
                status = 0
            except SystemExit as e:
                status = e.code
    finally:
        testing_module.set_pin(None)
    return status, err.getvalue().splitlines(), lines.getvalue().splitlines()


@dataclasses.dataclass
class Case:
    """What a row damages and mends: the run directory, a copy of the checkpoint of its own,
    the options added to the command, and what the damage holds until the repair."""

    out: pathlib.Path
    checkpoint: pathlib.Path
    testing: object
    extra: list = dataclasses.field(default_factory=list)
    held: list = dataclasses.field(default_factory=list)

    def config(self, change):
        path = self.checkpoint / "config.json"
        config = json.loads(path.read_text())
        change(config["text_config"])
        path.write_text(json.dumps(config, indent=2))


def flip_byte(path, at=None):
    data = bytearray(path.read_bytes())
    data[len(data) // 2 if at is None else at] ^= 1
    path.write_bytes(bytes(data))


def only(pattern):
    """The one path under the run directory that matches `pattern`."""
    def find(c):
        found = sorted(c.out.glob(pattern))
        assert len(found) == 1, (pattern, found)
        return found[0]

    return find


CAMPAIGN = "work/tensor-work/v1/master-campaigns/*/"
PROOF = "work/qwen36-source/*/*/ingest.qv36"


def resharded(c):
    """The checkpoint as two shards and their index, then the second one lost."""
    from safetensors.torch import load_file, save_file

    tensors = load_file(str(c.checkpoint / "model.safetensors"))
    (c.checkpoint / "model.safetensors").unlink()
    names = sorted(tensors)
    weight_map = {}
    for i, part in enumerate((names[:len(names) // 2], names[len(names) // 2:])):
        shard = f"model-{i + 1:05}-of-00002.safetensors"
        save_file({n: tensors[n] for n in part}, str(c.checkpoint / shard), metadata={"format": "pt"})
        weight_map.update(dict.fromkeys(part, shard))
    (c.checkpoint / "model.safetensors.index.json").write_text(json.dumps({"weight_map": weight_map}))
    c.held.append((c.checkpoint / "model-00002-of-00002.safetensors").read_bytes())
    (c.checkpoint / "model-00002-of-00002.safetensors").unlink()


def zeroed(c):
    from safetensors.torch import load_file, save_file

    path = c.checkpoint / "model.safetensors"
    c.held.append(path.read_bytes())
    save_file({k: v * 0 for k, v in load_file(str(path)).items()}, str(path), metadata={"format": "pt"})


def truncated(c):
    path = c.checkpoint / "model.safetensors"
    c.held.append(path.read_bytes())
    path.write_bytes(c.held[0][:-1024])


def held_lock(c):
    """The run directory's lock, held as a live conversion holds it."""
    import fcntl

    fd = os.open(c.out / ".convert-qwen36.lock", os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.write(fd, f"{os.getpid()}\n".encode())
    c.held.append(fd)


def released_lock(c):
    """The holder gone as a killed one goes, its lock file left: the next run takes it."""
    os.close(c.held.pop())


def spool_on_a_full_disk(c):
    """The masters fitted again (their campaign and the bundle made of it gone), on a disk that
    fails the masters stage's first write as a full one does."""
    shutil.rmtree(c.out / "work" / "tensor-work" / "v1" / "master-campaigns")
    shutil.rmtree(c.out / "bundle")
    c.testing.fail_fs_after("write", 0, 28)


def remount(c, size):
    subprocess.run(["mount", "-o", f"remount,size={size}", "tmpfs", str(c.out.parent)], check=True)


def records_on_a_full_disk(c):
    """The capture's last records to make again, on a file system left with too little room
    for them."""
    for i in range(10, 25):
        (c.out / "evidence" / f"{i:06}.d2kf").unlink()
    remount(c, shutil.disk_usage(c.out).used + (1280 << 10))


def remove(*patterns):
    def mend(c):
        for pattern in patterns:
            for path in c.out.glob(pattern):
                (shutil.rmtree if path.is_dir() else os.unlink)(path)

    return mend


def nothing(c):
    pass


PINNED = demo.PINNED_REVISION
DOWNLOAD = (f"give the local directory of Qwen/Qwen3.6-27B at commit {PINNED}, downloaded whole (hf download "
            f"Qwen/Qwen3.6-27B --revision {PINNED} --local-dir DIR)")
# (id, where, damage, exit status, the line (on the standard error, or with status 0 the
# standard output's line that says what was done), the repair). The line's {out} and
# {checkpoint} are the run's.
OFF_THE_PATH = [
    ("another revision", "fresh", lambda c: c.extra.extend(["--revision", "0" * 40]), 2,
     f"--revision {'0' * 40}: quarvel converts Qwen/Qwen3.6-27B at commit {PINNED} only; download the checkpoint at "
     "that commit", lambda c: c.extra.clear()),
    ("another geometry", "fresh", lambda c: c.config(lambda t: t.update(intermediate_size=384)), 2,
     "{checkpoint}: admission refuses the checkpoint (Qwen3.6 preflight failed: pin Qwen3.6 config: missing or "
     "mistyped HF config key: configuration does not match pinned Qwen/Qwen3.6-27B geometry); " + DOWNLOAD,
     lambda c: c.config(lambda t: t.update(intermediate_size=miniature.INTERMEDIATE))),
    ("a missing shard", "fresh", resharded, 2,
     "{checkpoint}: 1 of the 2 shards model.safetensors.index.json lists is missing "
     f"(model-00002-of-00002.safetensors); download the missing shards again at commit {PINNED}",
     lambda c: (c.checkpoint / "model-00002-of-00002.safetensors").write_bytes(c.held.pop())),
    ("a truncated shard", "fresh", truncated, 2,
     "{checkpoint}: admission refuses the checkpoint (Qwen3.6 preflight failed: open Qwen3.6 source: missing tensor: "
     "index safetensors shard {checkpoint}/model.safetensors: safetensors: tensor ",
     lambda c: (c.checkpoint / "model.safetensors").write_bytes(c.held.pop())),
    ("a config value", "fresh", lambda c: c.config(lambda t: t.update(hidden_act="gelu")), 2,
     "{checkpoint}: admission refuses the checkpoint (Qwen3.6 preflight failed: open Qwen3.6 source: missing or "
     "mistyped HF config key: text_config.hidden_act must be `silu`); " + DOWNLOAD,
     lambda c: c.config(lambda t: t.update(hidden_act="silu"))),
    ("a config key", "fresh", lambda c: c.config(lambda t: t.update(num_hiden_layers=t.pop("num_hidden_layers"))), 2,
     "{checkpoint}/config.json: not a Qwen/Qwen3.6-27B configuration (StrictDataclassClassValidationError: Class "
     "validation error for validator 'validate_layer_type': ValueError: `num_hidden_layers` (32) must be equal to the "
     "number of `layer_types` (2))",
     lambda c: c.config(lambda t: t.update(num_hidden_layers=t.pop("num_hiden_layers")))),
    ("all-zero weights", "fresh", zeroed, 2,
     "tensor 6 model.language_model.layers.0.linear_attn.out_proj.weight: its curvature evidence cannot be made from "
     "what the calibration windows give its inputs (KroneckerContractError: malformed Kronecker builder input group "
     "metric)", lambda c: (c.checkpoint / "model.safetensors").write_bytes(c.held.pop())),
    ("a damaged evidence record", "finished", lambda c: flip_byte(c.out / "evidence" / "000010.d2kf"), 0,
     "{out}/evidence/000010.d2kf: the evidence record of tensor 10 is damaged (RuntimeError: Qwen3.6 PTQ tensor 10 "
     "evidence failed: malformed Kronecker evidence: checksum); moved to {out}/damaged/evidence/000010.d2kf, and the "
     "capture makes it again", nothing),
    ("the first evidence record", "finished", lambda c: flip_byte(c.out / "evidence" / "000000.d2kf", 100), 0,
     "{out}/evidence/000000.d2kf: the evidence record of tensor 0 is damaged (", nothing),
    ("a damaged record after --stop-after capture", "captured",
     lambda c: (flip_byte(c.out / "evidence" / "000010.d2kf"), c.extra.extend(["--stop-after", "capture"])), 0,
     "{out}/evidence/000010.d2kf: the evidence record of tensor 10 is damaged (", lambda c: c.extra.clear()),
    ("a foreign file in the evidence", "finished", lambda c: (c.out / "evidence" / "notes.txt").write_text("mine"), 2,
     "{out}/evidence holds notes.txt beside its records: the evidence directory holds only the records",
     remove("evidence/notes.txt")),
    ("a directory under a record's name", "finished",
     lambda c: ((c.out / "evidence" / "000003.d2kf").unlink(), (c.out / "evidence" / "000003.d2kf").mkdir()), 2,
     "{out}/evidence holds 000003.d2kf beside its records: the evidence directory holds only the records",
     remove("evidence/000003.d2kf")),
    ("a file in place of the work directory", "finished",
     lambda c: (shutil.move(c.out / "work", c.checkpoint.parent / "work"), (c.out / "work").write_text("")), 2,
     "{out}/work: the run directory keeps a directory of its own under this name, and this is not one; move it away",
     lambda c: ((c.out / "work").unlink(), shutil.move(c.checkpoint.parent / "work", c.out / "work"))),
    ("a damaged source proof", "finished", lambda c: flip_byte(only(PROOF)(c)), 1,
     "the admission stage failed: RuntimeError: existing Qwen3.6 source proof changed or is corrupt; admission keeps "
     "the checkpoint's proof in {out}/work/qwen36-source: with no other conversion on this run directory, move that "
     "directory away", remove("work/qwen36-source")),
    ("a damaged completion seal", "finished", lambda c: flip_byte(only(CAMPAIGN + "workspace.complete.qv36c")(c)), 1,
     "the masters stage failed: RuntimeError: Qwen3.6 PTQ workspace failed: malformed Qwen3.6 completion seal "
     "checksum; {out}/work holds what admission and the masters stage made, and unless another program works there a "
     "file of it no longer verifies: move {out}/work and {out}/bundle away", remove("work", "bundle")),
    ("a damaged master", "finished", lambda c: flip_byte(sorted(c.out.glob(CAMPAIGN + "objects/*/*.twr"))[0]), 1,
     # The byte lands in a record's receipt or its payload, as the masters of the run's evidence lay them out.
     "the masters stage failed: RuntimeError: Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: tensor … "
     "mismatch; {out}/work holds what", remove("work", "bundle")),
    ("evidence of other settings", "finished", lambda c: c.extra.extend(["--curvature", "forward-kl-kronecker"]), 2,
     "{out}/evidence holds 25 evidence records made with other settings: curvature 'input-hessian' (this run: "
     "'forward-kl-kronecker'), damping 0.0001 (this run: 1e-10), no loss (this run: "
     "'sampled-next-token-cross-entropy-sum'), no label_seed (this run: 0), activation_cache_digest ",
     lambda c: c.extra.clear()),
    ("a second run on the directory", "finished", held_lock, 2,
     f"--out {{out}} is in use: process {os.getpid()} is converting into it and holds {{out}}/.convert-qwen36.lock",
     released_lock),
    ("a full disk in the capture", "small disk", records_on_a_full_disk, 1,
     "the capture stage ran out of disk space (KroneckerPublicationError: Qwen3.6 PTQ tensor … evidence failed: "
     "Kronecker evidence write evidence failed: StorageFull): the file system at {disk} (tmpfs) has … free of … Free "
     "space there", lambda c: remount(c, "64m")),
    ("a full disk in the masters stage", "finished", spool_on_a_full_disk, 1,
     "the masters stage ran out of disk space (RuntimeError: Qwen3.6 PTQ … failed: no storage space): the file system "
     "at … free of … its spool of the weights widened to float32 alone takes … Free space there (or move {out} whole "
     "to a larger file system) and rerun the same command", lambda c: c.testing.reset_fs()),
]


def says(text, expect):
    """Whether `text` begins with `expect`, whose parts between " … " come in that order."""
    first, *rest = expect.split(" … ")
    if not text.startswith(first):
        return False
    at = len(first)
    for part in rest:
        at = text.find(part, at)
        if at < 0:
            return False
        at += len(part)
    return True


@pytest.mark.parametrize("row", OFF_THE_PATH, ids=[row[0] for row in OFF_THE_PATH])
def test_off_the_happy_path_the_command_says_one_line_and_the_rerun_after_the_repair_resumes(
        native, testing_module, inputs, reference, tmp_path, row):
    where = row[1]
    finished, disk = tmp_path / "run", tmp_path / "disk"
    if where == "small disk":
        disk.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(disk)], capture_output=True).returncode:
            pytest.skip("a small file system of its own needs the privilege to mount a tmpfs")
        finished = disk / "run"
    try:
        damaged_and_mended(native, testing_module, inputs, reference, tmp_path, row, finished, disk)
    finally:
        if where == "small disk":
            subprocess.run(["umount", str(disk)], check=True)


def damaged_and_mended(native, testing_module, inputs, reference, tmp_path, row, finished, disk):
    name, where, damage, status, line, repair = row
    o, _, want = reference
    _, checkpoint, _ = inputs
    if where == "captured":
        shutil.copytree(o.out, finished, ignore=lambda d, names: [n for n in names if pathlib.Path(d) == o.out and
                                                                  n not in ("evidence", "work", "run.json")])
    else:
        shutil.copytree(o.out, finished)
    c = Case(tmp_path / "fresh" if where == "fresh" else finished, tmp_path / "checkpoint", testing_module)
    shutil.copytree(checkpoint.dir, c.checkpoint)
    damage(c)
    try:
        got, err, out = command(native, testing_module, inputs, c.out, c.checkpoint, c.extra)
    finally:
        testing_module.reset_fs()
    expect = line.format(out=c.out, checkpoint=c.checkpoint, disk=disk)
    assert got == status, (name, got, err, out[-3:])
    if status:
        assert len(err) == 1 and says(err[0], "convert_qwen36: " + expect), (name, err, expect)
        # A refusal before the first stage leaves no --out it made.
        if where == "fresh" and name != "all-zero weights":
            assert not c.out.exists(), name
    else:
        assert any(says(text, expect) for text in out), (name, out, expect)
    assert leftovers(finished) == [], name
    repair(c)
    if where == "fresh":
        c.out = finished
    got, err, _ = command(native, testing_module, inputs, c.out, c.checkpoint, c.extra)
    assert got == 0, (name, err)
    got = tree_files(c.out)
    # A damaged record stays aside, with the bytes it was found with.
    aside = {k: v for k, v in got.items() if k.startswith("damaged/")}
    for k, v in aside.items():
        assert v != want[k.removeprefix("damaged/")] and len(v) == len(want[k.removeprefix("damaged/")])
    assert {k: v for k, v in got.items() if k not in aside} == want, name
    assert leftovers(c.out) == [], name


def test_a_publication_that_meets_another_names_the_directory(tmp_path):
    """Publication never replaces a directory: a run that finds its bundle or ONNX directory
    published meanwhile by another process says which, and the rerun checks and reuses it."""
    from qwen36_road.facts import RunFailure
    from qwen36_road.stages import publishing

    target = tmp_path / "bundle"
    with pytest.raises(RunFailure) as raised:
        with publishing("packages", target, "the remedy", tmp_path):
            target.mkdir()
            raise RuntimeError("publish output directory failed: AlreadyExists")
    assert str(raised.value) == (
        f"the packages stage found {target} published by another process while it published its own (RuntimeError: "
        f"publish output directory failed: AlreadyExists); rerun the same command: it checks {target} against this "
        "run's records and reuses it when it is this run's")
    # Any other failure of the publication is the stage's, with its remedy.
    with pytest.raises(RunFailure, match="^the packages stage failed: RuntimeError: other; the remedy$"):
        with publishing("packages", tmp_path / "other", "the remedy", tmp_path):
            raise RuntimeError("other")


def test_an_option_mistake_is_the_short_usage_and_one_error_line(tmp_path):
    done = subprocess.run([sys.executable, str(HERE.parents[1] / "examples" / "convert_qwen36.py"), "ckpt", "--pack",
                           "m", "--pack-id", "i", "--out", str(tmp_path / "run"), "--sequences", "abc"],
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "usage: convert_qwen36.py CHECKPOINT --pack MANIFEST --pack-id ID --out OUT [options]",
        "convert_qwen36.py: error: argument --sequences: invalid int value: 'abc'"]
    assert not (tmp_path / "run").exists()
