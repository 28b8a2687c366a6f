"""Timing shared by the benchmarks (run as `python bench/<name>.py`, which puts this folder on the path)."""
import ctypes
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


def keep_freed_memory():
    """Keeps freed heap memory in the process, so that large tensors reuse pages instead of
    faulting fresh ones in on every allocation (glibc trims by default, and how much it trims
    depends on the heap's history, which makes the same forward pass vary by tens of percent).
    Applies to every variant alike; it takes page-fault noise out of the comparison."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallopt(-3, 32 << 20)   # M_MMAP_THRESHOLD: the largest glibc allows
        libc.mallopt(-1, 1 << 62)    # M_TRIM_THRESHOLD: never trim
    except (OSError, AttributeError):
        pass
