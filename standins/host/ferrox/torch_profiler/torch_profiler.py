"""Profiler of a PyTorch module: registered profiler functions run on example inputs.

    profiler = TorchProfiler(module, data_splits, name="net")
    profiler.register_profiler_function(ComputeComplexity())
    profiler.register_profiler_function(ComputeExecutionTime())
    results = profiler.profile()   # {"complexity": {...}, "execution_time": {...}}

`data_splits` is a data-loader wrapper (an object with `forward_pass`), a PyTorch `DataLoader` or
another iterable of batches, or a dictionary or sequence of data loaders, of which the first is used
for the example inputs.
"""
import statistics
import time

import torch

from ferrox.torch_profiler.feedwrap import split_batch


def _is_loader(obj):
    return hasattr(obj, "forward_pass") or isinstance(obj, torch.utils.data.DataLoader)


class TorchProfiler:
    """Runs profiler functions on a PyTorch module with example inputs taken from `data_splits`."""

    def __init__(self, native_model, data_splits, name=None):
        self.native_model = native_model
        self.data_splits = data_splits
        self.name = name
        self.profiler_functions = []

    def register_profiler_function(self, function):
        """Add a profiler function (an object with `name` and `__call__(profiler)`); returns it."""
        self.profiler_functions.append(function)
        return function

    def _data(self):
        data = self.data_splits
        if isinstance(data, dict):
            data = next(iter(data.values()))
        elif isinstance(data, (list, tuple)) and data and _is_loader(data[0]):
            data = data[0]   # a sequence of splits; otherwise `data` is itself a sequence of batches
        return data

    def example_inputs(self, batch_size=1):
        """A tuple of input tensors of `batch_size` samples on the module's device."""
        data = self._data()
        if hasattr(data, "forward_pass"):
            inputs = tuple(data.forward_pass.create_random_model_inputs(batch_size))
        else:
            inputs, _ = split_batch(next(iter(data)))
            inputs = tuple(x[:batch_size] for x in inputs)
        device = next((t.device for t in self.native_model.parameters()), torch.device("cpu"))
        return tuple(x.to(device) for x in inputs)

    def profile(self):
        """Run every registered function in order; a dictionary from each function's `name` to its result."""
        return {function.name: function(self) for function in self.profiler_functions}


def _first_tensor(value):
    if isinstance(value, torch.Tensor):
        return value
    if isinstance(value, (tuple, list)) and value:
        return _first_tensor(value[0])
    return None


def _active_elements(output):
    """Batch times spatial size of a convolution output (batch, channels, *spatial)."""
    return output.shape[0] * output[0, 0].numel()


def _conv_macs(module, inputs, output):
    kernel = 1
    for k in module.kernel_size:
        kernel *= k
    per_position = kernel * module.in_channels * (module.out_channels // module.groups)
    if isinstance(module, torch.nn.modules.conv._ConvTransposeNd):
        x = inputs[0]
        macs = per_position * x.shape[0] * x[0, 0].numel()   # every input position meets the kernel
    else:
        macs = per_position * _active_elements(output)
    if module.bias is not None:
        macs += module.out_channels * _active_elements(output)
    return macs


def _linear_macs(module, inputs, output):
    macs = inputs[0].numel() * module.out_features
    if module.bias is not None:
        macs += output.numel()
    return macs


def _batch_norm_macs(module, inputs, output):
    return output.numel()   # one multiply-add per element with the folded scale and shift


MAC_RULES = (
    (torch.nn.modules.conv._ConvNd, _conv_macs),
    (torch.nn.Linear, _linear_macs),
    (torch.nn.modules.batchnorm._BatchNorm, _batch_norm_macs),
)


def module_macs(module, inputs, output):
    for cls, rule in MAC_RULES:
        if isinstance(module, cls):
            return int(rule(module, inputs, output))
    return 0


class ComputeComplexity:
    """Parameters and multiply-accumulates (MACs) of one forward pass at batch size 1.

    Counted by forward hooks: a module that offers `compute_module_complexity(inputs, outputs)` (a
    quantised layer) reports its own "flops" (taken as its MAC count) and, optionally, "params",
    "param_size" and "activation_size"; its submodules are not counted again. Every other module
    without submodules counts by its kind: a convolution kernel size x input channels x output
    channels per group for each output position (each input position for a transposed convolution),
    a linear layer input elements x output features, a batch norm one per element, a bias one per
    output element, and anything else none. A module called twice counts twice.

    Result: {"params": parameters of the whole module, "macs": total MACs, "param_bytes",
    "activation_bytes": bytes of the counted modules' parameters and outputs, "layers": {qualified
    name: {"params", "macs", "param_bytes", "activation_bytes"}}} for each counted module.
    """

    name = "complexity"

    def __init__(self, batch_size=1):
        self.batch_size = batch_size

    def __call__(self, profiler):
        model = profiler.native_model
        inputs = profiler.example_inputs(self.batch_size)
        counted = self._counted_modules(model)
        layers = {}
        handles = []
        for qualified, module in counted:
            handles.append(module.register_forward_hook(self._hook(qualified, layers)))
        modes = [(m, m.training) for m in model.modules()]
        try:
            model.eval()
            with torch.no_grad():
                model(*inputs)
        finally:
            for h in handles:
                h.remove()
            for m, training in modes:
                m.training = training
        return {
            "params": sum(p.numel() for p in model.parameters()),
            "macs": sum(layer["macs"] for layer in layers.values()),
            "param_bytes": sum(layer["param_bytes"] for layer in layers.values()),
            "activation_bytes": sum(layer["activation_bytes"] for layer in layers.values()),
            "layers": layers,
        }

    @staticmethod
    def _counted_modules(model):
        counted, inside_quantised = [], set()
        for qualified, module in model.named_modules():
            if id(module) in inside_quantised:
                continue
            if hasattr(module, "compute_module_complexity"):
                inside_quantised.update(id(m) for m in module.modules())
                counted.append((qualified, module))
            elif not any(True for _ in module.children()):
                counted.append((qualified, module))
        return counted

    @staticmethod
    def _hook(qualified, layers):
        def hook(module, inputs, outputs):
            output = _first_tensor(outputs)
            own_params = list(module.parameters())
            params = sum(p.numel() for p in own_params)
            param_size = own_params[0].element_size() if own_params else 4
            activation_size = output.element_size() if output is not None else 4
            if hasattr(module, "compute_module_complexity"):
                stats = module.compute_module_complexity(inputs, outputs)
                macs = int(stats["flops"])
                params = stats.get("params") if stats.get("params") is not None else params
                param_size = stats.get("param_size") if stats.get("param_size") is not None else param_size
                activation_size = (stats.get("activation_size") if stats.get("activation_size") is not None
                                   else activation_size)
            else:
                macs = module_macs(module, inputs, output) if output is not None else 0
            entry = layers.setdefault(qualified, {"params": params, "macs": 0, "param_bytes": params * param_size,
                                                  "activation_bytes": 0})
            entry["macs"] += macs
            entry["activation_bytes"] += (output.numel() if output is not None else 0) * activation_size
        return hook


class ComputeExecutionTime:
    """Wall-clock time of one forward pass in inference mode: `warmup` untimed passes, then `runs`
    timed ones. Result: {"mean_s", "median_s", "min_s", "max_s", "runs", "batch_size"}."""

    name = "execution_time"

    def __init__(self, runs=10, warmup=2, batch_size=1):
        if runs < 1:
            raise ValueError("runs must be at least 1")
        self.runs = runs
        self.warmup = warmup
        self.batch_size = batch_size

    def __call__(self, profiler):
        model = profiler.native_model
        inputs = profiler.example_inputs(self.batch_size)
        modes = [(m, m.training) for m in model.modules()]
        times = []
        try:
            model.eval()
            with torch.no_grad():
                for _ in range(self.warmup):
                    model(*inputs)
                for _ in range(self.runs):
                    start = time.perf_counter()
                    model(*inputs)
                    if inputs and inputs[0].is_cuda:
                        torch.cuda.synchronize()
                    times.append(time.perf_counter() - start)
        finally:
            for m, training in modes:
                m.training = training
        return {"mean_s": statistics.fmean(times), "median_s": statistics.median(times), "min_s": min(times),
                "max_s": max(times), "runs": self.runs, "batch_size": self.batch_size}
