"""Best-of timing for the Python benchmarks and the anchor child."""

import time


def best_seconds(fn, repeat, warm_up=True):
    """The best wall time of `repeat` calls of fn, after one untimed call unless warm_up is False."""
    if warm_up:
        fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
