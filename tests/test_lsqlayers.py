"""LSQ quantised layers: the quantised-module contract, LsqQuan, LSQConv2D (training and export
form, checked in ONNX Runtime as well) and the activation step-size hook."""
import copy
import io
import sys
import threading
import types

import numpy as np
import pytest
import torch

import onnxrt
from velmo.framework import lsqlayers as L
from velmo.zexceptions import HorovodImportError

from support.runs import RESULT_PREFIX, results, run_python, run_workers, worker_env

def conv(cin=4, cout=6, k=3, bias=True, seed=0, **kw):
    torch.manual_seed(seed)
    return torch.nn.Conv2d(cin, cout, k, bias=bias, **kw)


def wrapper(layer):
    """A layer wrapper as the hook sees it."""
    return types.SimpleNamespace(native_layer=layer)


# ---- module ----------------------------------------------------------------------------------

# What loading binds, and in which order: tests/test_load_surface.py.
def test_class_bases():
    assert L.LSQConv2D.__mro__[1:4] == (L.QuantizedConv2D, L.QuantizedModule, torch.nn.Conv2d)
    assert L.LsqQuan.__bases__ == (torch.nn.Module,) and L.InitHook.__bases__ == (object,)
    assert L.LSQInit.__bases__ == (L.InitHook,)


def test_missing_companion_module_fails_the_import():
    run = run_python("import sys; sys.modules['ferrox.model_converter.pytorch_converter.pytorch_converter'] = None\n"
                     "import velmo.framework.lsqlayers")
    assert run.returncode != 0 and "ModuleNotFoundError" in run.stderr


def test_without_assertions():
    run = run_python(
        "import torch\nfrom velmo.framework import lsqlayers as L\n"
        "q = L.LsqQuan(8, True, True, False)\n"
        "class MyConv(torch.nn.Conv2d): pass\n"
        "layer = L.LSQConv2D(MyConv(2, 3, 1), 4, 8)\n"
        "print(q.thd_neg, q.thd_pos, type(layer).__name__)", "-O")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0", "255", "LSQConv2D"]


# ---- quantised-module contract -----------------------------------------------------------------

class Recorder(L.QuantizedModule):
    def _forward(self, *args, **kwargs):
        return ("training", args, kwargs)

    def _forward_export(self, *args, **kwargs):
        return ("export", args, kwargs)

    def _prepare_for_export(self):
        self.prepared_calls = getattr(self, "prepared_calls", 0) + 1


def test_base_members_raise_until_supplied():
    m = L.QuantizedModule()
    c = L.QuantizedConv2D(3, 4, 3, padding=1)
    assert m.export_mode is False and c.export_mode is False and c.onnx_annotation is None
    assert c.weight.shape == (4, 3, 3, 3) and c.padding == (1, 1)
    for call in (lambda: m(torch.zeros(1)), lambda: c(torch.zeros(1, 3, 4, 4)), m.mekt_format,
                 m.prepare_for_export, lambda: m.weights_nbits, lambda: m.activations_nbits):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == ""
    assert m.compute_module_complexity((), ()) == {"param_size": None, "activation_size": None,
                                                   "flops": None, "params": None}
    assert list(c.compute_module_complexity(inputs=[torch.zeros(1)], outputs=None)) == [
        "param_size", "activation_size", "flops", "params"]


def test_forward_dispatch_and_prepare_for_export():
    m = Recorder()
    assert m(1, 2, k=3) == ("training", (1, 2), {"k": 3})
    m.onnx_annotation = "note"
    assert m.prepare_for_export() is None
    assert m.onnx_annotation is None and m.export_mode is True and m.prepared_calls == 1
    assert m(1, 2, k=3) == ("export", (1, 2), {"k": 3})
    m.prepare_for_export()      # no guard at this level
    assert m.prepared_calls == 2


def test_failed_preparation_leaves_the_flag_unset():
    class Failing(Recorder):
        def _prepare_for_export(self):
            raise RuntimeError("conversion failed")
    m = Failing()
    m.onnx_annotation = "note"
    with pytest.raises(RuntimeError, match="conversion failed"):
        m.prepare_for_export()
    assert m.onnx_annotation is None and m.export_mode is False


def test_mekt_format_reads_activation_bits_first():
    order = []

    class Bits(L.QuantizedModule):
        @property
        def weights_nbits(self):
            order.append("w")
            return 4

        @property
        def activations_nbits(self):
            order.append("a")
            return 8

    fmt = Bits().mekt_format()
    assert order == ["a", "w"]
    assert list(fmt.items()) == [("layer_type", "Bits"), ("quant_a_bits", 8), ("quant_w_bits", 4),
                                 ("quant_type", NotImplemented)]


def test_lsq_format_descriptor():
    layer = L.LSQConv2D(conv(16, 32), 4, 8)
    assert list(layer.mekt_format().items()) == [
        ("layer_type", "LSQConv2D"), ("quant_a_bits", 8), ("quant_w_bits", 4), ("quant_type", "lsq"),
        ("in_channels", 16), ("out_channels", 32), ("kernels", (3, 3)), ("quant_polarity", "bipolar")]
    assert layer.mekt_format() is not layer.mekt_format()

    class MyLSQ(L.LSQConv2D):
        pass
    assert MyLSQ(conv(), 8, 8, "unipolar").mekt_format()["layer_type"] == "MyLSQ"


# ---- LsqQuan ---------------------------------------------------------------------------------

@pytest.mark.parametrize("bit, all_positive, symmetric, levels", [
    (8, True, False, (0, 255)), (8, False, True, (-127, 127)), (8, False, False, (-128, 127)),
    (4, True, False, (0, 15)), (4, False, True, (-7, 7)), (4, False, False, (-8, 7)),
    (2, False, True, (-1, 1)), (2, False, False, (-2, 1)), (1, True, False, (0, 1)),
    (16, False, False, (-32768, 32767)),
])
def test_quantiser_ranges(bit, all_positive, symmetric, levels):
    q = L.LsqQuan(bit, all_positive=all_positive, symmetric=symmetric, per_channel="kept as given")
    assert (q.thd_neg, q.thd_pos) == levels and type(q.thd_pos) is int
    assert q.per_channel == "kept as given"
    assert q.s.shape == (1,) and q.s.item() == 1.0 and q.s.requires_grad
    assert list(q.state_dict()) == ["s"]


@pytest.mark.parametrize("args, kwargs, error, message", [
    pytest.param((8, True, True, False), {}, AssertionError, "Positive quantization cannot be symmetric",
                 marks=pytest.mark.assertions),
    ((8, True, False), {}, TypeError, None),
    ((8, True, False, False, 1), {}, TypeError, None),
    ((), {"bit": 8, "all_positive": True, "symmetric": False}, TypeError, None),
])
def test_quantiser_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as err:
        L.LsqQuan(*args, **kwargs)
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize("q_args, x, error, message", [
    ((1, False, True, False), torch.ones(3), ZeroDivisionError, "float division by zero"),
    ((1, False, False, True), torch.ones(3), ZeroDivisionError, "float division by zero"),
    ((8, True, False, False), torch.ones(0), ZeroDivisionError, "float division by zero"),
    ((8, True, False, True), torch.ones(0, 3), ZeroDivisionError, "division by zero"),
    ((8, True, False, True), torch.tensor(1.0), IndexError, "tuple index out of range"),
    ((8, True, False, False), [1.0], TypeError, None),
])
def test_quantiser_forward_errors(q_args, x, error, message):
    with pytest.raises(error) as err:
        L.LsqQuan(*q_args)(x)
    if message:
        assert str(err.value) == message


def test_init_from():
    w = torch.randn(64, 32, 3, 3, dtype=torch.float64)
    q = L.LsqQuan(8, False, True, True)
    old = q.s
    assert q.init_from(w, "ignored", also="ignored") is None
    assert q.s is not old and q.s.shape == (64, 1, 1, 1) and q.s.dtype == torch.float64 and q.s.requires_grad
    torch.testing.assert_close(q.s.detach(), 2 * w.abs().mean(dim=(1, 2, 3), keepdim=True) / 127 ** 0.5)

    q = L.LsqQuan(8, False, True, False)
    q.init_from(torch.full((64, 32, 3, 3), 0.5))
    assert q.s.shape == () and q.s.item() == pytest.approx(0.0887357, rel=1e-6)
    q = L.LsqQuan(8, False, True, True)
    q.init_from(torch.full((64, 32, 3, 3), -0.5))
    assert torch.allclose(q.s.detach(), torch.full((64, 1, 1, 1), 0.0887357))


def test_worked_values_and_gradient_scale():
    q = L.LsqQuan(4, False, False, False)
    q.s = torch.nn.Parameter(torch.tensor([0.5]))
    assert q(torch.tensor([1.3, 1.25, 10.0, -10.0])).tolist() == [1.5, 1.0, 3.5, -4.0]

    # every element clamped at thd_pos: ds = sum(thd_pos) * s_grad_scale
    for per_channel, scale in ((True, 0.00522880), (False, 0.000653600)):
        q = L.LsqQuan(8, False, True, per_channel)
        w = torch.full((64, 32, 3, 3), 0.5)
        q.init_from(w)
        q(torch.full((64, 32, 3, 3), 1000.0)).sum().backward()
        per_slice = 288 if per_channel else 64 * 288
        assert torch.allclose(q.s.grad / (127 * per_slice), torch.tensor(scale), rtol=1e-5)


def test_step_floor_only_per_channel():
    x = torch.tensor([0.0, 5e-8, -3.0])
    pc = L.LsqQuan(8, False, False, True)
    pc.s = torch.nn.Parameter(torch.zeros(1))
    assert torch.allclose(pc(x), torch.tensor([0.0, 5e-8, -1.28e-6]))
    pt = L.LsqQuan(8, False, False, False)
    pt.s = torch.nn.Parameter(torch.zeros(1))
    assert torch.isnan(pt(x)[0])


def test_straight_through_functions():
    x = torch.tensor([0.5, 1.5, -2.5], requires_grad=True)
    y = L.round_pass(x)
    assert y.tolist() == [0.0, 2.0, -2.0]
    y.sum().backward()
    assert x.grad.tolist() == [1.0, 1.0, 1.0]

    x = torch.tensor([0.3, -7.0, 1e3], requires_grad=True)
    y = L.grad_scale(x=x, scale=0.25)
    assert torch.allclose(y, x)
    y.sum().backward()
    assert x.grad.tolist() == [0.25, 0.25, 0.25]
    with pytest.raises(TypeError):
        L.round_pass(x, 1)


# ---- LSQConv2D -------------------------------------------------------------------------------

@pytest.mark.parametrize("polarity, act_bipolar, w_levels, a_levels", [
    ("bipolar", False, (-7, 7), (0, 255)), ("unipolar", False, (0, 15), (0, 255)),
    ("Bipolar", True, (0, 15), (-128, 127)), (None, True, (0, 15), (-128, 127)),
])
def test_lsq_conv_quantisers(polarity, act_bipolar, w_levels, a_levels):
    layer = L.LSQConv2D(conv(), 4, 8, polarity, False, act_bipolar)
    assert (layer.quan_w_fn.thd_neg, layer.quan_w_fn.thd_pos) == w_levels
    assert (layer.quan_a_fn.thd_neg, layer.quan_a_fn.thd_pos) == a_levels
    assert layer.quan_a_fn.per_channel is False and layer.quan_a_fn.s.item() == 1.0
    assert (layer.weights_nbits, layer.activations_nbits, layer.polarity) == (4, 8, polarity)


def test_lsq_conv_construction():
    m = conv(4, 6, stride=2, padding=1, dilation=1, groups=2, padding_mode="reflect")
    layer = L.LSQConv2D(m, wbits=4, abits=8, channel_quant=True)
    for attr in ("in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups",
                 "padding_mode"):
        assert getattr(layer, attr) == getattr(m, attr)
    assert list(layer.state_dict()) == ["weight", "bias", "quan_w_fn.s", "quan_a_fn.s"]
    assert layer.quan_w_fn.s.shape == (6, 1, 1, 1)
    assert torch.equal(layer.weight, m.weight) and not layer.export_mode
    with torch.no_grad():
        m.weight[0, 0, 0, 0] = 42.0
        m.bias[1] = 7.0
    assert layer.weight[0, 0, 0, 0] == 42.0 and layer.bias[1] == 7.0

    plain = L.LSQConv2D(conv(bias=False), 8, 8)
    assert plain.bias is None and list(plain.state_dict()) == ["weight", "quan_w_fn.s", "quan_a_fn.s"]
    if not sys.flags.optimize:
        with pytest.raises(AssertionError):
            L.LSQConv2D(plain, 8, 8)
    with pytest.raises(TypeError):
        L.LSQConv2D(m, 4)


@pytest.mark.parametrize("make, message", [
    (lambda: L.LSQConv2D(conv(), 0, 8), "wbits must be a bit width of at least 1, got 0"),
    (lambda: L.LSQConv2D(conv(), -1, 8, "unipolar"), "wbits must be a bit width of at least 1, got -1"),
    (lambda: L.LSQConv2D(conv(), wbits=0.5, abits=8), "wbits must be a bit width of at least 1, got 0.5"),
    (lambda: L.LSQConv2D(conv(), 4, 0), "abits must be a bit width of at least 1, got 0"),
    (lambda: L.LSQConv2D(conv(), 4, -2, act_bipolar=True), "abits must be a bit width of at least 1, got -2"),
    (lambda: L.LSQConv2D(conv(), 0, 0), "wbits must be a bit width of at least 1, got 0"),
    (lambda: L.LsqQuan(0, True, False, False), "bit must be a bit width of at least 1, got 0"),
])
def test_bit_widths_below_one_are_refused_at_construction(make, message):
    # below 1 bit the largest level is 0 or less (or fractional): the first forward would divide by 0
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == message


@pytest.mark.parametrize("wbits, abits, polarity, act_bipolar, forward_error", [
    (1, 1, "unipolar", False, None),
    (2, 1, "bipolar", False, None),
    (1, 2, "unipolar", True, None),
    (1, 8, "bipolar", False, ZeroDivisionError),   # 1-bit signed weights: thd_pos 0
])
def test_bit_widths_from_one_are_built(wbits, abits, polarity, act_bipolar, forward_error):
    layer = L.LSQConv2D(conv(), wbits, abits, polarity, False, act_bipolar)
    assert (layer.wbits, layer.abits) == (wbits, abits)
    x = torch.rand(1, 4, 5, 5) - 0.5
    if forward_error:
        with pytest.raises(forward_error, match="float division by zero"):
            layer(x)
    else:
        assert torch.isfinite(layer(x)).all()


def reference_training_forward(layer, x):
    w = layer.quan_w_fn(layer.weight).detach()
    a = layer.quan_a_fn(x).detach()
    ref = torch.nn.Conv2d(layer.in_channels, layer.out_channels, layer.kernel_size, layer.stride,
                          layer.padding, layer.dilation, layer.groups, layer.bias is not None,
                          layer.padding_mode)
    ref.weight.data = w
    if layer.bias is not None:
        ref.bias.data = layer.bias.detach()
    return ref(a)


@pytest.mark.parametrize("padding_mode", ["zeros", "reflect", "replicate", "circular"])
def test_training_forward_pads_like_conv2d(padding_mode):
    layer = L.LSQConv2D(conv(padding=(1, 2), padding_mode=padding_mode), 4, 8)
    layer.quan_a_fn.s.data.fill_(0.01)
    x = torch.rand(2, 4, 7, 9)
    y = layer(x)
    assert y.shape == (2, 6, 7, 11)
    assert torch.equal(y, reference_training_forward(layer, x))
    y.sum().backward()
    assert layer.weight.grad is not None and layer.quan_a_fn.s.grad is not None


@pytest.mark.parametrize("cin, cout, groups, k, bias, out_shape, expected", [
    (4, 8, 2, 1, True, (2, 8, 3, 3), {"flops": 432, "param_size": 0.5, "activation_size": 1.0}),
    (2, 4, 1, 3, False, (1, 4, 2, 2), {"flops": 288, "param_size": 0.5, "activation_size": 1.0}),
])
def test_complexity_statistics(cin, cout, groups, k, bias, out_shape, expected):
    layer = L.LSQConv2D(torch.nn.Conv2d(cin, cout, k, groups=groups, bias=bias), 4, 8)
    y = torch.zeros(out_shape)
    stats = layer.compute_module_complexity("inputs are not read", y)
    assert list(stats.items()) == list(expected.items())
    assert layer.compute_module_complexity(inputs=None, outputs=(y, "extra")) == expected
    with pytest.raises(AttributeError):
        layer.compute_module_complexity(None, [y])


# ---- export form -----------------------------------------------------------------------------

def layer_with_codes(polarity, wbits, bias=True, channel_quant=False):
    """A layer whose quantised weights are exactly the codes thd_neg..thd_pos, in order."""
    m = conv(2, 4, 3, bias=bias)
    layer = L.LSQConv2D(m, wbits, 8, polarity, channel_quant)
    q = layer.quan_w_fn
    n = layer.weight.numel()
    codes = torch.arange(n) % (q.thd_pos - q.thd_neg + 1) + q.thd_neg
    with torch.no_grad():
        q.s.fill_(0.05)
        layer.weight.copy_((codes * 0.05).reshape(layer.weight.shape))
        layer.quan_a_fn.s.fill_(0.02)
    return layer, codes.reshape(layer.weight.shape).float()


@pytest.mark.parametrize("polarity, wbits, stored", [
    ("bipolar", 4, lambda c: torch.where(c < 0, c + 16, c)),
    ("bipolar", 3, lambda c: torch.where(c < 0, c + 8, c)),
    ("bipolar", 8, lambda c: c),
    ("unipolar", 4, lambda c: c),
])
def test_export_codes_and_agreement_with_training(polarity, wbits, stored):
    layer, codes = layer_with_codes(polarity, wbits)
    x = torch.rand(3, 2, 6, 6) * 3
    trained = layer(x).detach()
    layer.prepare_for_export()
    assert layer.export_mode and layer.onnx_annotation is None
    assert torch.equal(layer.weight.detach(), stored(codes)) and layer.weight.grad_fn is None
    assert list(layer.state_dict()) == ["weight", "bias", "w_s_scale", "quan_w_fn.s", "quan_a_fn.s"]
    assert layer.mekt_format()["quant_w_bits"] == wbits
    # the bias is added after rescaling and two's-complement codes are decoded, so the export
    # form agrees with the training form (a misplaced bias of up to 0.3 would show here)
    torch.testing.assert_close(layer(x), trained, rtol=1e-5, atol=1e-5)


def test_unipolar_codes_clip_negative_weights_to_zero():
    layer = L.LSQConv2D(conv(2, 4), 4, 8, "unipolar")
    with torch.no_grad():
        layer.weight[0] = -1.0
    layer.prepare_for_export()
    assert layer.weight[0].eq(0).all() and layer.weight.min() >= 0 and layer.weight.max() <= 15


def test_second_preparation_changes_nothing():
    layer, _ = layer_with_codes("bipolar", 4, channel_quant=True)
    layer.prepare_for_export()
    before = [layer.weight, layer.w_s_scale, layer.quan_w_fn.s, layer.quan_a_fn.s]
    layer.onnx_annotation = "set between conversion and export"
    layer.prepare_for_export()
    assert [layer.weight, layer.w_s_scale, layer.quan_w_fn.s, layer.quan_a_fn.s] == before
    assert all(a is b for a, b in zip([layer.weight, layer.w_s_scale, layer.quan_w_fn.s, layer.quan_a_fn.s], before))
    assert layer.onnx_annotation is None


def test_per_channel_scales_and_floors():
    layer = L.LSQConv2D(conv(3, 64), 4, 8, "bipolar", True)
    with torch.no_grad():
        layer.quan_w_fn.s[0] = 0.0
    old_a = layer.quan_a_fn.s
    layer.prepare_for_export()
    assert layer.w_s_scale.shape == (1, 64, 1, 1)
    assert layer.w_s_scale[0, 0, 0, 0].item() == pytest.approx(1e-8)
    assert layer.quan_w_fn.s[0].item() == pytest.approx(1e-8) and layer.quan_a_fn.s is not old_a

    layer = L.LSQConv2D(conv(3, 64), 4, 8)
    with torch.no_grad():
        layer.quan_w_fn.s.fill_(0.0)
    old = layer.quan_w_fn.s
    layer.prepare_for_export()
    assert layer.w_s_scale.shape == () and layer.w_s_scale.item() == 0.0 and layer.quan_w_fn.s is old


def test_failed_conversion_leaves_the_training_form():
    # signed 1-bit weights (thd_pos 0) fail the conversion; nothing is committed, the layer
    # still runs its training forward, and a retry fails again rather than reporting success
    layer = L.LSQConv2D(conv(), 1, 8, "bipolar", True)
    weight, w_s, a_s = layer.weight, layer.quan_w_fn.s, layer.quan_a_fn.s
    for _ in range(2):
        with pytest.raises(ZeroDivisionError, match="float division by zero"):
            layer.prepare_for_export()
        assert layer.export_mode is False and layer._prepared_for_export is False
        assert layer.weight is weight and layer.quan_w_fn.s is w_s and layer.quan_a_fn.s is a_s
        assert "w_s_scale" not in dict(layer.named_parameters())


class Same(torch.nn.Module):
    def forward(self, t):
        return t


@pytest.mark.parametrize("parametrized", ["weight", "activation step"])
def test_failed_assignment_commits_nothing(parametrized):
    # a parametrized tensor cannot be replaced by a plain parameter: the conversion fails at
    # that assignment, and the assignments made before it are undone
    from torch.nn.utils import parametrize
    layer = L.LSQConv2D(conv(), 4, 8, "bipolar", True)
    owner, name = (layer, "weight") if parametrized == "weight" else (layer.quan_a_fn, "s")
    parametrize.register_parametrization(owner, name, Same())
    before = {k: v for k, v in layer.named_parameters()}
    x = torch.randn(2, 4, 8, 8)
    expected = layer(x)
    with pytest.raises(KeyError, match="already exists"):
        layer.prepare_for_export()
    assert layer.export_mode is False and not hasattr(layer, "w_s_scale")
    after = dict(layer.named_parameters())
    assert after.keys() == before.keys() and all(after[k] is before[k] for k in before)
    assert torch.equal(layer(x), expected)


def test_codes_and_scales_stay_on_the_layer_device():
    # the two's-complement codes, the scales and the step sizes stay on the layer's device
    layer = L.LSQConv2D(torch.nn.Conv2d(4, 8, 3, device="meta"), 4, 8, "bipolar", True)
    layer.prepare_for_export()
    for t in (layer.weight, layer.w_s_scale, layer.quan_w_fn.s):
        assert t.device.type == "meta"


def test_export_forward_errors():
    layer, _ = layer_with_codes("bipolar", 4)
    layer.prepare_for_export()
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        layer(torch.zeros(0, 2, 6, 6))
    layer.quan_a_fn.thd_pos = 0
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        layer(torch.ones(1, 2, 6, 6))


def test_twos_comp():
    v = torch.tensor([-3.0, 0.0, 5.0])
    assert L.twos_comp(v, 4) is v and v.tolist() == [13.0, 0.0, 5.0]
    v = torch.tensor([-1.0, -128.0, 127.0])
    assert L.twos_comp(vals=v, nbits=8).tolist() == [255.0, 128.0, 127.0] and v.dtype == torch.float32


def test_onnx_annotation(monkeypatch):
    calls = []

    def annotator(acts, annotation):
        calls.append(annotation)
        return acts

    monkeypatch.setattr(L, "onnx_annotator", annotator)
    layer, _ = layer_with_codes("bipolar", 4)
    layer.prepare_for_export()
    x = torch.rand(1, 2, 6, 6)
    layer.onnx_annotation = {"tag": 1}
    layer(x)
    assert calls == []                   # not exporting
    torch.onnx.export(layer, (x,), io.BytesIO())
    assert calls == [{"tag": 1}]
    layer.onnx_annotation = None
    torch.onnx.export(layer, (x,), io.BytesIO())
    assert calls == [{"tag": 1}]


def check_round_trips(layer, x):
    expected = layer(x)
    for clone in (copy.deepcopy(layer), torch_load(layer)):
        assert type(clone) is type(layer) and clone.export_mode == layer.export_mode
        assert torch.equal(clone(x), expected)
    traced = torch.jit.trace(layer, (x,))
    kinds = {n.kind() for n in traced.inlined_graph.nodes()}
    assert "aten::_convolution" in kinds and "aten::round" in kinds
    assert not any("Python" in k for k in kinds)
    assert torch.equal(traced(x), expected)
    x2 = torch.rand_like(x)
    assert torch.equal(traced(x2), layer(x2))


def torch_load(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    buf.seek(0)
    return torch.load(buf)


def test_copies_saves_and_traces_of_both_forms():
    layer, _ = layer_with_codes("bipolar", 4, channel_quant=True)
    x = torch.rand(2, 2, 6, 6) * 2
    check_round_trips(layer, x)
    layer.prepare_for_export()
    check_round_trips(layer, x)
    state = torch_load(layer.state_dict())
    assert list(state) == ["weight", "bias", "w_s_scale", "quan_w_fn.s", "quan_a_fn.s"]


@pytest.mark.skipif(onnxrt.unavailable() is not None, reason=str(onnxrt.unavailable()))
def test_export_form_in_onnx_runtime(tmp_path):
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        L.LSQConv2D(torch.nn.Conv2d(3, 8, 3, padding=1, padding_mode="reflect"), 4, 8),   # two's complement
        torch.nn.ReLU(),
        L.LSQConv2D(torch.nn.Conv2d(8, 8, 3, padding=1, groups=2), 8, 8, "bipolar", True),
        L.LSQConv2D(torch.nn.Conv2d(8, 4, 1, bias=False), 4, 4, "unipolar", False, True),
    ).eval()
    for layer, s in zip((model[0], model[2], model[3]), (0.01, 0.02, 0.05)):
        layer.quan_a_fn.s.data.fill_(s)
    x = torch.rand(2, 3, 12, 10)
    lsq_layers = (model[0], model[2], model[3])
    seen = []
    hooks = [layer.register_forward_hook(lambda m, inp, out: seen.append((inp[0], out))) for layer in lsq_layers]
    with torch.no_grad():
        model(x)
        for h in hooks:
            h.remove()
        for layer in lsq_layers:
            layer.prepare_for_export()
        exported = model(x)
        # each layer's export form gives its training output for the same input
        for layer, (inp, out) in zip(lsq_layers, seen):
            torch.testing.assert_close(layer(inp), out, rtol=1e-5, atol=1e-5)

    path = tmp_path / "lsq.onnx"
    torch.onnx.export(model, (x,), str(path), input_names=["x"], output_names=["y"])
    y = onnxrt.run_onnx(path, x.numpy())
    np.testing.assert_allclose(y, exported.numpy(), rtol=1e-5, atol=1e-6)


# ---- activation step-size hook ----------------------------------------------------------------

def hooked_layer(iters=None, cls=None):
    layer = L.LSQConv2D(conv(2, 3, 1), 4, 8)
    args = () if iters is None else (iters,)
    assert (cls or L.LSQInit).hook(wrapper(layer), *args) is None
    return layer


def the_hook(layer):
    (hook,) = layer.quan_a_fn._forward_hooks.values()
    return hook


def test_worked_example():
    layer = hooked_layer(2)
    s = layer.quan_a_fn.s
    layer(torch.full((1, 2, 4, 4), 0.4))
    layer(torch.full((64, 2, 4, 4), -0.6))       # batch sizes weigh the same
    assert layer.quan_a_fn.s is s
    assert s.item() == pytest.approx(2 * 0.5 / 255 ** 0.5, rel=1e-6) == pytest.approx(0.0626, abs=1e-4)
    assert not layer.quan_a_fn._forward_hooks


def test_eight_calls_by_default():
    layer = hooked_layer()
    hook = the_hook(layer)
    assert isinstance(hook, L.LSQInit) and hook.counter == 8 and hook.means == []
    x = torch.full((1, 2, 2, 2), 3.3)
    outputs = [layer.quan_a_fn(x) for _ in range(9)]
    assert len(hook.means) == 8 and all(type(m) is np.float32 for m in hook.means)
    assert all(torch.equal(o, outputs[0]) for o in outputs[:8])   # calls 1..8 use s = 1
    assert outputs[0][0, 0, 0, 0].item() == 3.0
    new_s = 2 * np.float32(3.3) / 255 ** 0.5
    assert outputs[8][0, 0, 0, 0].item() == pytest.approx(new_s * round(3.3 / new_s), rel=1e-6)
    assert hook.counter == 0 and not layer.quan_a_fn._forward_hooks


def test_one_iteration_and_zero_inputs():
    layer = hooked_layer(1)
    layer(torch.zeros(1, 2, 3, 3))
    assert layer.quan_a_fn.s.item() == 0.0 and not layer.quan_a_fn._forward_hooks


@pytest.mark.parametrize("iters, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError), ("8", TypeError)])
def test_iterations_must_be_a_positive_integer(iters, error):
    # a count below 1 would never reach 0, and the hook would copy every batch forever
    with pytest.raises(error) as err:
        L.LSQInit(iters)
    if error is ValueError:
        assert str(err.value) == f"iters must be a positive integer, got {iters}"
    layer = L.LSQConv2D(conv(2, 3, 1), 4, 8)
    with pytest.raises(error):
        L.LSQInit.hook(wrapper(layer), iters)
    assert not layer.quan_a_fn._forward_hooks


def test_hook_is_removed_when_applying_fails():
    # the hook goes away even when the initialisation raises
    class Broken(L.LSQInit):
        def apply_init(self, quantizer):
            raise RuntimeError("cannot initialise")

    layer = hooked_layer(2, Broken)
    hook = the_hook(layer)
    layer(torch.ones(1, 2, 2, 2))
    with pytest.raises(RuntimeError, match="cannot initialise"):
        layer(torch.ones(1, 2, 2, 2))
    assert not layer.quan_a_fn._forward_hooks
    layer(torch.ones(1, 2, 2, 2))
    assert len(hook.means) == 2


def test_hook_is_removed_when_the_broadcast_fails(monkeypatch):
    monkeypatch.setattr(L, "on_horovod_thread_code", lambda code: False)   # "in a Horovod run"

    def no_horovod():
        raise HorovodImportError("Importing horovod.torch failed")

    monkeypatch.setattr(L.torch_horovod_manager, "get_hvd", no_horovod)
    layer = hooked_layer(1)
    with pytest.raises(HorovodImportError, match="Importing horovod.torch failed"):
        layer(torch.ones(1, 2, 2, 2))
    assert not layer.quan_a_fn._forward_hooks
    assert layer.quan_a_fn.s.item() == pytest.approx(2 / 255 ** 0.5)


def test_outside_horovod_no_horovod_call(monkeypatch):
    seen = []
    monkeypatch.setattr(L, "on_horovod_thread_code", lambda code: seen.append(code) or True)
    monkeypatch.setattr(L.torch_horovod_manager, "get_hvd", lambda: pytest.fail("Horovod was called"))
    layer = hooked_layer(1)
    layer(torch.ones(1, 2, 2, 2))
    assert seen == [L.HorovodThreadCode.NONE]


def test_base_hook_and_direct_calls():
    hook = L.InitHook(iters=3)
    assert (hook.counter, hook.handle) == (3, None)
    assert hook.apply_init(object()) is None
    assert L.InitHook.apply_init.__isabstractmethod__ is True
    with pytest.raises(ZeroDivisionError):
        L.LSQInit().apply_init(L.LsqQuan(8, True, False, False))
    init = L.LSQInit(4)
    init.register_inputs(np.array([[-1.0, 3.0]], dtype=np.float64))
    assert init.means == [np.float32(2.0)] and init.counter == 4


def test_hook_stops_counting_in_export_form():
    layer = hooked_layer(2)
    layer(torch.ones(1, 2, 2, 2))
    layer.prepare_for_export()
    layer(torch.ones(1, 2, 2, 2))
    assert len(the_hook(layer).means) == 1


def test_forward_calls_inside_an_export_scope_are_not_counted():
    layer = hooked_layer(2)
    hook = the_hook(layer)
    x = torch.ones(1, 2, 2, 2)
    with L.ExportScope() as scope:
        assert isinstance(scope, L.ExportScope)
        with L.ExportScope():
            layer(x)
        layer(x)                    # still inside the outer scope
        other = threading.Thread(target=layer, args=(x * 3,))
        other.start()               # a forward call of another thread is not the export's
        other.join()
    assert hook.counter == 1 and hook.means == [np.float32(3.0)]
    with pytest.raises(RuntimeError, match="inside"):
        with L.ExportScope():
            layer(x)
            raise RuntimeError("inside")
    assert hook.counter == 1
    layer(x)                        # counted again once the scopes are left
    assert not layer.quan_a_fn._forward_hooks
    assert layer.quan_a_fn.s.item() == pytest.approx(2 * 2.0 / 255 ** 0.5, rel=1e-6)


HOROVOD_WORKER = f'''
import json, types
import numpy as np
import torch
from velmo.framework import lsqlayers as L
from velmo.zexceptions import HorovodImportError
from velmo.framework.distributed import HorovodThreadCode, on_horovod_thread_code
from velmo.framework.hvdlink import torch_horovod_manager

torch_horovod_manager.initialize()
rank = torch_horovod_manager.rank
torch.manual_seed(0)
layer = L.LSQConv2D(torch.nn.Conv2d(3, 4, 3), 4, 8)
L.LSQInit.hook(types.SimpleNamespace(native_layer=layer), 3)
gen = torch.Generator().manual_seed(100 + rank)
batches = [torch.rand(2, 3, 8, 8, generator=gen) * (rank + 1) for _ in range(3)]
means = [np.abs(b.numpy()).mean(dtype=np.float32) for b in batches]
own = float(torch.tensor(np.array(sum(means) / len(means), dtype=np.float32)) * 2 / 255 ** 0.5)
for b in batches:
    layer(b)
print({RESULT_PREFIX!r} + json.dumps({{"rank": rank, "in_run": not on_horovod_thread_code(HorovodThreadCode.NONE),
      "s": layer.quan_a_fn.s.item(), "own": own, "hooks": len(layer.quan_a_fn._forward_hooks)}}), flush=True)
'''


def test_two_workers_end_with_rank_zero_step_size(tmp_path):
    script = tmp_path / "lsq_init_worker.py"
    script.write_text(HOROVOD_WORKER)
    run = run_workers(script, 2, timeout=90, env=worker_env())
    r0, r1 = results(run.outputs)
    assert (r0["rank"], r1["rank"]) == (0, 1) and r0["in_run"] and r1["in_run"]
    assert r0["own"] != pytest.approx(r1["own"], rel=1e-3)      # the workers saw other batches
    assert r0["s"] == pytest.approx(r0["own"], rel=1e-6)
    assert r1["s"] == r0["s"]
    assert r0["hooks"] == r1["hooks"] == 0
