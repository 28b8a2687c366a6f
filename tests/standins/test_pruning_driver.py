"""The host pruning driver: which layers it targets, which channels it asks for, and how it drives
a surgeon (one held graph, released also when a prune raises)."""
import pytest
import torch
from torch import nn

from velmo.core.kiln.primitives.pruning import L1ChannelPruning, filter_l1_norms, smallest_filters
from velmo.framework.model import LayerGroup, Model


class Layer:
    def __init__(self, module):
        self.native_layer = module

    def __repr__(self):
        return f"<{type(self.native_layer).__name__}>"


class Surgeon:
    """Records the calls; prune_channels removes the channels from the conv itself and from the
    modules `coupled` maps it to, as a dependency graph does for a residual group."""

    def __init__(self, calls, coupled=None, fail=None):
        self.calls, self.coupled, self.fail = calls, coupled or {}, fail

    def cache(self):
        self.calls.append("cache")

    def release_cache(self):
        self.calls.append("release_cache")

    def prune_channels(self, layer, idxs):
        self.calls.append((layer, list(idxs)))
        if self.fail:
            raise self.fail
        for module in (layer.native_layer, *self.coupled.get(layer.native_layer, ())):
            module.out_channels -= len(idxs)
        return 0


class Session:
    def __init__(self, surgeon):
        self.surgeon = surgeon
        self.made = []

    def make_graph_surgeon(self, model, model_args):
        self.made.append((model, model_args))
        return self.surgeon


def with_filter_norms(module, norms):
    with torch.no_grad():
        w = module.weight
        if isinstance(module, nn.ConvTranspose2d):
            w.zero_()
            for c, v in enumerate(norms):
                w[0, c, 0, 0] = v
        else:
            w.zero_()
            for c, v in enumerate(norms):
                w[c].view(-1)[0] = -v  # the sign does not count
    return module


def model_of(*modules):
    model = Model(nn.Sequential(*modules))
    group = LayerGroup()
    for m in modules:
        group.append(Layer(m))
    model.layer_group.append(group)
    return model


@pytest.mark.parametrize("module", [nn.Conv2d(2, 5, 3), nn.ConvTranspose2d(2, 5, 3)])
def test_filter_norms_follow_the_output_channels(module):
    with_filter_norms(module, [3.0, 1.0, 4.0, 1.0, 5.0])
    assert filter_l1_norms(module).tolist() == [3.0, 1.0, 4.0, 1.0, 5.0]
    assert smallest_filters(module, 3) == [0, 1, 3]  # ties go to the lower index


def test_prune_targets_plain_convolutions_with_one_group():
    conv = with_filter_norms(nn.Conv2d(3, 10, 1), [9, 8, 7, 6, 5, 4, 3, 2, 1, 0])
    depthwise = nn.Conv2d(10, 10, 3, groups=10)
    grouped = nn.Conv2d(10, 10, 1, groups=2)

    class QuantConv(nn.Conv2d):
        pass

    others = [depthwise, grouped, QuantConv(10, 10, 1), nn.BatchNorm2d(10), nn.Linear(10, 10), nn.Conv1d(3, 4, 1)]
    calls = []
    model = model_of(conv, *others)
    session = Session(Surgeon(calls))
    records = L1ChannelPruning(0.3).prune(model, "inputs", session=session)
    assert session.made == [(model, "inputs")]
    assert calls == ["cache", (model.layer_group[0][0], [7, 8, 9]), "release_cache"]
    assert [(r.channels, r.idxs, r.status) for r in records] == [(10, [7, 8, 9], 0)]


def test_layers_pruned_as_dependents_are_not_pruned_again():
    a, b, c = nn.Conv2d(3, 10, 1), nn.Conv2d(10, 10, 1), nn.Conv2d(10, 10, 1)
    calls = []
    model = model_of(a, b, c)
    L1ChannelPruning(0.5).prune(model, None, session=Session(Surgeon(calls, coupled={b: [c]})))
    pruned = [call[0].native_layer for call in calls if isinstance(call, tuple)]
    assert pruned == [a, b]  # c lost its channels with b
    assert (a.out_channels, b.out_channels, c.out_channels) == (5, 5, 5)


@pytest.mark.parametrize("ratio, channels, asked", [(0.3, 10, 3), (0.3, 3, 0), (0.5, 1, 0), (0.99, 2, 1)])
def test_amount_rounds_down_and_keeps_a_channel(ratio, channels, asked):
    calls = []
    L1ChannelPruning(ratio).prune(model_of(nn.Conv2d(1, channels, 1)), None, session=Session(Surgeon(calls)))
    asked_for = [len(call[1]) for call in calls if isinstance(call, tuple)]
    assert asked_for == ([asked] if asked else [])


def test_the_graph_is_released_when_a_prune_raises():
    calls = []
    model = model_of(nn.Conv2d(1, 10, 1))
    with pytest.raises(KeyError):
        L1ChannelPruning(0.3).prune(model, None, session=Session(Surgeon(calls, fail=KeyError("x"))))
    assert calls[0] == "cache" and calls[-1] == "release_cache"


def test_the_session_comes_from_the_model_class_by_default():
    calls = []
    surgeon = Surgeon(calls)

    class HostModel(Model):
        class _graph_surgeon_session_cls(Session):
            def __init__(self):
                super().__init__(surgeon)

    model = HostModel(nn.Sequential(nn.Conv2d(1, 4, 1)))
    model.layer_group.append(Layer(model.native_model[0]))
    L1ChannelPruning(0.5).prune(model, None)
    assert calls[0] == "cache" and len(calls[1][1]) == 2


@pytest.mark.parametrize("ratio", [-0.1, 1.0, 2])
def test_ratio_outside_the_unit_interval_is_refused(ratio):
    with pytest.raises(ValueError):
        L1ChannelPruning(ratio)
