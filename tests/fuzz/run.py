#!/usr/bin/env python3
"""Runs every fuzz target of a fuzz build (`make fuzz`) for a bounded time each and reports
executions and findings per target.

Failing inputs land in <build>/findings as <target>-<kind>-<hash> (kind: crash, leak, oom,
timeout); corpora grow in <build>/corpus/<target> from one run to the next; each run's
output is kept in <build>/fuzz-logs. A timeout counts as a finding only when the input also
times out when replayed by itself: the machine is shared, and a slow moment is not a fault.
Each fuzzing process runs under a ceiling on its resident memory (--rss-limit-mb), so that
inputs that grow it without one large allocation are findings too, and not the machine's end.
"""

import argparse
import concurrent.futures
import dataclasses
import math
import os
import pathlib
import re
import subprocess
import sys
import time

TIMEOUT_EXIT = 70  # the loop driver's and libFuzzer's exit status for a timeout

SANITIZER_ENV = {
    # A request the allocator cannot serve is a report, not a null pointer; the loop
    # driver's own SIGABRT handler saves the input of a broken property. A UBSan report ends
    # the process by abort(), which that handler sees too (and GCC's separate libubsan calls
    # the driver's death callback before it).
    "ASAN_OPTIONS": "detect_leaks=1:allocator_may_return_null=0:handle_abort=0:symbolize=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:abort_on_error=1",
}


@dataclasses.dataclass
class Outcome:
    name: str
    executions: int = 0
    corpus: int = 0
    findings: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)


def executions_in(text):
    """The largest execution count a run printed (loop driver or libFuzzer)."""
    counts = [int(n) for n in re.findall(r"executions=(\d+)", text)]
    counts += [int(n) for n in re.findall(r"stat::number_of_executed_units: (\d+)", text)]
    counts += [int(n) for n in re.findall(r"^#(\d+)\s", text, re.MULTILINE)]
    return max(counts, default=0)


class Runner:
    def __init__(self, build, seconds, timeout_ms, alloc_limit_mb, rss_limit_mb, leak_check_every):
        self.build = build
        self.seconds = seconds
        self.timeout_ms = timeout_ms
        self.alloc_limit_mb = alloc_limit_mb
        self.rss_limit_mb = rss_limit_mb
        self.leak_check_every = leak_check_every
        lines = (build / "fuzz" / "targets.txt").read_text().split()
        self.engine, self.targets = lines[0], lines[1:]
        self.findings = build / "findings"
        self.logs = build / "fuzz-logs"
        for d in (self.findings, self.logs):
            d.mkdir(parents=True, exist_ok=True)
        self.env = {**os.environ, **SANITIZER_ENV}

    def exe(self, name):
        return self.build / "fuzz" / f"fuzz_{name}"

    def command(self, name, seconds, seed, corpus):
        if self.engine == "libfuzzer":
            return [str(self.exe(name)), f"-max_total_time={seconds}", f"-seed={seed}",
                    f"-timeout={max(1, math.ceil(self.timeout_ms / 1000))}", f"-malloc_limit_mb={self.alloc_limit_mb}",
                    f"-rss_limit_mb={self.rss_limit_mb}", f"-detect_leaks={int(self.leak_check_every != 0)}",
                    f"-artifact_prefix={self.findings}/{name}-", "-print_final_stats=1", str(corpus)]
        return [str(self.exe(name)), "--seconds", str(seconds), "--seed", str(seed), "--corpus", str(corpus),
                "--artifacts", str(self.findings), "--timeout-ms", str(self.timeout_ms),
                "--alloc-limit-mb", str(self.alloc_limit_mb), "--rss-limit-mb", str(self.rss_limit_mb),
                "--leak-check-every", str(self.leak_check_every)]

    def replay_times_out(self, name, path):
        if self.engine == "libfuzzer":
            cmd = [str(self.exe(name)), f"-timeout={max(1, math.ceil(self.timeout_ms / 1000))}", str(path)]
        else:
            cmd = [str(self.exe(name)), "--replay", str(path), "--timeout-ms", str(self.timeout_ms),
                   "--artifacts", str(self.logs)]
        return subprocess.run(cmd, capture_output=True, env=self.env).returncode == TIMEOUT_EXIT

    def fuzz(self, name):
        out = Outcome(name)
        corpus = self.build / "corpus" / name
        corpus.mkdir(parents=True, exist_ok=True)
        if self.engine == "libfuzzer":
            # libFuzzer reads seeds only from its corpus directory.
            subprocess.run([str(self.exe(name))], env={**self.env, "QUARVEL_FUZZ_WRITE_SEEDS": str(corpus)}, check=True)
        deadline = time.monotonic() + self.seconds
        seed = 1
        while (remaining := int(deadline - time.monotonic())) >= 1:
            before = set(self.findings.glob(f"{name}-*"))
            run = subprocess.run(self.command(name, remaining, seed, corpus), capture_output=True, text=True,
                                 errors="replace", env=self.env)
            text = run.stdout + run.stderr
            (self.logs / f"{name}-{seed}.log").write_text(text)
            out.executions += executions_in(text)
            saved = sorted(set(self.findings.glob(f"{name}-*")) - before)
            if run.returncode == 0:
                break
            if run.returncode == TIMEOUT_EXIT and saved:
                repeated = [p for p in saved if self.replay_times_out(name, p)]
                for p in set(saved) - set(repeated):
                    p.unlink()
                    out.notes.append(f"{p.name} was slow once but not when replayed alone; dropped")
                if not repeated:
                    seed += 1
                    continue
                saved = repeated
            out.findings += [str(p) for p in saved] or [f"exit status {run.returncode} with no input saved"]
            out.notes.append(f"log: {self.logs / f'{name}-{seed}.log'}")
            out.notes += text.strip().splitlines()[-12:]
            break
        out.corpus = sum(1 for _ in corpus.iterdir())
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build-fuzz"))
    parser.add_argument("--seconds", type=int, default=60, help="fuzzing time per target")
    parser.add_argument("--jobs", type=int, default=1, help="targets fuzzed at once")
    parser.add_argument("--timeout-ms", type=int, default=10000, help="time limit of one input")
    parser.add_argument("--alloc-limit-mb", type=int, default=64, help="ceiling of any single allocation")
    parser.add_argument("--rss-limit-mb", type=int, default=2048, help="ceiling of each process's resident memory")
    parser.add_argument("--leak-check-every", type=int, default=1000,
                        help="inputs between leak checks of the loop driver (0: none)")
    parser.add_argument("targets", nargs="*", help="a subset of the targets (default: all)")
    args = parser.parse_args()
    runner = Runner(args.build.resolve(), args.seconds, args.timeout_ms, args.alloc_limit_mb, args.rss_limit_mb,
                    args.leak_check_every)
    names = args.targets or runner.targets
    unknown = sorted(set(names) - set(runner.targets))
    if unknown:
        sys.exit(f"unknown fuzz targets: {', '.join(unknown)}")
    print(f"fuzzing {len(names)} targets for {args.seconds} s each with the {runner.engine} driver, "
          f"{args.jobs} at a time", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        outcomes = list(pool.map(runner.fuzz, names))
    width = max(len(n) for n in names)
    print(f"{'target':<{width}}  {'executions':>12}  {'corpus':>7}  findings")
    for o in outcomes:
        print(f"{o.name:<{width}}  {o.executions:>12}  {o.corpus:>7}  {', '.join(o.findings) or 'none'}")
        for note in o.notes:
            print(f"{'':<{width}}    {note}")
    sys.exit(1 if any(o.findings for o in outcomes) else 0)


if __name__ == "__main__":
    main()
