"""What a run directory already holds: its run record, the settings its evidence records were
made with, and the plane targets its selection was bound to; a run asking for others is
refused before its first stage.
"""

from __future__ import annotations

import contextlib
import json
import pathlib

import staging
from quarvel import _quarvel

from .calibration import activation_cache_digest
from .ceilings import ceilings_for
from .facts import LOSSES, MASTER_CAMPAIGNS, RUN_RECORD, RUN_RECORD_SCHEMA, SELECTION, RoadError, reason, store_root
from .losses import Loss


def evidence_records(evidence):
    """The tensor ordinals of the evidence records in `evidence`, in order."""
    return [int(p.stem) for p in sorted(pathlib.Path(evidence).glob("*.d2kf")) if p.stem.isdigit()]


def evidence_record(evidence, ordinal):
    """What one evidence record says of itself, read strictly as the master stage reads it:
    (tensor name, rows, columns, curvature, damping, and the source-model, activation-cache
    and token-stream digests)."""
    return _quarvel._inspect_qwen36_ptq_evidence_record(str(evidence), ordinal)


def evidence_tensors(evidence):
    """The converted tensors as (name, rows, columns), from their evidence records."""
    return [evidence_record(evidence, i)[:3] for i in evidence_records(evidence)]


def read_run_record(o):
    path = o.out / RUN_RECORD
    if not path.exists():
        return {}
    try:
        record = json.loads(path.read_text())
        if record.get("schema") != RUN_RECORD_SCHEMA:
            raise ValueError(f"schema {record.get('schema')!r}")
    except (OSError, ValueError, AttributeError) as e:
        raise RoadError(f"{path}: not this script's run record ({reason(e)}); move it away to go on") from e
    return record


def write_run_record(o, record):
    """The run's settings, written whole (a staging file renamed over the name)."""
    record["schema"] = RUN_RECORD_SCHEMA
    staging.write_file(o.out / RUN_RECORD, (json.dumps(record, indent=1, sort_keys=True) + "\n").encode())


def evidence_settings(road, o, inputs):
    """Everything the evidence records are made from, and the digests they carry."""
    import torch
    import transformers

    c = inputs.calibration
    settings = {"revision": road.revision, "pack_id": c.pack_id, "tokenizer_digest": inputs.tokenizer_digest,
                "vocab_size": inputs.vocab_size, "sequences": int(c.tokens.shape[0]), "tokens": int(c.tokens.shape[1]),
                "start_sequence": c.start_sequence, "calibration": c.order, "curvature": o.curvature,
                "damping": o.damping, "dtype": o.dtype, "device": torch.device(o.device).type,
                "torch": torch.__version__, "transformers": transformers.__version__,
                "activation_cache_digest": activation_cache_digest(c, o.device, o.dtype, o.curvature, o.seed),
                "token_stream_digest": c.token_stream_digest}
    if o.curvature in LOSSES:
        settings.update(Loss(o.curvature, o.seed).recipe())
    return settings


def evidence_head(evidence, ordinal):
    """What an evidence record says it was made from: the curvature, the damping and the
    source-model, activation-cache and token-stream digests."""
    try:
        _, _, _, curvature, damping, source, cache, stream = evidence_record(evidence, ordinal)
    except (RuntimeError, ValueError) as e:
        raise RoadError(f"{evidence}: the evidence record of tensor {ordinal} does not read ({reason(e)}); "
                        "give a new --out, or remove the run's evidence to capture it again") from e
    return {"curvature": curvature, "damping": damping, "source_model": source,
            "activation_cache_digest": cache, "token_stream_digest": stream}


def check_evidence_settings(o, settings, record):
    """The evidence already in the run's directory must be of this run's settings: refused up
    front, with what differs, when it is not."""
    records = evidence_records(o.evidence)
    if not records:
        return
    head = evidence_head(o.evidence, records[0])
    keys = ("curvature", "damping", "activation_cache_digest", "token_stream_digest")
    if all(head[k] == settings[k] for k in keys):
        return
    recorded = record.get("evidence", {})
    if recorded:
        # A run recorded before the choice existed calibrated on the prefix.
        recorded = {"calibration": "prefix", **recorded}
    # Each setting once: the run record's settings first (a setting it lacks, such as a loss
    # when the records are of input-Hessian curvature, named as absent), then what the records
    # themselves say differs and the record did not name.
    differs = {k: f"{k} {recorded[k]!r}" if k in recorded else f"no {k}" for k, v in settings.items()
               if recorded and recorded.get(k) != v and not k.endswith("_digest")}
    differs.update({k: f"{k} {head[k]!r}" for k in keys if head[k] != settings[k] and k not in differs})
    differs = [f"{text} (this run: {settings[k]!r})" for k, text in differs.items()]
    raise RoadError(f"{o.evidence} holds {len(records)} evidence records made with other settings: "
                    + ", ".join(differs) + ". The records of one run directory are one evidence set: rerun with the "
                    "settings they were made with to resume, or give a new --out to capture another set")


def check_evidence_source(o, admitted):
    """The records already there must be of the checkpoint just admitted."""
    records = evidence_records(o.evidence)
    source = evidence_head(o.evidence, records[0])["source_model"] if records else None
    if records and source != admitted.source_model_id:
        raise RoadError(f"{o.evidence} holds evidence records of the source model "
                        f"{source}, and {o.checkpoint} is "
                        f"{admitted.source_model_id}: give a new --out for this checkpoint")


def codec_class(packing):
    """The masters of d2 and b3 are fitted alike (any trits); s34's under its own constraint
    (one zero in every group of four), so they make another campaign."""
    return "s34" if packing == "s34" else "d2-b3"


def campaign_dir(o, campaign_id):
    return store_root(o.work) / MASTER_CAMPAIGNS / campaign_id


def selection_bound(o, campaign_id):
    return (campaign_dir(o, campaign_id) / SELECTION / "selected-allocation.qv36a").exists()


def planned_ceilings(o):
    return o.ceilings or ceilings_for(o.packing, evidence_tensors(o.evidence), o.compact_planes,
                                      o.near_lossless_planes, o.compact_bytes, o.near_lossless_bytes)


def targets_differ(o, chosen, ceilings, what):
    """The refusal of other plane targets than those `chosen` was made with, or None."""
    asked = {"packing": o.packing, "ceilings": ceilings}
    if chosen == asked:
        return None
    differs = []
    if chosen["packing"] != o.packing:
        differs.append(f"--packing {chosen['packing']} (this run: {o.packing})")
    for k, v in chosen["ceilings"].items():
        if ceilings.get(k) != v:
            differs.append(f"{k} {v} (this run: {ceilings.get(k)})")
    return f"{what} was made with other plane targets: {', '.join(differs)}. " + reselect_advice(o)


def reselect_advice(o):
    s34 = "" if o.packing == "s34" else "; --packing s34 fits masters of its own, so its selection could be made here"
    return ("A campaign's selection is made once: rerun with the targets it was made with, or keep the evidence and "
            f"select anew in a new run directory (copy {o.evidence} to NEW/evidence and give --out NEW: the capture "
            f"reuses every record, and the masters are fitted again){s34}")


def check_plane_targets(o, record, campaign_id=None):
    """A selection, once bound in a campaign, and a published bundle hold their plane
    targets for good: a run asking for others is refused with what differs and what to do.
    Before the masters stage the campaign is the recorded one of this run's codec class;
    after it, the campaign the stage returned."""
    selections = record.get("selections", {})
    bound = {c: s for c, s in selections.items() if selection_bound(o, c)
             and (c == campaign_id if campaign_id else codec_class(s["packing"]) == codec_class(o.packing))}
    manifest = None
    if (o.bundle / "quarvel.json").is_file():
        with contextlib.suppress(OSError, ValueError):
            manifest = json.loads((o.bundle / "quarvel.json").read_text())
    if manifest is not None and manifest.get("packing") != o.packing:
        raise RoadError(f"{o.bundle} was published with --packing {manifest.get('packing')} (this run: {o.packing}); "
                        "a published bundle is never replaced: rerun with its settings, or give a new --out (copy "
                        f"{o.evidence} there to keep the evidence)")
    if not bound:
        return
    done = record.get("capture", {}).get("records")
    if campaign_id is None and done and len(evidence_records(o.evidence)) < done:
        # The ceilings come from every record's tensor, and the capture has records to make
        # again (one moved aside as damaged): the check after the masters stage makes it.
        return
    ceilings = planned_ceilings(o)
    for campaign, chosen in bound.items():
        what = f"the selection of campaign {campaign}" + (f", published as {o.bundle}," if manifest and
                                                           manifest.get("campaign_id") == campaign else "")
        problem = targets_differ(o, chosen, ceilings, what)
        if problem:
            raise RoadError(problem)


def record_plane_targets(o, record, campaign_id, ceilings):
    """Records the targets this run's selection is made with, before the stage binds it."""
    selections = record.setdefault("selections", {})
    if selections.get(campaign_id) != {"packing": o.packing, "ceilings": ceilings}:
        selections[campaign_id] = {"packing": o.packing, "ceilings": ceilings}
        write_run_record(o, record)
