"""Companion profiler and model converter of the host framework."""
