"""Timing shared by the benchmarks (run as `python bench/<name>.py`, which puts this folder on the path)."""
import statistics
import time


def median_time(fn, repeat, warmup=0):
    """Median wall-clock seconds of `repeat` calls of `fn`, after `warmup` untimed calls."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
