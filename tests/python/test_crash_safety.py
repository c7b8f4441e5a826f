"""Every publishing operation killed with SIGKILL at random points (kill_loop): afterwards
its output is absent or complete and verified, a rerun into the same place succeeds, and the
rerun leaves none of the killed run's staging behind. Beside the loops, a live owner's staging
entry survives the sweep that removes a dead one's.

The conversion road's own staging areas are here too: the masters stage's weight spool, the
capture's scratch, the pack writer's staging directory and the example scripts' whole-file
writes, each owned through a lock and swept by the next run.

What "verified" means is independent of the code under test where it can be: package bytes
and identities against an uninterrupted run and b3sum, records by their length and trailing
digest, directories by their listing and bytes, trees of artifacts file for file against an
uninterrupted run.
"""

import fcntl
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

from kill_loop import KILLS, SLOW, Command, ForkServer, hidden_entries, kill_loop, stage_and_publish
from package_identity import b3sum, b3sum_plain

import module_conversion as mc  # noqa: E402

PACK_TEMPORARY = ".quarvel-drav-v2-output.tmp."
ONNX_STAGING = ".quarvel-onnx-stage-"
PTQ_STAGING = ".quarvel-stage-"
LOCK_SUFFIX = ".lock"


@pytest.fixture
def fork_server(tmp_path):
    with ForkServer(tmp_path / "fork-server.log") as server:
        yield server


def held(path):
    """An open file of `path` holding its lock, as a live owner's does (fcntl's own flock)."""
    f = open(path, "rb")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


def run_driver(driver, *args):
    done = subprocess.run([str(driver), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def tree_bytes(directory):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(directory).iterdir())}


def expect_landed(landed):
    # Most kills must find the run still going, or the loop tests nothing.
    assert landed >= KILLS // 3, f"only {landed} of {KILLS} kills found the run going"


# ---- the module conversion packer ----


@pytest.fixture(scope="module")
def conversion(tmp_path_factory):
    rng = np.random.default_rng(73)
    directory = tmp_path_factory.mktemp("crash-conversion") / "conversion"
    specs = [("w.a", 64, 512, 128, 3), ("w.b", 48, 320, 64, 2), ("w.c", 96, 256, 128, 1)]
    mc.write_conversion(directory, [mc.random_weight(rng, *spec) for spec in specs])
    return directory


def test_the_packer_killed_anywhere_leaves_no_torn_package(native, fork_server, conversion, tmp_path):
    reference = native.pack_module_conversion_drav_v2(str(conversion), str(tmp_path / "reference.qdrav2"))
    reference_bytes = (tmp_path / "reference.qdrav2").read_bytes()
    assert reference.package_id == b3sum(tmp_path / "reference.qdrav2")
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "package.qdrav2"

    def settle(killed):
        if output.exists():
            # Present means complete: the uninterrupted run's bytes, and the strict reader agrees.
            assert output.read_bytes() == reference_bytes
            assert native.verify_drav_v2_package(str(output), reference.package_id, reference.serialized_bytes,
                                                 reference.resident_bytes, expected_tensors=3)[0] == reference.package_id
            output.unlink()
        assert hidden_entries(parent, PACK_TEMPORARY) == [] or killed
        again = native.pack_module_conversion_drav_v2(str(conversion), str(output))
        assert again.package_id == reference.package_id
        assert os.listdir(parent) == ["package.qdrav2"], "the rerun swept what the killed run left"
        output.unlink()

    start = fork_server.call("quarvel._quarvel", "pack_module_conversion_drav_v2", str(conversion), str(output))
    expect_landed(kill_loop(start, settle))


def test_a_reader_polling_the_packers_output_sees_nothing_or_the_whole_package(native, conversion, tmp_path):
    import threading

    native.pack_module_conversion_drav_v2(str(conversion), str(tmp_path / "reference.qdrav2"))
    reference = (tmp_path / "reference.qdrav2").read_bytes()
    for k in range(5):
        output = tmp_path / f"polled-{k}.qdrav2"
        run = threading.Thread(target=native.pack_module_conversion_drav_v2, args=(str(conversion), str(output)))
        run.start()
        polls = 0
        while run.is_alive():
            polls += 1
            try:
                seen = output.read_bytes()
            except FileNotFoundError:
                continue
            assert seen == reference, f"a partial package of {len(seen)} bytes under the final name"
        run.join()
        assert polls > 0 and output.read_bytes() == reference


def test_the_packers_sweep_keeps_a_live_runs_temporary(native, conversion, tmp_path):
    dead = tmp_path / (PACK_TEMPORARY + "1.2.3")
    live = tmp_path / (PACK_TEMPORARY + "1.2.4")
    alike = tmp_path / (PACK_TEMPORARY + "1.2.03")
    for p in (dead, live, alike):
        p.write_bytes(b"partial")
    with held(live):
        native.pack_module_conversion_drav_v2(str(conversion), str(tmp_path / "p.qdrav2"))
        assert sorted(os.listdir(tmp_path)) == sorted([alike.name, live.name, "p.qdrav2"])
    native.pack_module_conversion_drav_v2(str(conversion), str(tmp_path / "q.qdrav2"))
    assert sorted(os.listdir(tmp_path)) == sorted([alike.name, "p.qdrav2", "q.qdrav2"])


# ---- directory publication ----


def test_a_directory_publication_killed_anywhere_is_all_or_nothing(native, fork_server, tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    files = {f"file-{i}.txt": f"{i}:" + "x" * (16384 * i) for i in range(4)}
    target = parent / "published"

    def settle(killed):
        if target.exists():
            assert sorted(os.listdir(target)) == sorted(files)
            for name, text in files.items():
                assert (target / name).read_text() == text
            shutil.rmtree(target)
        # The caller's own staging directory is the caller's to remove.
        shutil.rmtree(parent / ".caller-staging", ignore_errors=True)
        stage_and_publish(str(parent), "published", files)
        assert os.listdir(parent) == ["published"]
        shutil.rmtree(target)

    start = fork_server.call("kill_loop", "stage_and_publish", str(parent), "published", files)
    expect_landed(kill_loop(start, settle))


# ---- ONNX stage ----


@pytest.fixture
def onnx_files(tmp_path):
    fixture = pytest.importorskip("onnx_bundle_fixture")
    files = fixture.build_bundle(tmp_path / "src").write()
    digests = {f"{k}_blake3": v for k, v in files.digests.items()}
    return [str(files.language), str(files.mtp), str(files.weights)], digests


def test_an_onnx_stage_killed_anywhere_leaves_no_torn_bundle(native, fork_server, onnx_files, tmp_path):
    sources, digests = onnx_files
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "bundle"
    names = ["language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin"]

    def settle(killed):
        if output.exists():
            assert sorted(os.listdir(output)) == names
            for name, source in zip(names[:2] + names[3:], sources):
                assert (output / name).read_bytes() == pathlib.Path(source).read_bytes(), name
            native.verify_qwen35_onnx_bundle(*(str(output / n) for n in names[:2] + names[3:]), **digests)
            shutil.rmtree(output)
        assert hidden_entries(parent, ONNX_STAGING) == [] or killed
        native.stage_qwen35_onnx_bundle(*sources, str(output), **digests)
        assert os.listdir(parent) == ["bundle"], "the rerun swept what the killed run left"
        shutil.rmtree(output)

    start = fork_server.call("quarvel._quarvel", "stage_qwen35_onnx_bundle", *sources, str(output), **digests)
    expect_landed(kill_loop(start, settle))


def staging_leftovers(parent, prefix, partial):
    """Four staging entries of `prefix` in `parent`: `live`, `dead` and `unlocked` directories
    holding a partial file `partial`, lock files beside `live`, `dead` and `bare`. `unlocked`
    has no lock file (nothing of ours makes one without it), so no sweep may take it; `bare`
    is a lock file whose creator died before it made its directory. Returns (live, unlocked)."""
    live, dead, unlocked, bare = (parent / f"{prefix}1-{n}" for n in range(4))
    for d in (live, dead, unlocked):
        d.mkdir()
        (d / partial).write_bytes(b"partial")
    for d in (live, dead, bare):
        pathlib.Path(str(d) + LOCK_SUFFIX).write_bytes(b"")
    return live, unlocked


def test_the_onnx_sweep_keeps_a_live_staging_directory(native, onnx_files, tmp_path):
    sources, digests = onnx_files
    live, unlocked = staging_leftovers(tmp_path, ONNX_STAGING, "weights.bin")
    with held(str(live) + LOCK_SUFFIX):
        native.stage_qwen35_onnx_bundle(*sources, str(tmp_path / "a"), **digests)
        assert sorted(os.listdir(tmp_path)) == sorted(["a", live.name, live.name + LOCK_SUFFIX, unlocked.name, "src"])
        assert (live / "weights.bin").read_bytes() == b"partial"
    native.stage_qwen35_onnx_bundle(*sources, str(tmp_path / "b"), **digests)
    assert sorted(os.listdir(tmp_path)) == sorted(["a", "b", unlocked.name, "src"])


# ---- native drivers: the work store's put and the evidence install ----


def test_a_work_store_put_killed_anywhere_leaves_no_torn_record(native_tool, tmp_path):
    driver = native_tool("tensor_work_store_driver")
    root = tmp_path / "store"
    size = 1 << 20
    record_bytes = []

    def rerun():
        return run_driver(driver, "put", root, size).stdout.split()

    def settle(killed):
        records = [p for p in (root / "objects").rglob("*.twr")]
        assert len(records) <= 1
        if not record_bytes:
            record_bytes.append(records[0].stat().st_size)
        for p in records:
            assert p.stat().st_size == record_bytes[0]  # whole, never torn
        # The rerun verifies a record already there before it accepts it, and sweeps `.tmp`.
        word, _, tmp, count = rerun()
        assert (word, tmp, count) == ("ok", "tmp=0", "records=1")
        shutil.rmtree(root / "objects")

    start = Command(driver, "put", root, size)
    expect_landed(kill_loop(start, settle))


def test_an_evidence_install_killed_anywhere_leaves_no_torn_record(native_tool, tmp_path):
    driver = native_tool("evidence_install_driver")
    root = tmp_path / "evidence"
    record = root / "000007.d2kf"
    expected = []

    def install():
        out = run_driver(driver, root, 4).stdout.split()
        assert out[0] == "ok", out
        return out[1], int(out[2])

    def settle(killed):
        if not expected:
            expected.append(install())
        digest, size = expected[0]
        if record.exists():
            data = record.read_bytes()
            assert len(data) == size and data[:4] == b"D2KF" and data[-32:].hex() == digest
        # The rerun installs the record or finds it installed; either way it sweeps `.staging`.
        assert install() == (digest, size)
        assert sorted(os.listdir(root)) == [".staging", "000007.d2kf"] and os.listdir(root / ".staging") == []
        record.unlink()

    expect_landed(kill_loop(Command(driver, root, 4), settle))


def test_the_evidence_sweep_keeps_a_live_installs_temporary(native_tool, tmp_path):
    driver = native_tool("evidence_install_driver")
    root = tmp_path / "evidence"
    run_driver(driver, root, 4)
    staging = root / ".staging"
    dead, live, alike = (staging / f".d2kf.1.2.{n}" for n in ("3", "4", "03"))
    for p in (live, alike):
        p.write_bytes(b"partial")
    with held(live):
        # A new install, and one that finds its record installed: each sweeps the dead one.
        for present in (False, True):
            if not present:
                (root / "000007.d2kf").unlink()
            dead.write_bytes(b"partial")
            assert run_driver(driver, root, 4).stdout.startswith("ok ")
            assert sorted(os.listdir(staging)) == sorted([alike.name, live.name]), present
            assert live.read_bytes() == b"partial"
    run_driver(driver, root, 4)
    assert os.listdir(staging) == [alike.name]


# ---- native drivers: the ONNX export and the PTQ bundle publication over tiny fixtures ----


def test_an_onnx_export_killed_anywhere_leaves_no_torn_bundle(native_tool, tmp_path):
    driver = native_tool("publication_driver")
    run_driver(driver, "onnx-prepare", tmp_path / "ptq")
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "bundle"
    run_driver(driver, "onnx-export", tmp_path / "ptq", output)
    reference = tree_bytes(output)
    assert sorted(reference) == ["language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin"]
    assert b3sum_plain(output / "weights.bin") in reference["quarvel-onnx-manifest.json"].decode()
    shutil.rmtree(output)

    def settle(killed):
        if output.exists():
            assert tree_bytes(output) == reference  # the verified bundle, byte for byte
            run_driver(driver, "onnx-verify", output)
            shutil.rmtree(output)
        assert hidden_entries(parent, ONNX_STAGING) == [] or killed
        run_driver(driver, "onnx-export", tmp_path / "ptq", output)
        assert os.listdir(parent) == ["bundle"], "the rerun swept what the killed run left"
        shutil.rmtree(output)

    expect_landed(kill_loop(Command(driver, "onnx-export", tmp_path / "ptq", output), settle))


def test_a_ptq_bundle_publication_killed_anywhere_leaves_no_torn_bundle(native, native_tool, tmp_path):
    driver = native_tool("publication_driver")
    work = tmp_path / "work"
    run_driver(driver, "ptq-prepare", work)
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "bundle"
    run_driver(driver, "ptq-publish", work, output)
    reference = tree_bytes(output)
    manifest = json.loads(reference["quarvel.json"])
    for profile in manifest["profiles"].values():
        native.verify_drav_v2_package(str(output / profile["file"]), profile["package_id"],
                                      profile["serialized_bytes"], profile["resident_bytes"])
    for asset in manifest["hf_assets"]:
        native.verify_hf_asset(str(output / asset["file"]), asset["package_id"], asset["bytes"])
    assert manifest["preserved"]["package_id"] == b3sum(output / "preserved.safetensors")
    shutil.rmtree(output)

    def settle(killed):
        if output.exists():
            assert tree_bytes(output) == reference  # the verified bundle, byte for byte
            shutil.rmtree(output)
        assert hidden_entries(parent, PTQ_STAGING) == [] or killed
        run_driver(driver, "ptq-publish", work, output)
        assert os.listdir(parent) == ["bundle"], "the rerun swept what the killed run left"
        shutil.rmtree(output)

    expect_landed(kill_loop(Command(driver, "ptq-publish", work, output), settle))


def test_the_ptq_bundle_sweep_keeps_a_live_staging_directory(native_tool, tmp_path):
    driver = native_tool("publication_driver")
    work = tmp_path / "work"
    run_driver(driver, "ptq-prepare", work)
    parent = tmp_path / "out"
    parent.mkdir()
    live, unlocked = staging_leftovers(parent, PTQ_STAGING, "compact.qdrav2")
    with held(str(live) + LOCK_SUFFIX):
        run_driver(driver, "ptq-publish", work, parent / "a")
        assert sorted(os.listdir(parent)) == sorted(["a", live.name, live.name + LOCK_SUFFIX, unlocked.name])
        assert (live / "compact.qdrav2").read_bytes() == b"partial"
    run_driver(driver, "ptq-publish", work, parent / "b")
    assert sorted(os.listdir(parent)) == sorted(["a", "b", unlocked.name])


# ---- the sweep runs before the refusal of an existing destination ----


def refused_run(native, native_tool, conversion, onnx_files, tmp_path, kind, output):
    """The run of `kind` into `output`, which exists: its "already exists" refusal's text."""
    if kind == "pack":
        with pytest.raises(ValueError) as refused:
            native.pack_module_conversion_drav_v2(str(conversion), str(output))
        return str(refused.value)
    if kind == "onnx-stage":
        sources, digests = onnx_files
        with pytest.raises(RuntimeError) as refused:
            native.stage_qwen35_onnx_bundle(*sources, str(output), **digests)
        return str(refused.value)
    driver = native_tool("publication_driver")
    prepared = tmp_path / "prepared"
    run_driver(driver, "onnx-prepare" if kind == "onnx-export" else "ptq-prepare", prepared)
    done = subprocess.run([str(driver), kind, str(prepared), str(output)], capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    return done.stderr.strip()


@pytest.mark.parametrize("kind, dead, refusal", [
    ("pack", PACK_TEMPORARY + "1.2.3", "DRAV V2 output file already exists"),
    ("onnx-stage", ONNX_STAGING + "1-0" + LOCK_SUFFIX, "output directory already exists"),
    ("onnx-export", ONNX_STAGING + "1-0" + LOCK_SUFFIX, "output directory already exists"),
    ("ptq-publish", PTQ_STAGING + "1-0" + LOCK_SUFFIX, "output_dir already exists"),
])
def test_a_run_refusing_an_existing_destination_sweeps_a_dead_runs_staging_first(
        native, native_tool, conversion, onnx_files, tmp_path, kind, dead, refusal):
    """A run killed after it published leaves its staging entry (a packer's temporary, a
    staging directory's lock file) beside a complete destination; the rerun that refuses
    that destination still takes it, while a live owner's entry stays."""
    parent = tmp_path / "out"
    parent.mkdir()
    output = parent / "published"
    output.write_bytes(b"complete") if kind == "pack" else output.mkdir()
    (parent / dead).write_bytes(b"")
    live = parent / dead.replace("1-0", "1-1").replace("1.2.3", "1.2.4")
    live.write_bytes(b"")
    with held(live):
        assert refused_run(native, native_tool, conversion, onnx_files, tmp_path, kind, output) == refusal
        assert sorted(os.listdir(parent)) == sorted([live.name, "published"])


# ---- trees of artifacts: the source proof and the campaign chain ----


def tree_files(directory):
    """Every file under `directory` by its relative path, with its bytes."""
    root = pathlib.Path(directory)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def is_staging(relative):
    """A temporary: hidden, in a store's `.tmp`, or a persisted file's "<name>.tmp.<…>"."""
    parts = pathlib.PurePath(relative).parts
    return parts[-1].startswith(".") or ".tmp" in parts[:-1] or ".tmp." in parts[-1]


def tree_kill_loop(command, work):
    """The kill loop over a driver `command` that fills `work`: every file a killed run left
    under a final name is the uninterrupted run's, and the rerun leaves exactly the
    uninterrupted run's tree, file for file."""
    run_driver(*command)
    reference = tree_files(work)
    assert reference and not [n for n in reference if is_staging(n)]
    shutil.rmtree(work)

    def settle(killed):
        if work.exists():
            for name, data in tree_files(work).items():
                if name in reference:
                    assert data == reference[name], f"{name} is torn"
                else:
                    assert killed and is_staging(name), name
        run_driver(*command)
        left = tree_files(work)
        assert sorted(set(left) - set(reference)) == [], "the rerun swept what the killed run left"
        assert left == reference
        shutil.rmtree(work)

    expect_landed(kill_loop(Command(*command), settle))
    return reference


def test_a_source_proof_admission_killed_anywhere_leaves_nothing_torn_or_left_over(native_tool, tmp_path):
    work = tmp_path / "work"
    reference = tree_kill_loop([native_tool("qwen36_admission_driver"), "admit-proof", work], work)
    assert any(n.endswith("/ingest.qv36") for n in reference)


def test_the_campaign_chain_killed_anywhere_leaves_nothing_torn_or_left_over(native_tool, tmp_path):
    """Every artifact of the chain: records, preserved slots, the workspace manifest, the
    campaign descriptor, the master slots, the seal, the selection and its maps, both package
    records and the admission receipt."""
    work = tmp_path / "work"
    reference = tree_kill_loop([native_tool("publication_driver"), "campaign", work], work)
    for suffix in ("workspace.qv36w", "workspace.complete.qv36c", ".qv36a", "package-admission.qv36p"):
        assert any(n.endswith(suffix) for n in reference), suffix


# ---- the conversion road over the demo's miniature: the weight spool and the capture scratch ----

SPOOL = ".ptq-weight-spool-"
SCRATCH = ".capture-scratch-"
# A master stage over the miniature takes about a second, and its settle another: a few kills
# at spread fractions of one timed run (many more with QUARVEL_SLOW_TESTS=1).
ROAD_KILLS = 40 if SLOW else 4


@pytest.fixture(scope="module")
def captured(native, testing_module, tmp_path_factory):
    """The demo's miniature admitted and captured (the road stopped after the capture)."""
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    pytest.importorskip("pyarrow")
    import dataclasses

    import demo

    root = tmp_path_factory.mktemp("crash-road")
    checkpoint, pack = demo.miniature_inputs(root / "inputs", log=lambda line: None)
    o = dataclasses.replace(demo.miniature_options(native, checkpoint.dir, pack, root / "run"), stop_after="capture")
    demo.convert_miniature(native, testing_module, o, log=lambda line: None)
    return o, pack


def masters_now(testing_module, o, evidence=None):
    testing_module.set_pin(str(o.checkpoint / "config.json"))
    try:
        return testing_module.reconcile_qwen36_ptq_masters(str(o.checkpoint), o.revision, str(o.work),
                                                           str(evidence or o.evidence), packing=o.packing)
    finally:
        testing_module.set_pin(None)


def test_the_masters_stage_killed_anywhere_leaves_its_spool_to_the_next_run(testing_module, fork_server, captured):
    o, pack = captured
    root = o.work / "tensor-work" / "v1"
    campaigns = root / "master-campaigns"
    shutil.rmtree(campaigns, ignore_errors=True)
    reference = {}

    def settle(killed):
        if not reference:
            reference.update(tree_files(campaigns))
        left = hidden_entries(root, SPOOL)
        # A killed run's spool stays, owned by its lock file, until the stage runs again.
        assert not left or killed
        for name in left:
            assert name.endswith(".lock") or name + ".lock" in left, left
        masters_now(testing_module, o)
        assert hidden_entries(root, SPOOL) == [], "the rerun swept what the killed run left"
        assert tree_files(campaigns) == reference
        shutil.rmtree(campaigns)

    start = fork_server.call("miniature_road", "masters", str(o.checkpoint), str(pack.manifest_path), pack.pack_id,
                             str(o.out))
    child = start()
    began = time.monotonic()
    assert child.wait() == 0
    span = time.monotonic() - began
    settle(False)
    landed = 0
    for k in range(ROAD_KILLS):
        child = start()
        time.sleep(span * (k + 0.5) / ROAD_KILLS)
        child.kill()
        status = child.wait()
        assert status in (0, -9), status
        landed += status == -9
        settle(status == -9)
    assert landed >= max(1, ROAD_KILLS // 2), f"only {landed} of {ROAD_KILLS} kills found the run going"
    masters_now(testing_module, o)


def spool_leftovers(root):
    """A live, a dead and an unlocked spool of other runs, each holding a spooled tensor."""
    live, dead, unlocked = (root / f"{SPOOL}1-{n}" for n in (5, 6, 7))
    for d in (live, dead, unlocked):
        d.mkdir()
        (d / "000000.f32").write_bytes(b"partial")
    for d in (live, dead):
        pathlib.Path(str(d) + LOCK_SUFFIX).write_bytes(b"")
    return live, dead, unlocked


def test_a_live_runs_spool_survives_the_sweep_of_a_dead_ones_even_in_a_refused_run(testing_module, captured,
                                                                                      tmp_path):
    o, _ = captured
    masters_now(testing_module, o)
    root = o.work / "tensor-work" / "v1"
    live, dead, unlocked = spool_leftovers(root)
    with held(str(live) + LOCK_SUFFIX):
        masters_now(testing_module, o)  # the sealed campaign reused: the sweep runs first all the same
        assert hidden_entries(root, SPOOL) == sorted([live.name, live.name + LOCK_SUFFIX, unlocked.name])
        assert (live / "000000.f32").read_bytes() == b"partial"
    # A run refused for its evidence (a record missing) still takes the dead spool first.
    evidence = tmp_path / "evidence"
    shutil.copytree(o.evidence, evidence)
    next(evidence.glob("*.d2kf")).unlink()
    pathlib.Path(str(dead) + LOCK_SUFFIX).write_bytes(b"")
    dead.mkdir()
    with pytest.raises(RuntimeError):
        masters_now(testing_module, o, evidence)
    assert hidden_entries(root, SPOOL) == [unlocked.name]
    shutil.rmtree(unlocked)


def test_a_capture_killed_in_its_forward_leaves_its_scratch_to_the_next_capture(native, testing_module, captured,
                                                                               tmp_path):
    """The scratch of a killed capture stays beside its lock file; the next capture sweeps it,
    and ends with the records of a capture never killed."""
    import dataclasses
    import signal

    from qwen36_road.calibration import read_calibration
    from qwen36_road.capture import capture_evidence
    from qwen36_road.facts import Road

    o, pack = captured
    want = tree_files(o.evidence)
    out = tmp_path / "run"
    shutil.copytree(o.out, out)
    k = dataclasses.replace(o, out=out)
    # Every record after the token embedding's made again: the forward runs through the scratch.
    for record in sorted(k.evidence.glob("*.d2kf"))[1:]:
        record.unlink()
    env = dict(os.environ)
    here = pathlib.Path(__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join([str(here), *filter(None, [env.get("PYTHONPATH")])])
    kills = 0
    for delay in (1.0, 2.0) if not SLOW else (0.5, 1.0, 1.5, 2.0, 3.0):
        child = subprocess.Popen([sys.executable, str(here / "miniature_road.py"), str(k.checkpoint),
                                  str(pack.manifest_path), pack.pack_id, str(out), "--signal", "KILL", "--in",
                                  "capture", "--after", str(delay)], stdout=subprocess.PIPE, text=True, env=env)
        lines = child.communicate(timeout=600)[0].splitlines()
        assert child.returncode == -signal.SIGKILL, lines[-3:]
        left = hidden_entries(k.work, SCRATCH)
        if not any(line.startswith("[capture] ") and line != "[capture] ..." for line in lines):
            kills += 1
            for name in left:
                assert name.endswith(LOCK_SUFFIX) or name + LOCK_SUFFIX in left, left
    assert kills, "no kill found the capture going"
    testing_module.set_pin(str(k.checkpoint / "config.json"))
    try:
        calibration = read_calibration(native, k.pack, k.pack_id, pack.tokenizer_digest,
                                       pack.tokenizer_vocab_size, k.sequences, k.tokens)
        started = time.monotonic()
        capture_evidence(Road(testing_module, native, k.revision), k.checkpoint, k.work, k.evidence,
                         calibration, batch_sequences=k.batch, log=lambda line: None)
        assert time.monotonic() - started < 600
    finally:
        testing_module.set_pin(None)
    assert hidden_entries(k.work, SCRATCH) == [], "the next capture swept the killed one's scratch"
    assert tree_files(k.evidence) == want


def test_a_live_captures_scratch_survives_the_sweep_of_a_dead_ones(native, testing_module, captured, tmp_path):
    from qwen36_road.calibration import read_calibration
    from qwen36_road.capture import capture_evidence
    from qwen36_road.facts import Road

    o, pack = captured
    live, dead, unlocked = (o.work / f"{SCRATCH}1-{n}" for n in (0, 1, 2))
    for d in (live, dead, unlocked):
        d.mkdir()
        (d / "a.f32").write_bytes(b"partial")
    for d in (live, dead):
        pathlib.Path(str(d) + LOCK_SUFFIX).write_bytes(b"")
    testing_module.set_pin(str(o.checkpoint / "config.json"))
    try:
        calibration = read_calibration(native, o.pack, o.pack_id, pack.tokenizer_digest,
                                       pack.tokenizer_vocab_size, o.sequences, o.tokens)
        with held(str(live) + LOCK_SUFFIX):
            capture_evidence(Road(testing_module, native, o.revision), o.checkpoint, o.work,
                             o.evidence, calibration, batch_sequences=o.batch, log=lambda line: None)
            assert hidden_entries(o.work, SCRATCH) == sorted([live.name, live.name + LOCK_SUFFIX, unlocked.name])
    finally:
        testing_module.set_pin(None)
    shutil.rmtree(live)
    shutil.rmtree(unlocked)
    os.unlink(str(live) + LOCK_SUFFIX)


def test_a_capture_that_fails_removes_its_scratch(native, testing_module, captured, tmp_path):
    """Every exit path the process survives: here a capture whose forward raises."""
    import dataclasses

    from qwen36_road.calibration import read_calibration
    from qwen36_road.capture import capture_evidence
    from qwen36_road.facts import Road

    o, pack = captured
    out = tmp_path / "run"
    shutil.copytree(o.out, out)
    k = dataclasses.replace(o, out=out)
    for record in sorted(k.evidence.glob("*.d2kf"))[1:]:
        record.unlink()
    testing_module.set_pin(str(k.checkpoint / "config.json"))
    seen = []

    def log(line):
        seen.append(hidden_entries(k.work, SCRATCH))
        if line.startswith("capture: layer 1 "):
            raise RuntimeError("a failure in the forward")

    try:
        calibration = read_calibration(native, k.pack, k.pack_id, pack.tokenizer_digest,
                                       pack.tokenizer_vocab_size, k.sequences, k.tokens)
        with pytest.raises(RuntimeError, match="a failure in the forward"):
            capture_evidence(Road(testing_module, native, k.revision), k.checkpoint, k.work,
                             k.evidence, calibration, batch_sequences=k.batch, log=log)
    finally:
        testing_module.set_pin(None)
    assert any(seen), "the capture worked in its scratch"
    assert hidden_entries(k.work, SCRATCH) == []


# ---- the pack writer's staging and the example scripts' whole-file writes ----


@pytest.fixture(scope="module")
def pack_files(tmp_path_factory):
    """A pack's manifest and payload as files (a small generated pack, from the demo's corpus)."""
    pytest.importorskip("transformers")
    pytest.importorskip("pyarrow")
    import sample_corpus
    import stage7_token_pack

    root = tmp_path_factory.mktemp("crash-pack")
    dirs = sample_corpus.write_sample_datasets(root / "datasets")
    sample_corpus.write_sample_tokenizer(root / "checkpoint", vocab_size=320)
    manifest, payload = stage7_token_pack.build_pack(root / "checkpoint", dirs)
    (root / "manifest.json").write_text(json.dumps(manifest))
    (root / "payload").write_bytes(payload)
    return root / "manifest.json", root / "payload", manifest


def test_the_pack_writer_killed_anywhere_leaves_its_staging_to_the_next_run(fork_server, pack_files, tmp_path):
    import stage7_token_pack

    manifest_path, payload_path, manifest = pack_files
    parent = tmp_path / "out"
    parent.mkdir()
    out = parent / "pack"
    payload = payload_path.read_bytes()
    staged = f".{out.name}.staging-"

    def settle(killed):
        if out.exists():
            assert sorted(os.listdir(out)) == ["manifest.json", "stage7.u32le"]
            assert json.loads((out / "manifest.json").read_text()) == manifest
            assert (out / "stage7.u32le").read_bytes() == payload
            shutil.rmtree(out)
        assert hidden_entries(parent, staged) == [] or killed
        stage7_token_pack.write_pack(manifest, payload, out)
        assert os.listdir(parent) == ["pack"], "the rerun swept what the killed run left"
        shutil.rmtree(out)

    start = fork_server.call("kill_loop", "write_pack_files", str(manifest_path), str(payload_path), str(out))
    kills = KILLS // 2
    assert kill_loop(start, settle, kills=kills) >= kills // 3


def test_the_pack_writers_sweep_keeps_a_live_staging_directory(pack_files, tmp_path):
    import stage7_token_pack

    _, payload_path, manifest = pack_files
    live, unlocked = staging_leftovers(tmp_path, ".pack.staging-", "stage7.u32le")
    with held(str(live) + LOCK_SUFFIX):
        stage7_token_pack.write_pack(manifest, payload_path.read_bytes(), tmp_path / "pack")
        assert sorted(os.listdir(tmp_path)) == sorted(["pack", live.name, live.name + LOCK_SUFFIX, unlocked.name])
        assert (live / "stage7.u32le").read_bytes() == b"partial"
    shutil.rmtree(tmp_path / "pack")
    # A refused run (its output exists) sweeps first, too.
    (tmp_path / "pack").mkdir()
    with pytest.raises(stage7_token_pack.PackWriterError, match="already exists"):
        stage7_token_pack.write_pack(manifest, b"", tmp_path / "pack")
    assert sorted(os.listdir(tmp_path)) == sorted(["pack", unlocked.name])


# A pack writer in a process of its own that stops after it wrote the payload into its
# staging directory, says so, and goes on to publish when its standard input gives a line.
PAUSED_PACK_WRITER = """
import json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import stage7_token_pack as pack

real = pack._write_synced

def paused(path, data):
    real(path, data)
    if path.name == pack.PAYLOAD_NAME:
        print(path.parent, flush=True)
        sys.stdin.readline()

pack._write_synced = paused
manifest = json.loads(pathlib.Path(sys.argv[2]).read_text())
pack.write_pack(manifest, pathlib.Path(sys.argv[3]).read_bytes(), sys.argv[4])
print("published", flush=True)
"""


def test_a_killed_pack_writers_staging_is_swept_by_a_writer_for_another_out(pack_files, tmp_path):
    """A writer killed with SIGKILL while it writes leaves its staging directory, owned by a
    lock nobody holds, beside its --out; the next writer in the same parent, for any other
    --out, sweeps it. A live writer's staging there is never swept: that writer goes on and
    publishes its pack whole."""
    import signal

    import stage7_token_pack

    manifest_path, payload_path, manifest = pack_files
    payload = payload_path.read_bytes()
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"

    def paused_writer(out):
        child = subprocess.Popen([sys.executable, "-c", PAUSED_PACK_WRITER, str(examples), str(manifest_path),
                                  str(payload_path), str(out)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        staged = pathlib.Path(child.stdout.readline().strip())
        assert (staged / stage7_token_pack.PAYLOAD_NAME).read_bytes() == payload, "the writer is mid-write"
        return child, staged

    # The live writer first: a writer starting later would sweep the killed one's staging too.
    live, alive = paused_writer(tmp_path / "live")
    try:
        killed, dead = paused_writer(tmp_path / "killed")
        killed.send_signal(signal.SIGKILL)
        assert killed.wait() == -signal.SIGKILL
        assert sorted(os.listdir(tmp_path)) == sorted(
            [dead.name, dead.name + LOCK_SUFFIX, alive.name, alive.name + LOCK_SUFFIX])
        stage7_token_pack.write_pack(manifest, payload, tmp_path / "other")
        assert sorted(os.listdir(tmp_path)) == sorted(["other", alive.name, alive.name + LOCK_SUFFIX])
        assert (alive / stage7_token_pack.PAYLOAD_NAME).read_bytes() == payload
        out, _ = live.communicate("go on\n", timeout=60)
    finally:
        if live.poll() is None:
            live.kill()
            live.wait()
    assert live.returncode == 0 and out.splitlines() == ["published"], out
    assert sorted(os.listdir(tmp_path)) == ["live", "other"]
    for name in ("live", "other"):
        assert (tmp_path / name / stage7_token_pack.PAYLOAD_NAME).read_bytes() == payload
        assert json.loads((tmp_path / name / stage7_token_pack.MANIFEST_NAME).read_text()) == manifest


def test_a_whole_file_write_killed_anywhere_leaves_the_old_file_or_the_new_one(fork_server, tmp_path):
    import staging

    size = 1 << 22
    data = bytes(range(256)) * (size // 256)
    path = tmp_path / "run.json"
    old = b"the record before\n"
    path.write_bytes(old)

    def settle(killed):
        assert path.read_bytes() in (old, data)
        left = hidden_entries(tmp_path, ".run.json.staging-")
        assert not left or killed
        staging.write_file(path, old)
        assert sorted(os.listdir(tmp_path)) == sorted(["run.json", "fork-server.log"]), "the rerun swept the rest"

    start = fork_server.call("kill_loop", "write_whole_file", str(path), size)
    expect_landed(kill_loop(start, settle))
