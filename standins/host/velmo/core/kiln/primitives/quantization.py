"""Host quantisation primitives: the settings of a quantisation method and the driver that applies
it to a model's convolutions. A backend subclasses a primitive with the two operations that do the
work on its own layers and registers the subclass with its framework:

    primitive = framework.get_quantization_method("lsq")(wbits=4, abits=8)
    trainer, new_layers = primitive.quantize(model, trainer, example_inputs=(x,))

The driver works on the target convolutions of the model's layer tree, in tree order:
  1. for each target, `new_layer = concrete_transform_layer(layer)` builds the quantised layer
     (the model is not changed yet, so a failure here leaves it as it was);
  2. for each target, `model._replace_native_layer(layer, new_layer)` puts the new module into
     the module tree in place of the old one, then the new layer takes the old one's place in the
     layer tree;
  3. for each new layer, `trainer = mutate_trainer(trainer, new_layer)` prepares the coming
     training for it (the result is the trainer from then on).

A target is a layer whose module is exactly `torch.nn.Conv2d`, so layers that are quantised
already are left alone.
"""
import copy

import torch

from velmo.framework.model import leaf_layers

INFERRED = "inferred"


def _find_in_tree(group, layer):
    """(group, index) of `layer` in the layer tree under `group`, or None."""
    for index, member in enumerate(group):
        if member is layer:
            return group, index
        if not hasattr(member, "native_layer"):
            found = _find_in_tree(member, layer)
            if found is not None:
                return found
    return None


def position_in_tree(model, layer):
    """(group, index) of `layer` in the model's layer tree; ValueError when it is not there."""
    found = _find_in_tree(model.layer_group, layer)
    if found is None:
        raise ValueError(f"{layer!r} is not in the layer tree of {model!r}")
    return found


def replace_layer(model, old_layer, new_layer):
    """Swap `new_layer` in for `old_layer`: the module tree through the model's
    `_replace_native_layer`, then the layer tree."""
    group, index = position_in_tree(model, old_layer)
    model._replace_native_layer(old_layer, new_layer)
    group._layers[index] = new_layer


class QuantizationPrimitive:
    """A quantisation method: its settings, and the driver over a model's target layers. The
    backend supplies `concrete_transform_layer(layer)` (returns the quantised layer that takes
    `layer`'s place) and `mutate_trainer(trainer, new_layer)` (returns the trainer)."""

    method_name = None

    def is_target(self, layer):
        return type(getattr(layer, "native_layer", None)) is torch.nn.Conv2d

    def targets(self, model, layers=None):
        layers = leaf_layers(model.layer_group) if layers is None else layers
        return [layer for layer in layers if self.is_target(layer)]

    def concrete_transform_layer(self, layer):
        raise NotImplementedError

    def mutate_trainer(self, trainer, new_layers):
        raise NotImplementedError

    def _primitive_for(self, layer):
        """The primitive that transforms `layer` (this one; subclasses may give a copy)."""
        return self

    def _prepare(self, model, targets, example_inputs):
        """Work done on the targets before the first transformation."""

    def quantize(self, model, trainer=None, layers=None, example_inputs=None):
        """Quantise the target layers of `model` (by default all of its layer tree); returns
        `(trainer, new_layers)`: the trainer that the last `mutate_trainer` gave (the one given
        when there was no target) and the new layers in the targets' order."""
        targets = self.targets(model, layers)
        for layer in targets:
            position_in_tree(model, layer)
        self._prepare(model, targets, example_inputs)
        done = []
        for layer in targets:
            primitive = self._primitive_for(layer)
            done.append((primitive, primitive.concrete_transform_layer(layer)))
        for layer, (_, new_layer) in zip(targets, done):
            replace_layer(model, layer, new_layer)
        for primitive, new_layer in done:
            trainer = primitive.mutate_trainer(trainer, new_layer)
        return trainer, [new_layer for _, new_layer in done]


def _check_bits(name, value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive number of bits, got {value!r}")


class LSQ(QuantizationPrimitive):
    """Learned Step Size Quantization of convolutions.

    Settings:
      wbits, abits   weight and activation bit widths;
      polarity       weight range: "bipolar" signed and symmetric, anything else unsigned;
      act_polarity   activation range: "bipolar" signed, "inferred" taken from each layer's
                     `meta["act_polarity"]` (true: signed), anything else unsigned;
      channel_quant  one weight step size per output channel;
      quant_init     set the activation step sizes from the first batches of the coming training.

    With `act_polarity` "inferred" the driver writes `meta["act_polarity"]` of every target that
    `example_inputs` reach: true when the layer's input held a negative value in one forward pass
    of the model in evaluation mode. Each target is then transformed by its own copy of the
    primitive, so each layer's polarity is its own; the primitive itself stays "inferred".
    """

    method_name = "lsq"

    def __init__(self, wbits=4, abits=8, polarity="bipolar", act_polarity=INFERRED,
                 channel_quant=False, quant_init=True):
        _check_bits("wbits", wbits)
        _check_bits("abits", abits)
        self.wbits = wbits
        self.abits = abits
        self.polarity = polarity
        self.act_polarity = act_polarity
        self.channel_quant = channel_quant
        self.quant_init = quant_init

    def __repr__(self):
        return (f"{type(self).__name__}(wbits={self.wbits}, abits={self.abits}, "
                f"polarity={self.polarity!r}, act_polarity={self.act_polarity!r}, "
                f"channel_quant={self.channel_quant}, quant_init={self.quant_init})")

    def _primitive_for(self, layer):
        return copy.copy(self) if self.act_polarity == INFERRED else self

    def _prepare(self, model, targets, example_inputs):
        if self.act_polarity == INFERRED and example_inputs is not None:
            infer_activation_polarity(model, targets, example_inputs)


def infer_activation_polarity(model, layers, example_inputs):
    """Write `meta["act_polarity"]` of each of `layers` that one forward pass of `model` on
    `example_inputs` (a tuple of inputs) reaches: whether the layer's input held a negative
    value. The module runs in evaluation mode without gradients; its mode is restored after."""
    native = model.native_model
    seen = {}
    handles = []
    for layer in layers:
        def record(module, inputs, layer=layer):
            negative = bool((inputs[0].detach() < 0).any())
            seen[id(layer)] = seen.get(id(layer), False) or negative
        handles.append(layer.native_layer.register_forward_pre_hook(record))
    was_training = native.training
    try:
        native.eval()
        with torch.no_grad():
            native(*example_inputs)
    finally:
        for handle in handles:
            handle.remove()
        native.train(was_training)
    for layer in layers:
        if id(layer) in seen:
            layer.meta["act_polarity"] = seen[id(layer)]
