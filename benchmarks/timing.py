"""Timing helper shared by the benchmark scripts."""
import time


def best_of(fn, repeat):
    """Best wall time of `repeat` calls of fn (at least one) and the result of the last call."""
    best, out = float("inf"), None
    for _ in range(max(1, repeat)):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out
