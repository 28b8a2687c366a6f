"""Converters for PyTorch models: ONNX, TorchScript and mekt."""
from ferrox.model_converter.pytorch_converter.pytorch_converter import (
    PyTorch2JIT,
    PyTorch2MEKT,
    PyTorch2ONNX,
    onnx_annotator,
)

__all__ = ["PyTorch2ONNX", "PyTorch2JIT", "PyTorch2MEKT", "onnx_annotator"]
