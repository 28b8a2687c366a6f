"""Shared profiler types."""
import enum


class Device(enum.Enum):
    CPU = "cpu"
    GPU = "gpu"
