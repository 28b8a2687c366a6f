"""Pruning torchvision networks through the graph surgeon and the structured-pruning package.

A pruned model must compute what the unpruned model computes once the removed channels are
silenced: every layer that consumes a removed channel gets zero weights for it. Prunes over a
held graph must give what fresh graphs give, and a failure in the middle of an execution must
leave the model bit-identical and the held graph usable.
"""
import copy

import pytest
import torch
import torchvision
from torch import nn

import velmo.framework.chanprune as chanprune
from thirdparty.torch_surgery import dependency as tp
from thirdparty.torch_surgery import structured
from velmo.framework.layerwrap import TorchBatchNorm2D, TorchConv2D, TorchConvTranspose2D, TorchLinear
from velmo.framework.model import Model

from prune_support import assert_same, snapshot

X = torch.randn(2, 3, 64, 64, generator=torch.Generator().manual_seed(0))
WRAPPERS = {nn.Conv2d: TorchConv2D, nn.ConvTranspose2d: TorchConvTranspose2D, nn.Linear: TorchLinear,
            nn.BatchNorm2d: TorchBatchNorm2D}
_PRISTINE = {}


def fresh(name):
    """A new copy of a torchvision model (random weights, evaluation mode) whose batch norms are
    calibrated on random images and given random affine parameters, so that every channel
    carries signal and removing a wrong one shows in the output."""
    if name not in _PRISTINE:
        torch.manual_seed(0)
        model = getattr(torchvision.models, name)(weights=None)
        norms = [m for m in model.modules() if isinstance(m, nn.BatchNorm2d)]
        with torch.no_grad():
            for m in norms:
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
                m.momentum = 1.0
            model.train()(torch.randn(8, *X.shape[1:]))
            for m in norms:
                m.momentum = 0.1
        _PRISTINE[name] = model.eval()
    return copy.deepcopy(_PRISTINE[name])


def wrapped(model, name):
    module = model.get_submodule(name)
    return WRAPPERS[type(module)](module)


def surgeon_of(model, **kwargs):
    return chanprune.TorchGraphSurgeon(Model(model), X, **kwargs)


def silenced(model, target, idxs):
    """A copy of `model` in which every consumer of the channels that pruning `target` removes has
    zero weights for them (found from the package's plan for the request)."""
    reference = copy.deepcopy(model)
    dg = tp.DependencyGraph()
    dg.build_dependency(model, example_inputs=X)
    fn = chanprune.prune_function_definition[type(target)]
    names = {id(m): n for n, m in model.named_modules()}
    with torch.no_grad():
        for dep, removed in dg.get_pruning_plan(target, fn, idxs=idxs).plan:
            module = dep.broken_node.module
            if not isinstance(module, nn.Module):
                continue
            copy_of = reference.get_submodule(names[id(module)])
            text = str(dep)
            if text.startswith("prune_related_linear") or (text.startswith("prune_related_conv") and module.groups == 1):
                weight = copy_of.weight
                dim = 0 if isinstance(copy_of, nn.ConvTranspose2d) else 1
                weight.index_fill_(dim, torch.tensor(removed), 0.0)
    return reference


def outputs_match(pruned, reference, keep=None):
    with torch.no_grad():
        got, want = pruned(X), reference(X)
    if keep is not None:
        want = want[:, keep]
    assert got.shape == want.shape
    torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4 * want.abs().max().item())


PRUNES = [
    ("resnet18", "conv1", [0, 5, 9]),                        # stem and the first residual group
    ("resnet18", "layer1.0.conv1", [1, 2, 60]),               # a chain into the next convolution
    ("resnet18", "layer2.0.downsample.0", [3, 4, 100]),       # a residual group with shortcut
    ("resnet18", "layer3.1.bn1", [0, 7]),                     # a batch norm as the target
    ("resnet50", "layer1.0.conv2", [0, 1, 2, 3]),
    ("resnet50", "layer3.2.conv3", [5, 500, 1000]),           # bottleneck output: the whole group
    ("mobilenet_v2", "features.0.0", [0, 31]),                # stem, then a depthwise convolution
    ("mobilenet_v2", "features.2.conv.0.0", [4, 8, 15]),      # expansion: the depthwise one follows
    ("mobilenet_v2", "features.3.conv.2", [0, 23]),           # projection in a residual group
    ("densenet121", "features.conv0", [0, 1, 63]),            # stem into the first concatenations
    ("densenet121", "features.denseblock1.denselayer1.conv2", [0, 3, 31]),
    ("densenet121", "features.denseblock2.denselayer5.conv1", [10, 11, 127]),
    ("densenet121", "features.transition2.conv", [7, 255]),
]


@pytest.mark.parametrize("arch, name, idxs", PRUNES, ids=[f"{a}-{n}" for a, n, _ in PRUNES])
def test_pruned_output_equals_the_silenced_model(arch, name, idxs):
    model = fresh(arch)
    layer = wrapped(model, name)
    reference = silenced(model, layer.native_layer, idxs)
    assert surgeon_of(model).prune_channels(layer, idxs) == 0
    assert model.get_submodule(name) is layer.native_layer
    outputs_match(model, reference)


def test_pruning_the_classifier_removes_its_outputs():
    model = fresh("resnet18")
    reference = copy.deepcopy(model)
    assert surgeon_of(model).prune_channels(wrapped(model, "fc"), [0, 999]) == 0
    assert model.fc.out_features == 998
    outputs_match(model, reference, keep=torch.arange(1, 999))


@pytest.mark.parametrize("arch, name", [("resnet18", "layer4.1.conv2"),
                                        ("densenet121", "features.denseblock4.denselayer16.conv2"),
                                        ("mobilenet_v2", "features.18.0")])
def test_plans_through_the_flatten_are_refused_by_default(arch, name):
    model = fresh(arch)
    before = snapshot(model)
    assert surgeon_of(model).prune_channels(wrapped(model, name), [0, 1]) == 1
    assert_same(model, before)


def test_without_drop_view_op_the_flatten_carries_the_pruning_into_the_classifier():
    model = fresh("resnet18")
    layer = wrapped(model, "layer4.1.conv2")
    reference = silenced(model, layer.native_layer, [0, 1, 511])
    assert surgeon_of(model, drop_view_op=False).prune_channels(layer, [0, 1, 511]) == 0
    assert model.fc.in_features == 509
    outputs_match(model, reference)


def test_request_for_every_channel_is_cut_to_leave_one():
    model = fresh("resnet18")
    layer = wrapped(model, "layer1.0.conv1")
    reference = silenced(model, layer.native_layer, list(range(63)))
    assert surgeon_of(model).prune_channels(layer, list(range(64))[::-1]) == 0
    assert model.layer1[0].conv1.out_channels == 1
    outputs_match(model, reference)


DENSE_BLOCK = [
    ("features.denseblock1.denselayer1.conv2", [0, 3]),
    ("features.denseblock1.denselayer3.conv2", [1, 2, 5]),
    ("features.denseblock1.denselayer2.conv1", [0, 10, 20]),
    ("features.denseblock1.denselayer1.conv2", [0]),          # the same layer again, offsets moved
    ("features.conv0", [2, 40]),                              # the block's first input shrinks
    ("features.denseblock1.denselayer6.conv2", [31]),
]


def test_held_graph_gives_what_fresh_graphs_give_in_a_dense_block():
    held_model, fresh_model = fresh("densenet121"), fresh("densenet121")
    held = surgeon_of(held_model)
    held.cache()
    graph = held.make_dg()
    unheld = surgeon_of(fresh_model)
    for name, idxs in DENSE_BLOCK:
        assert held.prune_channels(wrapped(held_model, name), idxs) == 0
        assert unheld.prune_channels(wrapped(fresh_model, name), idxs) == 0
    assert held.make_dg() is graph
    got, want = held_model.state_dict(), fresh_model.state_dict()
    assert list(got) == list(want)
    for key in want:
        assert torch.equal(got[key], want[key]), key
    with torch.no_grad():
        assert torch.equal(held_model(X), fresh_model(X))


FAILURES = [
    ("resnet18", "layer2.0.conv2", [0, 1, 2], "prune_related_conv", 2),
    ("resnet50", "layer2.1.conv3", [4, 5], "prune_batchnorm", 3),
    ("mobilenet_v2", "features.4.conv.0.0", [0, 9], "prune_batchnorm", 2),
    ("densenet121", "features.denseblock1.denselayer2.conv2", [0, 31], "prune_related_conv", 3),
]


@pytest.mark.parametrize("arch, name, idxs, handler, failing_call", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_in_the_middle_of_execution_leaves_the_model_unchanged(
        monkeypatch, caplog, arch, name, idxs, handler, failing_call):
    model = fresh(arch)
    with torch.no_grad():
        expected = model(X)
    model(X).sum().backward()          # gradients are kept too
    layer = wrapped(model, name)
    target = layer.native_layer
    surgeon = surgeon_of(model)
    surgeon.cache()
    graph = surgeon.make_dg()
    before = snapshot(model)

    real = getattr(structured, handler)
    calls = []

    def failing(module, removed):
        calls.append(module)
        if len(calls) == failing_call:
            raise RuntimeError("injected failure")
        return real(module, removed)

    monkeypatch.setattr(structured, handler, failing)
    assert surgeon.prune_channels(layer, idxs) == 1
    assert len(calls) == failing_call        # earlier items had changed their modules
    assert "exception raised in pruning package:\n'injected failure'" in caplog.text
    assert layer.native_layer is target and model.get_submodule(name) is target
    assert surgeon.make_dg() is graph
    assert_same(model, before)
    with torch.no_grad():
        assert torch.equal(model(X), expected)

    # the held graph still serves: the same request now gives what a fresh model and graph give
    monkeypatch.setattr(structured, handler, real)
    assert surgeon.prune_channels(layer, idxs) == 0
    other = fresh(arch)
    assert surgeon_of(other).prune_channels(wrapped(other, name), idxs) == 0
    with torch.no_grad():
        assert torch.equal(model(X), other(X))


def test_plans_through_grouped_convolutions_raise_before_anything_changes():
    model = fresh("resnext50_32x4d")
    before = snapshot(model)
    with pytest.raises(structured.PruningError, match="32 groups"):
        surgeon_of(model).prune_channels(wrapped(model, "layer1.0.conv1"), [0, 1])
    assert_same(model, before)


@pytest.mark.parametrize("arch", ["resnet18", "mobilenet_v2"])
def test_host_sweep_over_a_model_wrapper(arch):
    from velmo.core.kiln.primitives.pruning import L1ChannelPruning
    from velmo.framework.modelwrap import TorchModel

    native = fresh(arch)
    before = {n: m.out_channels for n, m in native.named_modules() if type(m) is nn.Conv2d}
    model = TorchModel(native)
    model._parse_native()
    records = L1ChannelPruning(0.3).prune(model, X)
    names = {id(m): n for n, m in native.named_modules()}
    assert records and all(names.get(id(r.layer.native_layer)) for r in records)  # wrappers hold the tree's modules
    for r in records:
        n = names[id(r.layer.native_layer)]
        assert r.layer.native_layer.out_channels == (before[n] - len(r.idxs) if r.status == 0 else before[n])
    # only the plans that reach the classifier through the flatten are refused
    assert sum(r.status == 0 for r in records) >= len(records) - 4
    with torch.no_grad():
        assert native(X).shape == (2, 1000)
