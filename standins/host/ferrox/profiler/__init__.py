"""Backend-independent part of the profiler."""
from ferrox.profiler.utils import Device

__all__ = ["Device"]
