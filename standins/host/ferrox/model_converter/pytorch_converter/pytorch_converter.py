"""PyTorch model conversion helpers."""
import warnings

import torch


class _Annotation(torch.autograd.Function):
    """Identity that appears as an ONNX "Identity" node, so annotated tensors can be found."""

    @staticmethod
    def forward(ctx, tensor, annotation):
        return tensor.clone()

    @staticmethod
    def backward(ctx, grad):
        return grad, None

    @staticmethod
    def symbolic(g, tensor, annotation):
        with warnings.catch_warnings():   # PyTorch 1.13 flags g.op() on a plain graph as deprecated
            warnings.simplefilter("ignore", FutureWarning)
            return g.op("Identity", tensor)


def onnx_annotator(tensor, annotation):
    """Return the tensor that stands for `tensor` in an exported ONNX graph."""
    return _Annotation.apply(tensor, annotation)
