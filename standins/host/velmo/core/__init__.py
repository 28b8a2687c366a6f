"""Backend-independent core of the host framework."""
