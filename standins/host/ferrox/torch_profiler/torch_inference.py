"""Inference helpers: device moves, accuracy and loss evaluation."""
import torch

from ferrox.profiler import Device
from ferrox.torch_profiler.feedwrap import split_batch


def _move(objs, to_cuda, be_nice):
    moved = []
    for obj in objs:
        if be_nice and not hasattr(obj, "cpu"):
            moved.append(obj)  # None, numbers and the like stay as they are
        elif to_cuda:
            moved.append(obj.cuda())
        else:
            moved.append(obj.cpu())
    return moved[0] if len(moved) == 1 else tuple(moved)


def cudafy(*objs, be_nice=True):
    """Move a module or tensors to CUDA; several objects come back as a tuple, in order.

    With `be_nice`, objects stay on the CPU when CUDA is not usable.
    """
    return _move(objs, not be_nice or torch.cuda.is_available(), be_nice)


def cpufy(*objs, be_nice=True):
    """Move a module or tensors to the CPU; several objects come back as a tuple, in order."""
    return _move(objs, False, be_nice)


def to_device(device, *objs):
    """Move objects to CUDA for `Device.GPU`, to the CPU otherwise."""
    if device == Device.GPU:
        return cudafy(*objs)
    return cpufy(*objs)


def _batches(model, dataloader, device, max_batches):
    native_model = getattr(model, "native_model", model)
    was_training = native_model.training
    native_model.eval()
    try:
        with torch.no_grad():
            for i, batch in enumerate(dataloader):
                if max_batches is not None and i >= max_batches:
                    break
                inputs, target = split_batch(batch)
                moved = to_device(device, *inputs, target)
                moved = moved if isinstance(moved, tuple) else (moved,)
                yield native_model(*moved[:-1]), moved[-1]
    finally:
        native_model.train(was_training)


def get_accuracy(model, dataloader, device=Device.CPU, max_batches=None):
    """Top-1 accuracy (0 to 1) of a classifier over a data loader; `model` may be a wrapper."""
    correct = total = 0
    for outputs, target in _batches(model, dataloader, device, max_batches):
        correct += (outputs.argmax(dim=1) == target).sum().item()
        total += target.numel()
    return correct / total if total else 0.0


class EvalLossFunction:
    """Mean of a loss function over a data loader."""

    def __init__(self, loss_function):
        self.loss_function = loss_function

    def __call__(self, model, dataloader, device=Device.CPU, max_batches=None):
        loss_sum = 0.0
        count = 0
        for outputs, target in _batches(model, dataloader, device, max_batches):
            loss_sum += float(self.loss_function(outputs, target)) * target.shape[0]
            count += target.shape[0]
        return loss_sum / count if count else float("nan")
