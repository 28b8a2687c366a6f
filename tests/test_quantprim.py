"""TorchLSQ: the LSQ quantisation primitive (polarity inference, the LSQ convolution it builds, the
arming of the activation step-size initialisation) and its registration with the facade."""
import logging
import types

import pytest
import torch

from support.runs import run_python
from velmo.core.kiln.primitives.quantization import LSQ
from velmo.framework import layerwrap, lsqlayers, quantprim
from velmo.framework.quantprim import TorchLSQ
from velmo.framework.torchfront import TorchFramework
from velmo.training.training import Trainer


def test_class_module_names_and_registration():
    assert TorchLSQ.__mro__[:2] == (TorchLSQ, LSQ)
    assert (TorchLSQ.__module__, TorchLSQ.__qualname__) == ("velmo.framework.quantprim", "TorchLSQ")
    assert TorchFramework.get_quantization_method("lsq") is TorchLSQ
    assert quantprim.logger.name == "velmo.framework.quantprim"
    assert quantprim.TorchFramework is TorchFramework


def conv_layer(meta=None, module=None):
    layer = layerwrap.TorchConv2D(module if module is not None else torch.nn.Conv2d(3, 8, 3, padding=1))
    layer.meta.update(meta or {})
    return layer


def own_records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "velmo.framework.quantprim"]


@pytest.mark.parametrize("meta, polarity_after, act_bipolar", [
    ({"act_polarity": True}, "bipolar", True),
    ({"act_polarity": "unipolar"}, "bipolar", True),      # a non-empty text is true
    ({"act_polarity": False}, False, False),
    ({"act_polarity": 0}, False, False),
    ({"act_polarity": ""}, False, False),
])
def test_inferred_polarity_is_taken_from_the_layer_and_written_back(caplog, meta, polarity_after, act_bipolar):
    primitive = TorchLSQ(wbits=4, abits=8, act_polarity="inferred")
    module = torch.nn.Conv2d(3, 8, 3, padding=1)
    layer = conv_layer(meta, module)
    with caplog.at_level(logging.DEBUG, logger="velmo.framework.quantprim"):
        new = primitive.concrete_transform_layer(layer)
    assert primitive.act_polarity == polarity_after and type(primitive.act_polarity) is type(polarity_after)
    assert type(new) is layerwrap.TorchConv2D and type(new.native_layer) is lsqlayers.LSQConv2D
    native = new.native_layer
    assert (native.wbits, native.abits, native.polarity, native.channel_quant, native.act_bipolar) == \
        (4, 8, "bipolar", False, act_bipolar)
    assert layer.native_layer is module and new.meta == {}
    assert own_records(caplog) == [
        f"Quantizing {layer} with: wbits=4, abits=8, polarity=bipolar, channelwise=False, act_bipolar={act_bipolar}"]


def test_later_calls_keep_the_first_inferred_polarity():
    primitive = TorchLSQ(act_polarity="inferred")
    primitive.concrete_transform_layer(conv_layer({"act_polarity": True}))
    second = primitive.concrete_transform_layer(conv_layer({"act_polarity": False}))
    third = primitive.concrete_transform_layer(conv_layer({}))          # meta not read any more
    assert primitive.act_polarity == "bipolar"
    assert second.native_layer.act_bipolar is True and third.native_layer.act_bipolar is True


@pytest.mark.parametrize("meta", [{}, {"act_polarity": None}])
def test_inference_without_a_value_raises_and_keeps_inferred(caplog, meta):
    primitive = TorchLSQ(act_polarity="inferred")
    with caplog.at_level(logging.DEBUG, logger="velmo.framework.quantprim"):
        with pytest.raises(RuntimeError) as info:
            primitive.concrete_transform_layer(conv_layer(meta))
    assert str(info.value) == "activation polarity was supposed to be inferred from layer but value is undefined"
    assert primitive.act_polarity == "inferred" and own_records(caplog) == []


@pytest.mark.parametrize("act_polarity, act_bipolar", [("bipolar", True), ("unipolar", False), (False, False)])
def test_given_polarity_reads_no_meta(act_polarity, act_bipolar):
    class NoMeta(dict):
        def get(self, *args):
            raise AssertionError("meta read")

    layer = conv_layer()
    layer.meta = NoMeta()
    primitive = TorchLSQ(act_polarity=act_polarity)
    assert primitive.concrete_transform_layer(layer).native_layer.act_bipolar is act_bipolar
    assert primitive.act_polarity == act_polarity


def test_all_settings_reach_the_lsq_convolution():
    primitive = TorchLSQ(wbits=3, abits=5, polarity="unipolar", act_polarity="bipolar", channel_quant=True)
    module = torch.nn.Conv2d(4, 6, 3, stride=2, bias=False)
    native = primitive.concrete_transform_layer(conv_layer(module=module)).native_layer
    assert (native.wbits, native.abits, native.polarity, native.channel_quant, native.act_bipolar) == \
        (3, 5, "unipolar", True, True)
    assert (native.quan_w_fn.thd_neg, native.quan_w_fn.thd_pos) == (0, 7)
    assert native.quan_w_fn.s.numel() == 6
    assert torch.equal(native.weight, module.weight) and native.stride == (2, 2)


@pytest.mark.assertions
def test_a_quantised_layer_is_refused_and_the_written_polarity_stays():
    primitive = TorchLSQ(act_polarity="inferred")
    already = lsqlayers.LSQConv2D(torch.nn.Conv2d(3, 3, 1), 4, 8, "bipolar", False, False)
    with pytest.raises(AssertionError):
        primitive.concrete_transform_layer(conv_layer({"act_polarity": True}, module=already))
    assert primitive.act_polarity == "bipolar"


@pytest.fixture
def armed(monkeypatch):
    """LSQInit.hook and is_internal of the module's namespace, recording their calls."""
    calls = []
    monkeypatch.setattr(quantprim, "LSQInit", types.SimpleNamespace(hook=lambda layers: calls.append(("hook", layers))))

    def is_internal(trainer):
        calls.append(("is_internal", trainer))
        return trainer.internal

    monkeypatch.setattr(quantprim, "is_internal", is_internal)
    return calls


@pytest.mark.parametrize("quant_init, abits, world_size, internal, expected", [
    (False, 8, 1, True, []),
    (False, None, 1, True, []),                       # abits not read
    (True, 3, 1, True, []),
    (True, 4, 1, False, ["is_internal", "hook"]),     # four bits go on; internal is asked first
    (True, 8, 1, True, ["is_internal", "hook"]),
    (True, 8, 2, True, ["is_internal", "hook"]),
    (True, 8, 2, False, ["is_internal"]),             # distributed outside the host's runs: skipped
])
def test_mutate_trainer_returns_the_trainer_on_every_path(monkeypatch, caplog, armed, quant_init, abits, world_size,
                                                          internal, expected):
    monkeypatch.setattr(quantprim, "WORLD_SIZE", world_size)
    primitive = TorchLSQ(act_polarity="bipolar", quant_init=quant_init)
    if abits is None:
        del primitive.abits
    else:
        primitive.abits = abits
    trainer, layers = types.SimpleNamespace(internal=internal), object()
    with caplog.at_level(logging.DEBUG, logger="velmo.framework.quantprim"):
        assert primitive.mutate_trainer(trainer, layers) is trainer
    assert [name for name, _ in armed] == expected
    assert all(arg is (layers if name == "hook" else trainer) for name, arg in armed)
    skipped = expected == ["is_internal"]
    assert own_records(caplog) == (["Skipping quant init with torch distributed"] if skipped else [])


def test_mutate_trainer_arms_the_step_size_hook_on_a_real_layer():
    primitive = TorchLSQ(wbits=4, abits=8, act_polarity="unipolar")
    layer = primitive.concrete_transform_layer(conv_layer())
    trainer = object()
    assert primitive.mutate_trainer(trainer=trainer, new_layers=layer) is trainer
    quantiser = layer.native_layer.quan_a_fn
    before = quantiser.s.detach().clone()
    inputs = [torch.rand(2, 3, 8, 8) * (i + 1) for i in range(8)]
    for x in inputs:
        layer.native_layer(x)
    means = torch.tensor([x.abs().mean().item() for x in inputs])
    expected = 2 * means.mean() / quantiser.thd_pos ** 0.5
    assert not torch.equal(quantiser.s.detach(), before)
    torch.testing.assert_close(quantiser.s.detach().reshape(()), expected)
    assert len(quantiser._forward_hooks) == 0


def test_host_driver_quantises_every_convolution_and_keeps_its_trainer():
    """The host's LSQ driver over a small host model: the trainer survives every mutate_trainer."""
    from velmo.framework.model import Model

    class Flat(Model):
        def __init__(self, native):
            super().__init__(native)
            for name, child in native.named_children():
                cls = layerwrap.TorchConv2D if type(child) is torch.nn.Conv2d else layerwrap.TorchIdentityLayer
                layer = cls(child)
                layer.meta.update(native_id=name, native_parent=native)
                self.layer_group.append(layer)

        def _replace_native_layer(self, old, new):
            setattr(old.meta["native_parent"], old.meta["native_id"], new.native_layer)

    native = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 4, 3))
    model = Flat(native)
    trainer = Trainer(TorchFramework(), model, {}, {}, None)
    primitive = TorchFramework.get_quantization_method("lsq")(wbits=4, abits=8)
    got, new_layers = primitive.quantize(model, trainer, example_inputs=(torch.randn(1, 3, 9, 9),))
    assert got is trainer and len(new_layers) == 2
    assert [type(m).__name__ for m in native] == ["LSQConv2D", "ReLU", "LSQConv2D"]
    # the first convolution sees signed inputs, the second one ReLU's output
    assert [m.act_bipolar for m in (native[0], native[2])] == [True, False]
    assert all(len(m.quan_a_fn._forward_hooks) == 1 for m in (native[0], native[2]))


@pytest.mark.parametrize("value, expected", [(None, "1"), ("2", "2"), (" 3 ", "3")])
def test_world_size_is_read_once_at_load(value, expected):
    proc = run_python("""
        import os
        from velmo.framework import quantprim
        os.environ["WORLD_SIZE"] = "7"
        import importlib
        importlib.import_module("velmo.framework.quantprim")
        print(repr(quantprim.WORLD_SIZE))
    """, WORLD_SIZE=value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected


def test_world_size_that_is_no_integer_fails_the_load_and_the_facade():
    proc = run_python("""
        from velmo.framework.torchfront import TorchFramework
        from velmo.framework.framework import Framework
        try:
            TorchFramework()
        except ValueError as exc:
            print("ValueError", exc)
        print(Framework.quantization_methods())
    """, WORLD_SIZE="two")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ValueError invalid literal for int() with base 10: 'two'", "{}"]
