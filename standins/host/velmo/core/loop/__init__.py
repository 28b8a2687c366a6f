"""The host training loop and its extensions."""
