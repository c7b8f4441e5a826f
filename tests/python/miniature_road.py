"""The conversion script's road over the demo's miniature, as a process of its own, so that a
test can kill it (SIGKILL) or interrupt it (SIGINT) inside a chosen stage and run it again.

    python miniature_road.py CHECKPOINT PACK_MANIFEST PACK_ID OUT [--signal KILL|INT --in STAGE --after SECONDS]
                             [--when PREFIX] [--curvature KIND] [--segment-layers K] [--stop-after STAGE]

prints the road's lines as they come. With --signal, the process sends itself the signal
SECONDS after the line that opens STAGE ("[STAGE] ..."), or the first line that starts with
PREFIX, from a timer thread: a kill at a chosen point inside the stage, as a crash or an
operator would deliver it. An interrupt
that stops the run prints "interrupted in STAGE after S s" (S from the signal) and exits 130.

The functions below serve the fork server of kill_loop.py too, which imports this module in
each child: it imports nothing heavier than numpy at its top.
"""

import argparse
import os
import pathlib
import signal
import sys
import threading
import time

import demo  # noqa: E402


def modules():
    from quarvel import _quarvel as shipped

    return shipped, demo.testing_module(shipped)


class Pack:
    """The pack's identity as the road takes it."""

    def __init__(self, manifest_path, pack_id):
        self.manifest_path, self.pack_id = manifest_path, pack_id


def masters(checkpoint, pack_manifest, pack_id, out):
    """The masters stage alone (its reconciliation), over a run whose capture is done."""
    shipped, testing = modules()
    o = demo.miniature_options(shipped, checkpoint, Pack(pack_manifest, pack_id), out)
    testing.set_pin(str(o.checkpoint / "config.json"))
    try:
        testing.reconcile_qwen36_ptq_masters(str(o.checkpoint), o.revision, str(o.work), str(o.evidence),
                                             packing=o.packing)
    finally:
        testing.set_pin(None)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("pack_manifest")
    ap.add_argument("pack_id")
    ap.add_argument("out")
    ap.add_argument("--signal", choices=("KILL", "INT"))
    ap.add_argument("--in", dest="stage")
    ap.add_argument("--after", type=float, default=0.0)
    ap.add_argument("--when")
    ap.add_argument("--curvature", default="input-hessian")
    ap.add_argument("--segment-layers", type=int)
    ap.add_argument("--stop-after")
    a = ap.parse_args(argv)
    shipped, testing = modules()
    o = demo.miniature_options(shipped, a.checkpoint, Pack(a.pack_manifest, a.pack_id), a.out,
                               curvature=a.curvature, segment_layers=a.segment_layers, stop_after=a.stop_after)
    sent, timers = [], []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), getattr(signal, f"SIG{a.signal}"))

    def log(line):
        print(line, flush=True)
        if a.signal and not sent and not timers and (
                line.startswith(a.when) if a.when else line == f"[{a.stage}] ..."):
            timers.append(threading.Timer(a.after, send))
            timers[0].start()

    try:
        demo.convert_miniature(shipped, testing, o, log)
    except KeyboardInterrupt as e:
        stage = getattr(e, "stage", None)
        print(f"interrupted in {stage} after {time.monotonic() - sent[0]:.3f} s" if sent else "interrupted",
              flush=True)
        sys.exit(130)
    print("done", flush=True)


if __name__ == "__main__":
    main()
