"""Every publishing operation killed with SIGKILL at random points (kill_loop): afterwards
its output is absent or complete and verified, a rerun into the same place succeeds, and the
rerun leaves none of the killed run's staging behind. Beside the loops, a live owner's staging
entry survives the sweep that removes a dead one's.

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

import numpy as np
import pytest

from kill_loop import KILLS, Command, ForkServer, hidden_entries, kill_loop, stage_and_publish
from package_identity import b3sum, b3sum_plain

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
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
