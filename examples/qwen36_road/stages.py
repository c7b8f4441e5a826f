"""The whole road: every stage in turn, each reusing what an earlier run made durable, and the
checks and runs after the packages (verify, host runtime, export, ONNX Runtime).
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import json
import pathlib

import numpy as np

import staging

from .capture import capture_evidence
from .facts import PINNED_REPOSITORY, PROFILES, PUBLICATION_STAGING, Interrupted, Road, RoadError, RunFailure, reason
from .failures import full_disk, native, out_of_space
from .inputs import check_inputs, check_places
from .lock import RunLock
from .options import Options, check_options
from .repair import set_aside_damaged_evidence
from .report import Stages, allocated_bytes, gb, masters_progress
from .reuse import reuse_bundle, reuse_onnx
from .rundir import (check_evidence_settings, check_evidence_source, check_plane_targets, evidence_settings,
    planned_ceilings, read_run_record, record_plane_targets, reselect_advice, write_run_record)

# How admission's refusal of the checkpoint itself begins (its preflight kind: the revision,
# the configuration, the shards, the coverage, the content), as against its failures on the
# run directory's side (the proof, its lock, the file system).
PREFLIGHT = "Qwen3.6 preflight failed: "
KRONECKER = ("KroneckerContractError", "KroneckerResourceError", "KroneckerPublicationError", "KroneckerConflictError",
             "KroneckerStateError")


def verify_bundle(road, packages, bundle, records):
    """The published files checked again from disk: both packages against their receipts, the
    preserved BF16 companion and every Hugging Face asset."""
    for profile in ("compact", "near_lossless"):
        package_id = getattr(packages, f"{profile}_package_id")
        measured = road.shipped.verify_drav_v2_package(
            str(getattr(packages, f"{profile}_path")), package_id, getattr(packages, f"{profile}_serialized_bytes"),
            getattr(packages, f"{profile}_resident_bytes"), expected_tensors=records)
        if measured[0] != package_id:
            raise RuntimeError(f"{profile} package identity differs from its receipt")
    road.shipped.verify_preserved_safetensors(str(packages.preserved_path), packages.preserved_package_id,
                                              packages.preserved_tensor_count, packages.preserved_payload_bytes,
                                              packages.preserved_total_bytes)
    assets = json.loads((pathlib.Path(bundle) / "quarvel.json").read_text())["hf_assets"]
    for entry in assets:
        road.pinned.verify_hf_asset(str(pathlib.Path(bundle) / entry["file"]), entry["package_id"], entry["bytes"])
    return len(assets)


def host_logits(road, bundle, profile, prompt):
    """The host runtime's logits for every position of the prompt (one token a transaction)."""
    model = road.pinned.QwenModel.load(str(bundle), profile)
    outs = model.reference_language([[t] for t in prompt], len(prompt))
    return np.array([o.last_logits for o in outs], dtype=np.float32)


def onnx_logits(shipped, directory, prompt, decodes=()):
    """ONNX Runtime's logits for every prompt position, then one row per cached decode step."""
    model = shipped.QwenOnnxModel.load(str(directory))
    out = model.forward_language(list(prompt))
    rows = [np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape)]
    states = out.states
    for token in decodes:
        step = model.forward_language([token], states)
        rows.append(np.asarray(step.logits, dtype=np.float32).reshape(step.logits_shape)[-1:])
        states = step.states
    return model, np.concatenate(rows)


def generate(shipped, directory, prompt, new_tokens):
    """Greedy continuation of the prompt through QwenOnnxModel's cached decode steps."""
    model = shipped.QwenOnnxModel.load(str(directory))
    out = model.forward_language(list(prompt))
    tokens = []
    for _ in range(new_tokens):
        logits = np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape)[-1]
        tokens.append(int(np.argmax(logits)))
        out = model.forward_language([tokens[-1]], out.states)
    return tokens


@dataclasses.dataclass
class Result:
    admitted: object = None
    captured: object = None
    masters: object = None
    packages: object = None
    exported: dict = dataclasses.field(default_factory=dict)
    host: dict = dataclasses.field(default_factory=dict)
    onnx: dict = dataclasses.field(default_factory=dict)
    stages: Stages | None = None


def convert(road: Road, o: Options, log=print, prompt_tokens=None) -> Result:
    """The whole road, each stage reusing what an earlier run made durable: rerun the same
    command after a crash, a Ctrl-C or a finished run and it goes on from where it stopped
    to the same bytes. Every option and input is checked before the first stage, under the
    run directory's lock; what cannot go on as asked is a RoadError, a failure of the machine
    during the work a RunFailure, and Ctrl-C an Interrupted naming the stage."""
    check_options(o)
    check_places(road, o)
    with RunLock(o.out):
        set_aside_damaged_evidence(road.shipped, o.out, o.evidence, log)
        record = read_run_record(o)
        inputs = check_inputs(road, o, prompt_tokens, record)
        settings = evidence_settings(road, o, inputs)
        check_evidence_settings(o, settings, record)
        check_plane_targets(o, record)
        result, stages = Result(), Stages([o.out], log)
        result.stages = stages
        try:
            return run_stages(road, o, inputs, record, settings, result, stages, log)
        except KeyboardInterrupt as e:
            if isinstance(e, Interrupted):
                raise
            raise Interrupted(stages.current) from e
        except OSError as e:
            # The road's own writes (the run record, the capture's scratch) on a full disk.
            if full_disk(e):
                raise out_of_space(stages.current, o.out, e) from e
            raise


def admit(road, o):
    """Admission of the checkpoint: its refusal of the checkpoint itself is the user's to
    mend (a RoadError naming the checkpoint and what to download), a failure on the run
    directory's side a RunFailure naming the proof's directory."""
    proofs = o.work / "qwen36-source"
    with native("admission", o.out, f"admission keeps the checkpoint's proof in {proofs}: with no other conversion "
                "on this run directory, move that directory away and rerun the same command (admission writes the "
                "proof again)"):
        try:
            return road.pinned.admit_qwen36_source(str(o.checkpoint), road.revision, str(o.work))
        except RuntimeError as e:
            if not str(e).startswith(PREFLIGHT):
                raise
            raise RoadError(f"{o.checkpoint}: admission refuses the checkpoint ({e}); give the local directory of "
                            f"{PINNED_REPOSITORY} at commit {road.revision}, downloaded whole (hf download "
                            f"{PINNED_REPOSITORY} --revision {road.revision} --local-dir DIR)") from e


def work_remedy(o):
    # A published bundle is reused only beside the selection's records in the work directory,
    # so it goes with them and is published again, to the same bytes.
    bundle = f" and {o.bundle}" if o.bundle.exists() else ""
    return (f"{o.work} holds what admission and the masters stage made, and unless another program works there a "
            f"file of it no longer verifies: move {o.work}{bundle} away and rerun the same command (the stages make "
            f"them again from the checkpoint and {o.evidence}, which stay)")


def published_remedy(directory, stage):
    return (f"a published directory is never written again: move {directory} away and rerun the same command (the "
            f"{stage} stage publishes it again)")


@contextlib.contextmanager
def publishing(stage, directory, remedy, out):
    """A publication into `directory`: when it fails because the directory appeared meanwhile
    (another process published there first), the line names the directory; the rerun checks
    what is there and reuses it when it is this run's."""
    existed = directory.exists()
    try:
        with native(stage, out, remedy):
            yield
    except RunFailure as e:
        if existed or not directory.exists() or full_disk(e.__cause__):
            raise
        raise RunFailure(f"the {stage} stage found {directory} published by another process while it published its "
                         f"own ({reason(e.__cause__)}); rerun the same command: it checks {directory} against this "
                         "run's records and reuses it when it is this run's") from e.__cause__


def run_stages(road, o, inputs, record, settings, result, stages, log):
    if road.note:
        log(road.note)

    with stages.stage("admission"):
        result.admitted = admit(road, o)
    a = result.admitted
    records = a.additive_tensors
    admitted = road.admits or f"{a.repository}@{a.revision}"
    log(f"admitted {admitted}: {records} tensors to convert")
    check_evidence_source(o, a)

    with stages.stage("capture"):
        if record.get("evidence") != settings:
            record["evidence"] = settings
            write_run_record(o, record)
        # The native calls' failures (the session, the builders, the scratch's files); what
        # torch raises stays as it is.
        kinds = tuple({getattr(m, k) for m in (road.pinned, road.shipped) for k in KRONECKER if hasattr(m, k)})
        with native("capture", o.out, f"the capture keeps its records in {o.evidence}: rerun the same command to "
                    "resume", kinds=kinds + (OSError,)):
            result.captured = capture_evidence(road, o.checkpoint, o.work, o.evidence, inputs.calibration,
                                               curvature=o.curvature, damping=o.damping, device=o.device,
                                               batch_sequences=o.batch, log=log, dtype=o.dtype, seed=o.seed,
                                               segment_layers=o.segment_layers)
    # The session counts a record as reused when it is already installed as its cursor reaches
    # it, which is every record but the first when the layers install them ahead of the cursor;
    # the line before the capture said how many this run had to make.
    log(f"evidence set {result.captured.evidence_set_digest} over {result.captured.records} records")
    captured = {"evidence_set_digest": result.captured.evidence_set_digest, "records": result.captured.records}
    if record.get("capture") != captured:
        record["capture"] = captured
        write_run_record(o, record)
    if o.stop_after == "capture":
        return result

    spool = f"its spool of the weights widened to float32 alone takes {gb(4 * a.additive_coefficients)}"
    with stages.stage("masters", progress=masters_progress(o.work, records)), \
            native("masters", o.out, work_remedy(o), needs=spool):
        result.masters = road.pinned.reconcile_qwen36_ptq_masters(str(o.checkpoint), road.revision, str(o.work),
                                                                  str(o.evidence), packing=o.packing)
    log(f"master campaign {result.masters.campaign_id} sealed as {result.masters.completion_id}")
    if o.stop_after == "masters":
        return result

    ceilings = planned_ceilings(o)
    log("ceilings: " + ", ".join(f"{k} {v}" for k, v in ceilings.items()))
    check_plane_targets(o, record, result.masters.campaign_id)
    with stages.stage("packages", progress=lambda: f"{gb(allocated_bytes(o.out))} under {o.out}"):
        if o.bundle.exists():
            result.packages = reuse_bundle(road, o, result.masters)
            for prefix in PUBLICATION_STAGING:
                staging.sweep(o.out, prefix)
            log(f"{o.bundle} was published by an earlier run: it holds this run's packages and preserved tensors, "
                "and is reused")
        else:
            record_plane_targets(o, record, result.masters.campaign_id, ceilings)
            with publishing("packages", o.bundle, work_remedy(o), o.out):
                try:
                    result.packages = road.pinned.reconcile_qwen36_ptq_packages(
                        str(o.checkpoint), road.revision, str(o.work), str(o.evidence), str(o.bundle),
                        packing=o.packing, **ceilings)
                except RuntimeError as e:
                    if "selected allocation policy" not in str(e):
                        raise
                    raise RoadError(f"the selection of campaign {result.masters.campaign_id} was made with other "
                                    f"plane targets than this run's (--packing {o.packing}, ceilings {ceilings}) "
                                    f"({e}). " + reselect_advice(o)) from e
    p = result.packages
    log(f"bundle {o.bundle}: compact-v1 {gb(p.compact_serialized_bytes)}, near-lossless-v1 "
        f"{gb(p.near_lossless_serialized_bytes)}, preserved {gb(p.preserved_total_bytes)}")

    with stages.stage("verify"), native("verify", o.out, published_remedy(o.bundle, "packages")):
        assets = verify_bundle(road, p, o.bundle, records)
    log(f"verified both packages, the preserved tensors and {assets} assets")
    if o.stop_after == "packages":
        return result

    ids = inputs.prompt
    with stages.stage("host"), native("host", o.out, published_remedy(o.bundle, "packages")):
        for profile in PROFILES:
            result.host[profile] = host_logits(road, o.bundle, profile, ids)
            log(f"host runtime {profile}: next token {int(np.argmax(result.host[profile][-1]))}")
            gc.collect()

    with stages.stage("export"):
        for prefix in PUBLICATION_STAGING:
            staging.sweep(o.out, prefix)
        for profile in PROFILES:
            if o.onnx(profile).exists():
                reuse_onnx(road, o, profile)
                log(f"{o.onnx(profile)} was exported by an earlier run from this bundle, and is reused")
            else:
                with publishing("export", o.onnx(profile), published_remedy(o.bundle, "packages"), o.out):
                    road.pinned.export_qwen35_onnx_bundle(str(o.bundle), str(o.onnx(profile)), profile=profile)
            result.exported[profile] = o.onnx(profile)

    onnx_remedy = (f"an exported directory is never written again: move the one that does not load "
                   f"({o.onnx(PROFILES[0])} or {o.onnx(PROFILES[1])}) away and rerun the same command (the export "
                   "stage writes it again)")
    with stages.stage("onnx"), native("onnx", o.out, onnx_remedy):
        for profile in PROFILES:
            _, result.onnx[profile] = onnx_logits(road.shipped, o.onnx(profile), ids)
        continuation = generate(road.shipped, o.onnx("compact-v1"), ids, o.new_tokens)
    if inputs.prompt_is_text:
        log(f"compact-v1 in ONNX Runtime continues {o.prompt!r} with {inputs.tokenizer.decode(continuation)!r}")
    else:
        log(f"compact-v1 in ONNX Runtime continues {list(ids)} with {continuation}")
    log(stages.table())
    return result
