"""The host's LSQ primitive: its settings, the driver's call order on recording fakes of the
backend's operations and of the model, and the activation polarity taken from a forward pass."""
import pytest
import torch
from torch import nn

from velmo.core.kiln.primitives.quantization import LSQ, infer_activation_polarity, leaf_layers
from velmo.framework.model import LayerGroup, Model
from velmo.framework.nn import Convolution2D, Linear


class Wrapped(Convolution2D):
    native_layer_cls, native_map = nn.Conv2d, {}


class WrappedLinear(Linear):
    native_layer_cls, native_map = nn.Linear, {}


class QuantConv(nn.Conv2d):
    """A convolution subclass, as a quantised one is: never a target."""


class TreeModel(Model):
    """The host model with a layer tree built from the module tree and the backend's swap
    operation, recording its calls."""

    def __init__(self, native_model, log):
        super().__init__(native_model)
        self.log = log
        self._fill(self.layer_group, native_model)

    def _fill(self, group, module):
        for name, child in module.named_children():
            if isinstance(child, nn.Sequential):
                layer = LayerGroup()
                self._fill(layer, child)
            else:
                layer = (WrappedLinear if isinstance(child, nn.Linear) else Wrapped)(child)
                layer.meta.update(native_id=name, native_parent=module)
            group.append(layer)

    def _replace_native_layer(self, old_layer, new_layer):
        self.log.append(("replace", old_layer, new_layer))
        setattr(old_layer.meta["native_parent"], old_layer.meta["native_id"], new_layer.native_layer)
        new_layer.meta.update(native_id=old_layer.meta["native_id"],
                              native_parent=old_layer.meta["native_parent"])


class RecordingLSQ(LSQ):
    """Fake backend operations: log each call and the primitive object it was made on."""

    log = None

    def concrete_transform_layer(self, layer):
        new = Wrapped(QuantConv(1, 1, 1))
        self.log.append(("transform", self, layer, new))
        return new

    def mutate_trainer(self, trainer, new_layers):
        self.log.append(("mutate", self, trainer, new_layers))
        return f"{trainer}+"


def network():
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(),
                         nn.Sequential(nn.Conv2d(4, 4, 3, padding=1), QuantConv(4, 4, 1)),
                         nn.Conv2d(4, 4, 1), nn.Flatten(), nn.Linear(4 * 8 * 8, 2))


def test_driver_transforms_and_swaps_each_convolution_then_mutates_the_trainer_per_new_layer():
    log = []
    native = network()
    model = TreeModel(native, log)
    conv_a, group, conv_b = model.layer_group[0], model.layer_group[2], model.layer_group[3]
    conv_in_group, quantised = group[0], group[1]
    primitive = RecordingLSQ(act_polarity="bipolar")
    primitive.log = log
    trainer, new_layers = primitive.quantize(model, "t")

    kinds = [(entry[0], entry[2] if entry[0] == "transform" else entry[1]) for entry in log]
    new_a, new_g, new_b = new_layers
    assert kinds == [("transform", conv_a), ("transform", conv_in_group), ("transform", conv_b),
                     ("replace", conv_a), ("replace", conv_in_group), ("replace", conv_b),
                     ("mutate", primitive), ("mutate", primitive), ("mutate", primitive)]
    assert [entry[2:] for entry in log if entry[0] == "replace"] == [
        (new_a,), (new_g,), (new_b,)]
    # each mutate call gets one new layer and the trainer the previous call gave back
    assert [entry[2:] for entry in log if entry[0] == "mutate"] == [
        ("t", new_a), ("t+", new_g), ("t++", new_b)]
    assert trainer == "t+++"
    # both trees now hold the new layers; the quantised convolution and the linear layer stayed
    relu, flatten, linear = (model.layer_group[i] for i in (1, 4, 5))
    assert list(leaf_layers(model.layer_group)) == [
        new_a, relu, new_g, quantised, new_b, flatten, linear]
    assert native[0] is new_a.native_layer and native[2][0] is new_g.native_layer
    assert native[2][1] is quantised.native_layer
    # a bipolar primitive transforms every layer itself
    assert all(entry[1] is primitive for entry in log if entry[0] == "transform")


def test_driver_with_given_layers_and_without_targets():
    log = []
    model = TreeModel(network(), log)
    primitive = RecordingLSQ(act_polarity=False)
    primitive.log = log
    only = model.layer_group[3]
    trainer, new_layers = primitive.quantize(model, "t", layers=[only, model.layer_group[5]])
    assert [entry[0] for entry in log] == ["transform", "replace", "mutate"]
    assert model.layer_group[3] is new_layers[0] and trainer == "t+"
    log.clear()
    assert primitive.quantize(model, "t", layers=[model.layer_group[5]]) == ("t", [])
    assert log == []


def test_a_layer_outside_the_tree_is_refused_before_anything_is_done():
    log = []
    model = TreeModel(network(), log)
    primitive = RecordingLSQ()
    primitive.log = log
    stray = Wrapped(nn.Conv2d(1, 1, 1))
    with pytest.raises(ValueError, match="not in the layer tree"):
        primitive.quantize(model, "t", layers=[model.layer_group[0], stray],
                           example_inputs=(torch.randn(1, 3, 8, 8),))
    assert log == [] and "act_polarity" not in model.layer_group[0].meta


def test_a_failing_transformation_leaves_both_trees_unchanged():
    log = []
    native = network()
    model = TreeModel(native, log)
    before = list(leaf_layers(model.layer_group))
    modules = [native[0], native[2][0], native[3]]

    class FailsOnThird(RecordingLSQ):
        def concrete_transform_layer(self, layer):
            if layer is before[-3]:
                raise RuntimeError("cannot quantise")
            return super().concrete_transform_layer(layer)

    primitive = FailsOnThird(act_polarity="bipolar")
    primitive.log = log
    with pytest.raises(RuntimeError, match="cannot quantise"):
        primitive.quantize(model, "t")
    assert [entry[0] for entry in log] == ["transform", "transform"]
    assert list(leaf_layers(model.layer_group)) == before
    assert [native[0], native[2][0], native[3]] == modules


def test_inferred_polarity_is_taken_per_layer_from_a_forward_pass_by_a_copy_of_the_primitive():
    log = []
    native = network()
    model = TreeModel(native, log)
    native.train()
    primitive = RecordingLSQ(wbits=3, abits=5, channel_quant=True)
    primitive.log = log
    x = torch.randn(2, 3, 8, 8)   # signed input: the first convolution sees negative values
    trainer, new_layers = primitive.quantize(model, None, example_inputs=(x,))
    conv_a, conv_g, conv_b = (entry[2] for entry in log if entry[0] == "transform")
    # first: raw input; second: after ReLU; third: after a convolution (signed again)
    assert [c.meta["act_polarity"] for c in (conv_a, conv_g, conv_b)] == [True, False, True]
    assert native.training   # the forward pass ran in evaluation mode and the mode came back
    copies = [entry[1] for entry in log if entry[0] == "transform"]
    assert len({id(c) for c in copies}) == 3 and primitive not in copies
    assert all((c.wbits, c.abits, c.channel_quant, c.act_polarity) == (3, 5, True, "inferred")
               for c in copies)
    # each layer is armed by the primitive that built it
    assert [entry[1] for entry in log if entry[0] == "mutate"] == copies
    assert primitive.act_polarity == "inferred"


def test_inference_writes_nothing_for_layers_the_forward_pass_does_not_reach():
    model = TreeModel(network(), [])
    unused = Wrapped(nn.Conv2d(3, 3, 1))
    layers = [model.layer_group[0], unused]
    infer_activation_polarity(model, layers, (torch.rand(1, 3, 8, 8),))
    assert model.layer_group[0].meta["act_polarity"] is False and "act_polarity" not in unused.meta
    # hooks are gone afterwards
    assert not model.layer_group[0].native_layer._forward_pre_hooks


def test_settings_and_registration_name():
    primitive = LSQ()
    assert (primitive.wbits, primitive.abits, primitive.polarity, primitive.act_polarity,
            primitive.channel_quant, primitive.quant_init) == (4, 8, "bipolar", "inferred", False, True)
    assert LSQ.method_name == "lsq"
    assert "wbits=4" in repr(primitive)
    with pytest.raises(NotImplementedError):
        primitive.concrete_transform_layer(None)
    with pytest.raises(NotImplementedError):
        primitive.mutate_trainer(None, None)


@pytest.mark.parametrize("settings", [dict(wbits=0), dict(abits=-1), dict(wbits=2.0),
                                      dict(abits=True), dict(wbits="4")])
def test_bit_widths_must_be_positive_integers(settings):
    with pytest.raises(ValueError, match="positive number of bits"):
        LSQ(**settings)
