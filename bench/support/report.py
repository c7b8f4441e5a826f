"""The closing lines every Python benchmark prints: one "ratio" line per comparison, with its
target and verdict where it has one, after everything else. `finish()` returns the exit
status: 1 when the benchmark failed (a wrong result, a baseline that could not run), or when
a target was missed and QUARVEL_BENCH_STRICT is set."""

import os
import sys


class Report:
    def __init__(self):
        self._rows = []
        self._failures = []

    def ratio(self, name, value, at_most=None, at_least=None):
        self._rows.append((name, value, at_most, at_least))

    def fail(self, why):
        self._failures.append(why)

    def finish(self):
        missed = False
        for why in self._failures:
            print(f"FAILED: {why}")
        for name, value, at_most, at_least in self._rows:
            if at_most is None and at_least is None:
                print(f"ratio {name:<60} {value:8.3f}")
                continue
            ok = value <= at_most if at_most is not None else value >= at_least
            missed |= not ok
            bound = f"<= {at_most:.2f}" if at_most is not None else f">= {at_least:.2f}"
            print(f"ratio {name:<60} {value:8.3f}  (target {bound}: {'met' if ok else 'missed'})")
        sys.stdout.flush()
        strict = os.environ.get("QUARVEL_BENCH_STRICT") is not None
        return 1 if self._failures or (strict and missed) else 0
