"""Converters for PyTorch models."""
