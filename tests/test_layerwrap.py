"""Layer wrappers, quantisation stub, network object, loop optimiser and factories (layerwrap)."""
import math
import types

import numpy as np
import pytest
import torch
from torch import nn

import velmo.framework.nn as host_nn
from velmo.framework import layerwrap as lw
from velmo.framework import loophooks, lsqlayers

CONV_MAP = [("in_channels", "in_channels"), ("out_channels", "out_channels"),
            ("kernel_size", "kernel_size"), ("stride", "stride"), ("use_bias", "bias"),
            ("padding", "padding"), ("dilation", "dilation"), ("groups", "groups")]
BN_MAP = [("dimensions", "num_features"), ("eps", "eps")]
LINEAR_MAP = [("in_dimensions", "in_features"), ("out_dimensions", "out_features"), ("use_bias", "bias")]

# name, bases (host class names or layerwrap class names), native class, map, class defining the map
CLASS_TABLE = [
    ("TorchLayer", ["BaseWeightsBiasLayer"], None, None, None),
    ("TorchBaseConv", ["BaseConvolution", "TorchLayer"], None, CONV_MAP, "TorchBaseConv"),
    ("TorchConv1D", ["Convolution1D", "TorchBaseConv"], nn.Conv1d, CONV_MAP, "TorchBaseConv"),
    ("TorchConv2D", ["Convolution2D", "TorchBaseConv"], nn.Conv2d, CONV_MAP, "TorchBaseConv"),
    ("TorchConv3D", ["Convolution3D", "TorchBaseConv"], nn.Conv3d, CONV_MAP, "TorchBaseConv"),
    ("TorchConvTranspose1D", ["ConvolutionTranspose1D", "TorchBaseConv"], nn.ConvTranspose1d, CONV_MAP, "TorchBaseConv"),
    ("TorchConvTranspose2D", ["ConvolutionTranspose2D", "TorchBaseConv"], nn.ConvTranspose2d, CONV_MAP, "TorchBaseConv"),
    ("TorchConvTranspose3D", ["ConvolutionTranspose3D", "TorchBaseConv"], nn.ConvTranspose3d, CONV_MAP, "TorchBaseConv"),
    ("TorchBaseBatchNorm", ["BaseBatchNorm", "TorchLayer"], None, BN_MAP, "TorchBaseBatchNorm"),
    ("TorchBatchNorm1D", ["BatchNorm1D", "TorchBaseBatchNorm"], nn.BatchNorm1d, BN_MAP, "TorchBaseBatchNorm"),
    ("TorchBatchNorm2D", ["BatchNorm2D", "TorchBaseBatchNorm"], nn.BatchNorm2d, BN_MAP, "TorchBaseBatchNorm"),
    ("TorchBatchNorm3D", ["BatchNorm3D", "TorchBaseBatchNorm"], nn.BatchNorm3d, BN_MAP, "TorchBaseBatchNorm"),
    ("TorchLinear", ["Linear", "TorchLayer"], nn.Linear, LINEAR_MAP, "TorchLinear"),
    ("NativeTorchIdentityLayer", [nn.Module], None, None, None),
    ("TorchIdentityLayer", ["IdentityLayer"], lw.NativeTorchIdentityLayer, [], "TorchIdentityLayer"),
    ("TorchNN", ["NN"], None, None, None),
    ("TorchOptimizer", ["LoopOptimizer"], None, None, None),
    ("DefaultTorchNativeOptimizerFactory", ["NativeOptimizerFactory"], None, None, None),
    ("DefaultTorchNativeSchedulerFactory", ["NativeSchedulerFactory"], None, None, None),
    ("TorchQuantizationStub", ["QuantizationStub"], None, None, None),
]


def base_class(name):
    if isinstance(name, type):
        return name
    return getattr(lw, name) if name.startswith("Torch") else getattr(host_nn, name)


@pytest.mark.parametrize("name, bases, native_cls, native_map, map_owner", CLASS_TABLE,
                         ids=[row[0] for row in CLASS_TABLE])
def test_class_table(name, bases, native_cls, native_map, map_owner):
    cls = getattr(lw, name)
    assert cls.__bases__ == tuple(base_class(b) for b in bases)
    assert (cls.__module__, cls.__qualname__) == ("velmo.framework.layerwrap", name)
    if native_cls is None:
        assert "native_layer_cls" not in vars(cls) and getattr(cls, "native_layer_cls", None) is None
    else:
        assert cls.native_layer_cls is native_cls
    if native_map is not None:
        assert list(cls.native_map.items()) == native_map
        assert "native_map" in vars(getattr(lw, map_owner))
        assert name == map_owner or "native_map" not in vars(cls)
    # no documentation strings on the classes or their members
    assert cls.__doc__ is None
    for member, value in vars(cls).items():
        if member not in ("native_map", "native_layer_cls", "__module__", "__qualname__", "__doc__"):
            assert value.__doc__ is None, member


# What loading binds, and in which order: tests/test_load_surface.py.
def test_identity_layer_is_no_weight_layer():
    assert not issubclass(lw.TorchIdentityLayer, lw.TorchLayer)


def test_native_identity_layer_returns_its_input():
    x = torch.randn(2, 3)
    module = lw.TorchIdentityLayer.native_layer_cls()
    assert module(x) is x
    assert list(module.parameters()) == [] and list(module.buffers()) == []


# ---------------------------------------------------------------------------------------------
# build


@pytest.fixture
def host_build(monkeypatch):
    """Records every call reaching the host layer base's build and returns a marker."""
    calls = []

    def build(cls, **kwargs):
        calls.append((cls, list(kwargs.items())))
        return "built"

    monkeypatch.setattr(host_nn.BaseLayer, "build", classmethod(build))
    return calls


def conv_kwargs(dim, in_c, out_c, k, stride=1, padding=0, dilation=1, groups=1, use_bias=True):
    def tup(v):
        return (v,) * dim if isinstance(v, int) else tuple(v)
    return [("in_channels", in_c), ("out_channels", out_c), ("kernel_size", tup(k)),
            ("stride", tup(stride)), ("padding", tup(padding)), ("dilation", tup(dilation)),
            ("groups", groups), ("use_bias", use_bias)]


BUILD_CASES = [
    ("TorchConv2D", (3, 16, 3), {}, conv_kwargs(2, 3, 16, 3)),
    ("TorchConv1D", (3, 16, 5), {"stride": 2}, conv_kwargs(1, 3, 16, 5, stride=2)),
    ("TorchConv3D", (), dict(in_channels=2, out_channels=4, kernel_size=(1, 3, 3), padding=1,
                             dilation=2, groups=2, use_bias=False),
     conv_kwargs(3, 2, 4, (1, 3, 3), padding=1, dilation=2, groups=2, use_bias=False)),
    ("TorchConvTranspose2D", (8, 4, 2, (2, 1)), {}, conv_kwargs(2, 8, 4, 2, stride=(2, 1))),
    ("TorchBatchNorm2D", (64,), {}, [("dimensions", 64), ("eps", 1e-05)]),
    ("TorchBatchNorm1D", (), {"dimensions": 8, "eps": 1e-3}, [("dimensions", 8), ("eps", 1e-3)]),
    ("TorchLinear", (512, 10), {}, [("in_dimensions", 512), ("out_dimensions", 10), ("use_bias", True)]),
    ("TorchLinear", (4,), {"out_dimensions": 2, "use_bias": False},
     [("in_dimensions", 4), ("out_dimensions", 2), ("use_bias", False)]),
]


@pytest.mark.parametrize("name, args, kwargs, expected", BUILD_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(BUILD_CASES)])
def test_build_reaches_host_build_with_exact_keywords(host_build, name, args, kwargs, expected):
    cls = getattr(lw, name)
    assert cls.build(*args, **kwargs) == "built"
    assert host_build == [(cls, expected)]


@pytest.mark.parametrize("call", [
    lambda: lw.TorchConv2D.build(3, 16),
    lambda: lw.TorchConv2D.build(3, 16, 3, 1, 0, 1, 1, True, "extra"),
    lambda: lw.TorchBatchNorm2D.build(),
    lambda: lw.TorchLinear.build(4, 2, bias=True),
])
def test_build_argument_errors(host_build, call):
    with pytest.raises(TypeError):
        call()
    assert host_build == []


def test_build_through_the_host_makes_working_modules():
    conv = lw.TorchConv2D.build(3, 8, 3, padding=1)
    assert isinstance(conv, lw.TorchConv2D) and type(conv.native_layer) is nn.Conv2d
    assert (conv.native_layer.kernel_size, conv.native_layer.padding) == ((3, 3), (1, 1))
    linear = lw.TorchLinear.build(8, 2, use_bias=False)
    assert linear.native_layer.bias is None and linear.bias is None
    bn = lw.TorchBatchNorm2D.build(8)
    out = linear.native_layer(bn.native_layer(conv.native_layer(torch.randn(2, 3, 5, 5))).mean((2, 3)))
    assert out.shape == (2, 2)


# ---------------------------------------------------------------------------------------------
# Array exchange


@pytest.fixture
def conv():
    torch.manual_seed(0)
    return lw.TorchConv2D(nn.Conv2d(3, 4, 3))


@pytest.fixture
def bn():
    module = nn.BatchNorm2d(4)
    module.running_mean.uniform_()
    module.running_var.uniform_(1, 2)
    return lw.TorchBatchNorm2D(module)


# accessor, fixture, native tensor of the wrapper
ACCESSORS = [
    ("weights", "conv", lambda w: w.native_layer.weight),
    ("bias", "conv", lambda w: w.native_layer.bias),
    ("running_mean", "bn", lambda w: w.native_layer.running_mean),
    ("running_var", "bn", lambda w: w.native_layer.running_var),
]


@pytest.mark.parametrize("attr, fixture, native", ACCESSORS, ids=[a[0] for a in ACCESSORS])
def test_read_shares_memory_on_cpu(request, attr, fixture, native):
    layer = request.getfixturevalue(fixture)
    array = getattr(layer, attr)
    tensor = native(layer)
    assert isinstance(array, np.ndarray)
    assert array.shape == tuple(tensor.shape) and array.dtype == np.float32
    array[...] = 7.0
    assert torch.all(native(layer) == 7.0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("attr, fixture, native", ACCESSORS, ids=[a[0] for a in ACCESSORS])
def test_write_copies_converts_dtype_and_keeps_the_tensor(request, attr, fixture, native, dtype):
    layer = request.getfixturevalue(fixture)
    before = native(layer)
    expected = np.arange(before.numel()).reshape(tuple(before.shape)) + 0.5
    value = expected.astype(dtype)
    setattr(layer, attr, value)
    value[...] = -1.0  # the caller's array is not shared
    after = native(layer)
    assert after is before and after.dtype == torch.float32
    assert np.array_equal(getattr(layer, attr), expected)
    # the fault this guards: a float64 tensor inside a float32 module breaks the forward pass
    layer.native_layer(torch.randn(2, 3 if fixture == "conv" else 4, 5, 5))


def test_write_follows_the_tensors_dtype_and_device():
    layer = lw.TorchLinear(nn.Linear(3, 2, device="meta"))
    layer.weights = np.ones((2, 3), dtype=np.float32)
    layer.bias = np.ones(2, dtype=np.float32)
    assert layer.native_layer.weight.device.type == "meta" and layer.native_layer.bias.device.type == "meta"
    unbiased = lw.TorchLinear(nn.Linear(3, 2, bias=False, device="meta"))
    unbiased.bias = np.ones(2)
    assert unbiased.native_layer.bias.device.type == "meta"
    assert unbiased.native_layer.bias.dtype == torch.float32
    half = lw.TorchLinear(nn.Linear(3, 2).half())
    half.weights = np.ones((2, 3))
    assert half.native_layer.weight.dtype == torch.float16


def test_weights_can_change_shape(conv):
    conv.weights = np.ones((2, 3, 3, 3))
    assert conv.native_layer.weight.shape == (2, 3, 3, 3)
    assert isinstance(conv.native_layer.weight, nn.Parameter)


@pytest.mark.parametrize("double", [False, True])
def test_bias_setter_creates_a_bias_parameter_when_unused(double):
    module = nn.Conv2d(3, 4, 3, bias=False)
    if double:
        module = module.double()
    layer = lw.TorchConv2D(module)
    assert layer.bias is None and not layer.use_bias
    layer.bias = np.array([1, 2, 3, 4], dtype=np.int64)
    first = module.bias
    assert isinstance(first, nn.Parameter) and first.requires_grad
    assert dict(module.named_parameters())["bias"] is first
    assert first.dtype == module.weight.dtype
    assert np.array_equal(layer.bias, [1, 2, 3, 4])
    module(torch.randn(1, 3, 5, 5, dtype=module.weight.dtype))
    # use_bias is left as it was, so the next set makes another parameter
    layer.bias = np.zeros(4)
    assert not layer.use_bias and module.bias is not first


def test_bias_setter_with_use_bias_but_no_bias_fails():
    layer = lw.TorchLinear(nn.Linear(3, 2, bias=False))
    layer.use_bias = True
    with pytest.raises(AttributeError):
        layer.bias = np.zeros(2)
    assert layer.native_layer.bias is None


def test_statistics_of_a_layer_without_running_stats():
    layer = lw.TorchBatchNorm1D(nn.BatchNorm1d(3, track_running_stats=False))
    assert layer.running_mean is None and layer.running_var is None
    for attr in ("running_mean", "running_var"):
        with pytest.raises(AttributeError):
            setattr(layer, attr, np.zeros(3))
    assert layer.native_layer.running_mean is None


@pytest.mark.parametrize("value", [[1.0, 2.0, 3.0, 4.0], None, "abc"])
def test_setters_reject_non_arrays_without_change(conv, value):
    before = conv.native_layer.bias.detach().clone()
    with pytest.raises((AttributeError, TypeError)):
        conv.bias = value
    assert torch.equal(conv.native_layer.bias, before)


def test_weight_accessors_fail_without_a_weight():
    layer = lw.TorchBatchNorm1D(nn.BatchNorm1d(3, affine=False))
    with pytest.raises(AttributeError):
        layer.weights
    with pytest.raises(AttributeError):
        layer.norm(2)
    with pytest.raises(AttributeError):
        layer.bias = np.zeros(3)


def expected_norms(weight, p):
    rows = weight.detach().numpy().reshape(weight.shape[0], -1).astype(np.float64)
    if p == "fro":
        p = 2
    if p == math.inf:
        return np.abs(rows).max(axis=1)
    return (np.abs(rows) ** p).sum(axis=1) ** (1.0 / p)


@pytest.mark.parametrize("p", [1, 2, 3.5, math.inf, "fro"])
@pytest.mark.parametrize("module", [
    lambda: nn.Conv2d(3, 5, 3),
    lambda: nn.Conv2d(3, 5, 3).to(memory_format=torch.channels_last),
    lambda: nn.ConvTranspose2d(6, 2, 3),
    lambda: nn.BatchNorm2d(4),
], ids=["conv", "conv-channels-last", "conv-transpose", "batchnorm"])
def test_norm_per_row(p, module):
    torch.manual_seed(1)
    m = module()
    nn.init.uniform_(m.weight, -1, 1)
    layer = lw.TorchLayer(m)
    norms = layer.norm(p)
    assert norms.shape == (m.weight.shape[0],)
    np.testing.assert_allclose(norms, expected_norms(m.weight, p), rtol=1e-5)
    assert layer.norm(n=p).shape == norms.shape


@pytest.mark.parametrize("p, message", [
    ("max", "only valid string values are 'fro' and 'nuc', found max"),
    ("nuc", "nuclear norm requires a 'dim' argument of size 2"),
])
def test_norm_gives_pytorchs_error_for_orders_it_refuses(conv, p, message):
    rows = conv.native_layer.weight.detach().reshape(conv.native_layer.weight.shape[0], -1)
    with pytest.raises(RuntimeError, match=message):
        torch.norm(rows, p=p, dim=1)
    with pytest.raises(RuntimeError, match=message):
        conv.norm(p)


def test_to_cpu_returns_the_wrapper(conv):
    module = conv.native_layer
    assert conv.to_cpu() is conv
    assert conv.native_layer is module and module.weight.device.type == "cpu"


# ---------------------------------------------------------------------------------------------
# Quantisation stub


@pytest.fixture
def lsq_layer():
    return lw.TorchConv2D(lsqlayers.LSQConv2D(nn.Conv2d(16, 32, 3), 4, 8))


def test_stub_forwards_to_the_quantised_module(lsq_layer):
    stub = lsq_layer.__quantized__()
    assert isinstance(stub, lw.TorchQuantizationStub) and stub._layer is lsq_layer and stub.name == "lsq"
    assert stub is not lsq_layer.__quantized__()
    assert (stub.weights_nbits, stub.activations_nbits) == (4, 8)
    descriptor = stub.mekt_format()
    assert descriptor == lsq_layer.native_layer.mekt_format()
    assert lsq_layer.mekt_format() == descriptor  # the host base reaches it through the stub
    assert stub.prepare_for_export() is None and lsq_layer.native_layer.export_mode


def test_stub_passes_results_on_and_follows_the_layer(lsq_layer, monkeypatch):
    stub = lsq_layer.__quantized__()
    marker = {"layer_type": "marker"}
    monkeypatch.setattr(lsq_layer.native_layer, "mekt_format", lambda: marker)
    monkeypatch.setattr(lsq_layer.native_layer, "prepare_for_export", lambda: "ignored")
    assert stub.mekt_format() is marker
    assert stub.prepare_for_export() is None
    lsq_layer.native_layer = lsqlayers.LSQConv2D(nn.Conv2d(4, 4, 1), 2, 3)
    assert (stub.weights_nbits, stub.activations_nbits) == (2, 3)


def test_quantized_stub_names():
    assert lw.TorchConv2D(nn.Conv2d(3, 3, 1)).__quantized__() is None
    plain = lw.TorchConv2D(lsqlayers.QuantizedConv2D(3, 3, 1))
    stub = plain.__quantized__()
    assert isinstance(stub, lw.TorchQuantizationStub) and stub.name is None
    with pytest.raises(AttributeError):
        stub.weights_nbits


# ---------------------------------------------------------------------------------------------
# Network object and factories


class Tiny(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 2)

    def forward(self, x):
        return self.fc(x)


def test_network_object():
    net = lw.TorchNN(None)
    assert net.loop_optimizer_cls is lw.TorchOptimizer
    assert net.loop_scheduler_cls is loophooks.TorchLRScheduler
    assert vars(lw.TorchNN(config=object())) == {}
    with pytest.raises(TypeError):
        lw.TorchNN()


FACTORY_CASES = [
    ("native_optimizer_factory_from_dict", {"name": "SGD", "lr": 0.1, "momentum": 0.9},
     torch.optim.SGD, {"lr": 0.1, "momentum": 0.9}),
    ("native_optimizer_factory_from_dict", {"name": "Adam"}, torch.optim.Adam, {}),
    ("native_scheduler_factory_from_dict", {"name": "ReduceLROnPlateau", "mode": "max"},
     torch.optim.lr_scheduler.ReduceLROnPlateau, {"mode": "max"}),
    ("native_scheduler_factory_from_dict", {"name": "StepLR", "step_size": 3, "gamma": 0.5},
     torch.optim.lr_scheduler.StepLR, {"step_size": 3, "gamma": 0.5}),
]


@pytest.mark.parametrize("method, config, cls, kwargs", FACTORY_CASES, ids=[c[1]["name"] for c in FACTORY_CASES])
def test_factories(method, config, cls, kwargs):
    given = dict(config)
    factory = getattr(lw.TorchNN(None), method)(given)
    assert given == config  # the caller's dictionary keeps "name"
    model = Tiny()
    if method.startswith("native_optimizer"):
        assert isinstance(factory, lw.DefaultTorchNativeOptimizerFactory)
        assert factory.optimizer_cls is cls and factory.optimizer_kwargs == kwargs
        first, second = factory.make(model), factory.make(model)
        assert type(first) is cls and first is not second
        params = first.param_groups[0]["params"]
        assert len(params) == 2 and all(a is b for a, b in zip(params, model.parameters()))
        for key, value in kwargs.items():
            assert first.param_groups[0][key] == value
    else:
        assert isinstance(factory, lw.DefaultTorchNativeSchedulerFactory)
        assert factory.scheduler_cls is cls and factory.scheduler_kwargs == kwargs
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        first, second = factory.make(optimizer), factory.make(optimizer)
        assert type(first) is cls and first is not second and first.optimizer is optimizer
        for key, value in kwargs.items():
            assert getattr(first, key) == value


def test_factory_keywords_are_read_at_each_make():
    factory = lw.DefaultTorchNativeOptimizerFactory(name="SGD", lr=0.1)
    first = factory.make(Tiny())
    factory.optimizer_kwargs["lr"] = 0.5
    second = factory.make(Tiny())
    assert (first.param_groups[0]["lr"], second.param_groups[0]["lr"]) == (0.1, 0.5)
    assert factory.optimizer_kwargs == {"lr": 0.5}


@pytest.mark.parametrize("make_factory, error", [
    (lambda: lw.TorchNN(None).native_optimizer_factory_from_dict({"name": "sgd", "lr": 0.1}), AttributeError),
    (lambda: lw.TorchNN(None).native_scheduler_factory_from_dict({"name": "NoSuchLR"}), AttributeError),
    (lambda: lw.TorchNN(None).native_optimizer_factory_from_dict({"lr": 0.1}), TypeError),
    (lambda: lw.TorchNN(None).native_optimizer_factory_from_dict(None), TypeError),
    (lambda: lw.DefaultTorchNativeSchedulerFactory("StepLR", 3), TypeError),
])
def test_factory_construction_errors(make_factory, error):
    with pytest.raises(error):
        make_factory()


def test_unknown_keyword_fails_at_make():
    factory = lw.DefaultTorchNativeOptimizerFactory("SGD", lr=0.1, no_such_option=1)
    with pytest.raises(TypeError):
        factory.make(Tiny())


# ---------------------------------------------------------------------------------------------
# Loop optimiser


def test_optimize_step_order_and_loss_dict(call_log):
    loss = call_log.fake("loss")
    step = call_log.fake("step", compute=loss)
    step.loss_dict = {"main": torch.tensor(0.5), "aux": torch.tensor([1.25]), "count": torch.tensor(3)}
    optimizer = lw.TorchOptimizer(call_log.fake("opt"))
    assert optimizer.optimize_step(step) is None
    assert call_log.names() == ["opt.zero_grad", "step.compute", "loss.backward", "opt.step"]
    assert all(args == () for _, args in call_log.calls)
    assert list(step.loss_dict.items()) == [("main", 0.5), ("aux", 1.25), ("count", 3)]
    assert type(step.loss_dict["aux"]) is float and type(step.loss_dict["count"]) is int

    # the optimiser current at the call is used; an empty loss_dict becomes a new empty dict
    call_log.calls.clear()
    optimizer.native_optimizer = call_log.fake("other")
    empty = {}
    step.loss_dict = empty
    optimizer.optimize_step(step)
    assert call_log.names() == ["other.zero_grad", "step.compute", "loss.backward", "other.step"]
    assert step.loss_dict == {} and step.loss_dict is not empty


class PairsAsLists(dict):
    """A loss mapping whose items() yields [name, value] lists."""

    def items(self):
        return [[k, v] for k, v in super().items()]


@pytest.mark.parametrize("loss_dict, error", [
    (PairsAsLists(main=torch.tensor(0.5), aux=torch.tensor([2.0])), None),
    (types.SimpleNamespace(items=lambda: iter([iter(("main", torch.tensor(0.5))), ("aux", torch.tensor([2.0]))])), None),
    (types.SimpleNamespace(items=lambda: [("main", torch.tensor(0.5), 1)]), "too many values to unpack"),
    (types.SimpleNamespace(items=lambda: [["main"]]), "not enough values to unpack"),
    (types.SimpleNamespace(items=lambda: [7]), "cannot unpack non-iterable int object"),
], ids=["lists", "iterators", "three", "one", "not-iterable"])
def test_optimize_step_takes_any_pair_python_can_unpack(call_log, loss_dict, error):
    step = call_log.fake("step", compute=call_log.fake("loss"))
    step.loss_dict = loss_dict
    optimizer = lw.TorchOptimizer(call_log.fake("opt"))
    if error is None:
        optimizer.optimize_step(step)
        assert step.loss_dict == {"main": 0.5, "aux": 2.0}
    else:
        with pytest.raises((TypeError, ValueError), match=error):
            optimizer.optimize_step(step)


def test_optimize_step_failures_leave_done_steps(call_log):
    class Failing:
        loss_dict = {}

        def compute(self):
            raise ValueError("no batch")

    optimizer = lw.TorchOptimizer(call_log.fake("opt"))
    with pytest.raises(ValueError):
        optimizer.optimize_step(Failing())
    assert call_log.names() == ["opt.zero_grad"]

    call_log.calls.clear()
    step = call_log.fake("step", compute=call_log.fake("loss"))
    tensors = {"a": torch.tensor([1.0, 2.0])}
    step.loss_dict = tensors
    with pytest.raises(RuntimeError):
        optimizer.optimize_step(step)
    assert call_log.names()[-1] == "opt.step" and step.loss_dict is tensors


class RegressionStep:
    """A host training step: the loss of one batch of a fixed linear problem."""

    def __init__(self, model):
        torch.manual_seed(0)
        self.model = model
        self.x = torch.randn(64, 4)
        self.y = self.x @ torch.tensor([[1.0, -2.0], [0.5, 0.0], [0.0, 1.0], [3.0, 1.0]]) + 0.25
        self.loss_dict = {}

    def compute(self):
        loss = nn.functional.mse_loss(self.model(self.x), self.y)
        self.loss_dict = {"mse": loss.detach()}
        return loss


@pytest.mark.parametrize("config", [{"name": "SGD", "lr": 0.1, "momentum": 0.9}, {"name": "Adam", "lr": 0.2}])
def test_training_through_torch_optimizer_lowers_the_loss(config):
    torch.manual_seed(0)
    net = lw.TorchNN(None)
    model = Tiny()
    optimizer = net.loop_optimizer_cls(net.native_optimizer_factory_from_dict(config).make(model))
    step = RegressionStep(model)
    losses = []
    for _ in range(40):
        optimizer.optimize_step(step)
        losses.append(step.loss_dict["mse"])
    assert all(isinstance(v, float) for v in losses)
    assert losses[-1] < 0.1 * losses[0]


def test_native_info_round_trip():
    model = Tiny()
    optimizer = lw.TorchOptimizer(torch.optim.Adam(model.parameters(), lr=0.01))
    optimizer.optimize_step(RegressionStep(model))
    state = optimizer.dump_native_info()
    assert state["state"][0]["step"] == 1
    fresh = lw.TorchOptimizer(torch.optim.Adam(model.parameters(), lr=0.5))
    assert fresh.load_native_info(state) is fresh
    assert fresh.native_optimizer.param_groups[0]["lr"] == 0.01
    assert torch.equal(fresh.native_optimizer.state_dict()["state"][0]["exp_avg"], state["state"][0]["exp_avg"])
