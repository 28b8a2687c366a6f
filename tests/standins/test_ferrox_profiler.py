"""The profiler stand-in: parameter and multiply-accumulate counts of a small convolution network
against hand-computed numbers, quantised layers reporting their own counts, execution time, and the
profiler's registration and data sources."""
import pytest
import torch
from torch import nn

from ferrox.torch_profiler.feedwrap import TorchDataLoader
from ferrox.torch_profiler.torch_profiler import ComputeComplexity, ComputeExecutionTime, TorchProfiler


def small_net():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1),                        # 0
        nn.BatchNorm2d(8),                                    # 1
        nn.ReLU(),                                            # 2
        nn.Conv2d(8, 8, 3, padding=1, groups=4, bias=False),  # 3
        nn.Conv2d(8, 4, 1, stride=2, bias=False),             # 4
        nn.Flatten(),                                         # 5
        nn.Linear(64, 10),                                    # 6
    )


# One 3x8x8 sample, worked by hand:
#   0: 3x3 kernel x 3 inputs x 8 outputs at 8x8 positions = 13824, bias 8 x 64 = 512; params 216 + 8
#   1: one per element, 8 x 64 = 512; params 16
#   3: 3x3 kernel x 8 inputs x (8 / 4 groups) outputs at 64 positions = 9216; params 8 x 2 x 9 = 144
#   4: 1x1 x 8 inputs x 4 outputs at 4x4 positions = 512; params 32
#   6: 64 inputs x 10 outputs = 640, bias 10; params 650
SMALL_NET = {"0": (14336, 224), "1": (512, 16), "2": (0, 0), "3": (9216, 144), "4": (512, 32), "5": (0, 0),
             "6": (650, 650)}


def data(*shape):
    return TorchDataLoader([(torch.rand(*shape), torch.zeros(shape[0]))])


def complexity(model, data_splits):
    profiler = TorchProfiler(model, data_splits, name="net")
    profiler.register_profiler_function(ComputeComplexity())
    return profiler.profile()["complexity"]


def test_small_conv_net_counts():
    model = small_net().train()
    model[1].eval()
    result = complexity(model, {"train": data(4, 3, 8, 8)})
    assert {name: (layer["macs"], layer["params"]) for name, layer in result["layers"].items()} == SMALL_NET
    assert result["macs"] == 25226 and result["params"] == 1066
    assert result["param_bytes"] == 4 * 1066
    assert result["layers"]["4"]["activation_bytes"] == 4 * 64
    # hooks are gone and the training flags are as they were
    assert all(not m._forward_hooks for m in model.modules())
    assert model.training and not model[1].training and model[6].training


def test_transposed_convolution_and_a_module_called_twice():
    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.up = nn.ConvTranspose2d(4, 2, 2, stride=2)   # 2x2 x 4 inputs x 2 outputs at 4x4 inputs, bias 2 x 64
            self.fc = nn.Linear(2, 2, bias=False)

        def forward(self, x):
            y = self.up(x).mean(dim=(2, 3))
            return self.fc(self.fc(y))

    result = complexity(Twice(), data(1, 4, 4, 4))
    assert result["layers"]["up"]["macs"] == 512 + 128 and result["layers"]["up"]["params"] == 34
    assert result["layers"]["fc"]["macs"] == 2 * 4 and result["params"] == 38


class FakeQuantConv(nn.Conv2d):
    """A quantised layer: submodules of its own and its own complexity statistics."""

    def __init__(self, stats):
        super().__init__(3, 2, 1)
        self.quantiser = nn.Conv2d(3, 3, 1)   # would count 3x3 x 64 positions if it were counted
        self.stats = stats
        self.calls = []

    def compute_module_complexity(self, inputs, outputs):
        self.calls.append((inputs[0].shape, outputs.shape))
        return dict(self.stats)


@pytest.mark.parametrize("stats, params, param_bytes, activation_bytes", [
    ({"param_size": 0.5, "activation_size": 1.0, "flops": 1234}, 8 + 12, 10.0, 128.0),
    ({"param_size": None, "activation_size": None, "flops": 1234, "params": 7}, 7, 28, 512),
])
def test_quantised_layers_report_their_own_counts(stats, params, param_bytes, activation_bytes):
    layer = FakeQuantConv(stats)
    result = complexity(nn.Sequential(layer), data(1, 3, 8, 8))
    assert list(result["layers"]) == ["0"] and layer.calls == [((1, 3, 8, 8), (1, 2, 8, 8))]
    entry = result["layers"]["0"]
    assert (entry["macs"], entry["params"], entry["param_bytes"], entry["activation_bytes"]) == \
        (1234, params, param_bytes, activation_bytes)


def test_an_lsq_convolution_counts_as_its_float_convolution():
    lsqlayers = pytest.importorskip("velmo.framework.lsqlayers")
    conv = nn.Conv2d(3, 8, 3, padding=1)
    layer = lsqlayers.LSQConv2D(conv, 4, 8)
    float_result = complexity(nn.Sequential(conv), data(1, 3, 8, 8))
    lsq_result = complexity(nn.Sequential(layer), data(1, 3, 8, 8))
    assert lsq_result["macs"] == float_result["macs"] == 14336
    assert lsq_result["layers"]["0"]["param_bytes"] == lsq_result["layers"]["0"]["params"] * 0.5


def test_execution_time():
    profiler = TorchProfiler(small_net(), data(2, 3, 8, 8))
    assert profiler.register_profiler_function(ComputeExecutionTime(runs=3, warmup=1)) is not None
    result = profiler.profile()["execution_time"]
    assert result["runs"] == 3 and result["batch_size"] == 1
    assert 0 < result["min_s"] <= result["median_s"] <= result["max_s"]
    with pytest.raises(ValueError):
        ComputeExecutionTime(runs=0)


@pytest.mark.parametrize("splits", [
    lambda: data(2, 3, 8, 8),
    lambda: {"train": data(2, 3, 8, 8), "val": None},
    lambda: [data(2, 3, 8, 8)],
    lambda: [torch.utils.data.DataLoader(torch.utils.data.TensorDataset(torch.rand(4, 3, 8, 8), torch.zeros(4)))],
    lambda: [(torch.rand(2, 3, 8, 8), torch.zeros(2))] * 2,    # a plain sequence of batches
    lambda: [torch.rand(2, 3, 8, 8)],                          # of batches without targets
])
def test_data_splits_forms(splits):
    profiler = TorchProfiler(small_net(), splits(), name="n")
    assert profiler.name == "n"
    assert [tuple(x.shape) for x in profiler.example_inputs(1)] == [(1, 3, 8, 8)]


def test_functions_run_in_registration_order():
    order = []

    class Named:
        def __init__(self, name):
            self.name = name

        def __call__(self, profiler):
            order.append(self.name)
            return profiler.name

    profiler = TorchProfiler(small_net(), data(1, 3, 8, 8), name="p")
    for name in ("b", "a"):
        profiler.register_profiler_function(Named(name))
    assert profiler.profile() == {"b": "p", "a": "p"} and order == ["b", "a"]
