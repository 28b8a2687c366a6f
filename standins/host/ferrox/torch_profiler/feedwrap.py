"""Data-loader wrapper and forward-pass description for PyTorch data."""
import torch


def split_batch(batch):
    """Split a batch into (model inputs, target).

    A tuple or list of two or more items holds the inputs followed by the target; anything
    else is a single input without a target.
    """
    if isinstance(batch, (tuple, list)) and len(batch) >= 2:
        return tuple(batch[:-1]), batch[-1]
    return (batch,), None


class TorchForwardPass:
    """What a model is fed: the input shapes of one sample, taken from the first batch."""

    def __init__(self, native_dl):
        self.native_dl = native_dl
        self._samples = None

    def _first_inputs(self):
        if self._samples is None:
            inputs, _ = split_batch(next(iter(self.native_dl)))
            self._samples = [x[:1].detach().clone() for x in inputs]
        return self._samples

    def get_model_input_shapes(self):
        """Shapes of one sample of each model input, without the batch dimension."""
        return [tuple(x.shape[1:]) for x in self._first_inputs()]

    def create_random_model_inputs(self, batch_size):
        """A tuple of random input tensors of `batch_size` samples, one per model input."""
        inputs = []
        for sample in self._first_inputs():
            shape = (batch_size,) + tuple(sample.shape[1:])
            if sample.is_floating_point():
                inputs.append(torch.randn(shape, dtype=sample.dtype))
            else:
                inputs.append(torch.zeros(shape, dtype=sample.dtype))
        return tuple(inputs)


class TorchDataLoader:
    """Wraps a PyTorch DataLoader (or any iterable of batches) for the framework."""

    def __init__(self, native_dl, forward_pass=None):
        self.native_dl = native_dl
        self._forward_pass = forward_pass

    @property
    def forward_pass(self):
        if self._forward_pass is None:
            self._forward_pass = TorchForwardPass(self.native_dl)
        return self._forward_pass

    @property
    def dataset_size(self):
        """Number of samples of the underlying dataset, or None when it has no length."""
        dataset = getattr(self.native_dl, "dataset", None)
        try:
            return len(dataset)
        except TypeError:
            return None

    def __len__(self):
        return len(self.native_dl)

    def __iter__(self):
        return iter(self.native_dl)
