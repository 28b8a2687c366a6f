"""Pruning torchvision networks through the graph surgeon and the structured-pruning package.

A pruned model must compute what the unpruned model computes once the removed channels are
silenced: every layer that consumes a removed channel gets zero weights for it. Requests that
cross a concatenation or a chunk must remove exactly what they ask for. Prunes over a held graph
must give what fresh graphs give, and a failure in the middle of an execution (an exception or an
interrupt, which then reaches the caller) must leave the model bit-identical and the held graph
usable.
"""
import collections
import copy
import logging

import pytest
import torch
import torchvision
from torch import nn

import velmo.framework.chanprune as chanprune
from thirdparty.torch_surgery import dependency as tp
from thirdparty.torch_surgery import structured
from velmo.framework.layerwrap import TorchBatchNorm2D, TorchConv2D, TorchConvTranspose2D, TorchLinear
from velmo.framework.model import Model

from prune_support import SilencedTwin, assert_same, randomise_batch_norms, snapshot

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


def test_channels_of_the_model_output_are_refused_before_anything_changes():
    model = fresh("resnet18")
    before = snapshot(model)
    with pytest.raises(structured.PruningError, match="the model's output"):
        surgeon_of(model).prune_channels(wrapped(model, "fc"), [0, 999])
    assert_same(model, before)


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


# The input of features.denseblock1.denselayer3 (128 channels) concatenates conv0 through norm0
# (channels 0-63), denselayer1.conv2 (64-95) and denselayer2.conv2 (96-127); transition1.norm
# (256) adds denselayer3-6.conv2. Every producer and consumer loses only its share of a request,
# so a request larger than a producer is taken as it is.
CONCATENATED = [
    ("three producers", "features.denseblock1.denselayer3.norm1", list(range(0, 120, 3))),
    ("two producers, descending", "features.denseblock1.denselayer3.norm1", list(range(89, 49, -1))),
    ("all but one channel of a producer", "features.denseblock1.denselayer3.norm1",
     [0, 5, *range(64, 95), 100, 127]),
    ("first and last producers of a block", "features.transition1.norm", [*range(10), *range(96, 126), 255]),
]


@pytest.mark.parametrize("case, name, idxs", CONCATENATED, ids=[c[0] for c in CONCATENATED])
def test_requests_across_a_concatenation_remove_exactly_the_requested_channels(case, name, idxs):
    model = fresh("densenet121")
    layer = wrapped(model, name)
    channels = layer.native_layer.num_features
    reference = silenced(model, layer.native_layer, idxs)
    assert surgeon_of(model).prune_channels(layer, idxs) == 0
    assert model.get_submodule(name) is layer.native_layer
    assert layer.native_layer.num_features == channels - len(idxs)
    outputs_match(model, reference)


class Chunked(nn.Module):
    """A convolution whose output is chunked into two halves of 4 channels, each read by its own
    1x1 convolution; the two results are concatenated or added."""

    def __init__(self, join):
        super().__init__()
        self.join = join
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.left = nn.Conv2d(4, 5, 1)
        self.right = nn.Conv2d(4, 5, 1)

    def forward(self, x):
        a, b = torch.relu(self.stem(x)).chunk(2, dim=1)
        a, b = self.left(a), self.right(b)
        return torch.cat([a, b], 1) if self.join == "cat" else a + b


@pytest.mark.parametrize("join", ["cat", "add"])
@pytest.mark.parametrize("idxs", [[0, 1, 4, 5], [6, 5, 4, 2, 1, 0]])
def test_balanced_request_over_a_chunk_is_taken_as_it_is(join, idxs):
    torch.manual_seed(0)
    model = Chunked(join).eval()
    reference = silenced(model, model.stem, idxs)
    layer = TorchConv2D(model.stem)
    assert surgeon_of(model).prune_channels(layer, idxs) == 0
    half = 4 - len(idxs) // 2
    assert (model.stem.out_channels, model.left.in_channels, model.right.in_channels) == (2 * half, half, half)
    outputs_match(model, reference)


FAILURES = [
    ("resnet18", "layer2.0.conv2", [0, 1, 2], "prune_related_conv", 2),
    ("resnet50", "layer2.1.conv3", [4, 5], "prune_batchnorm", 3),
    ("mobilenet_v2", "features.4.conv.0.0", [0, 9], "prune_batchnorm", 2),
    ("densenet121", "features.denseblock1.denselayer2.conv2", [0, 31], "prune_related_conv", 3),
]


def fail_on_call(monkeypatch, handler, failing_call, error):
    """Makes the package's `handler` raise `error` on its `failing_call`-th call; returns the list
    of the modules it was called with and the real handler."""
    real = getattr(structured, handler)
    calls = []

    def failing(module, removed):
        calls.append(module)
        if len(calls) == failing_call:
            raise error
        return real(module, removed)

    monkeypatch.setattr(structured, handler, failing)
    return calls, real


class FailingPrune:
    """A model with gradients, a held graph and a wrapped layer, observed around a prune whose
    execution fails."""

    def __init__(self, arch, name):
        self.arch, self.name = arch, name
        self.model = fresh(arch)
        with torch.no_grad():
            self.expected = self.model(X)
        self.model(X).sum().backward()          # gradients are kept too
        self.layer = wrapped(self.model, name)
        self.target = self.layer.native_layer
        self.surgeon = surgeon_of(self.model)
        self.surgeon.cache()
        self.graph = self.surgeon.make_dg()
        self.before = snapshot(self.model)

    def assert_unchanged(self):
        assert self.layer.native_layer is self.target and self.model.get_submodule(self.name) is self.target
        assert self.surgeon.make_dg() is self.graph
        assert_same(self.model, self.before)
        with torch.no_grad():
            assert torch.equal(self.model(X), self.expected)

    def assert_held_graph_still_serves(self, idxs):
        """The same request now gives what a fresh model and graph give."""
        assert self.surgeon.prune_channels(self.layer, idxs) == 0
        other = fresh(self.arch)
        assert surgeon_of(other).prune_channels(wrapped(other, self.name), idxs) == 0
        with torch.no_grad():
            assert torch.equal(self.model(X), other(X))


@pytest.mark.parametrize("arch, name, idxs, handler, failing_call", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_in_the_middle_of_execution_leaves_the_model_unchanged(
        monkeypatch, caplog, arch, name, idxs, handler, failing_call):
    run = FailingPrune(arch, name)
    calls, real = fail_on_call(monkeypatch, handler, failing_call, RuntimeError("injected failure"))
    assert run.surgeon.prune_channels(run.layer, idxs) == 1
    assert len(calls) == failing_call        # earlier items had changed their modules
    assert "exception raised in pruning package:\n'injected failure'" in caplog.text
    run.assert_unchanged()
    monkeypatch.setattr(structured, handler, real)
    run.assert_held_graph_still_serves(idxs)


INTERRUPTS = [
    (KeyboardInterrupt, "resnet50", "layer2.1.conv3", [4, 5], "prune_batchnorm", 2),
    (SystemExit, "densenet121", "features.denseblock1.denselayer2.conv2", [0, 31], "prune_related_conv", 3),
    (KeyboardInterrupt, "mobilenet_v2", "features.4.conv.0.0", [0, 9], "prune_conv", 2),
]


@pytest.mark.parametrize("interrupt, arch, name, idxs, handler, failing_call", INTERRUPTS,
                         ids=[f"{i.__name__}-{a}" for i, a, *_ in INTERRUPTS])
def test_interrupt_in_the_middle_of_execution_leaves_the_model_unchanged_and_propagates(
        monkeypatch, caplog, interrupt, arch, name, idxs, handler, failing_call):
    run = FailingPrune(arch, name)
    error = interrupt()
    calls, real = fail_on_call(monkeypatch, handler, failing_call, error)
    with pytest.raises(interrupt) as raised:
        run.surgeon.prune_channels(run.layer, idxs)
    assert raised.value is error
    assert raised.traceback[-1].name == "failing"      # its traceback reaches where it was raised
    assert len(calls) == failing_call
    assert "Aborting" not in caplog.text
    run.assert_unchanged()
    monkeypatch.setattr(structured, handler, real)
    run.assert_held_graph_still_serves(idxs)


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


def zoo_model(name):
    """A torchvision classification or segmentation network (random weights, float64, evaluation
    mode) whose batch norms have random statistics and affine parameters."""
    torch.manual_seed(0)
    seg = torchvision.models.segmentation
    if hasattr(seg, name):
        model = getattr(seg, name)(weights=None, weights_backbone=None)
    else:
        kwargs = {"aux_logits": False, "init_weights": False} if name == "googlenet" else {}
        model = getattr(torchvision.models, name)(weights=None, **kwargs)
    return randomise_batch_norms(model)


def outputs_in(out):
    return list(out.values()) if isinstance(out, dict) else [out]


ZOO = [  # network, whether some targets are pruned, whether some are refused
    ("resnext50_32x4d", True, True), ("regnet_x_400mf", True, True), ("shufflenet_v2_x1_0", True, True),
    ("fcn_resnet50", True, True), ("convnext_tiny", False, True), ("squeezenet1_0", True, True),
    ("lraspp_mobilenet_v3_large", True, True), ("resnet18", True, False), ("mobilenet_v3_small", True, False),
    ("densenet121", True, False), ("googlenet", True, False), ("efficientnet_b0", True, False),
]


@pytest.mark.parametrize("arch, prunes, refuses", ZOO, ids=[z[0] for z in ZOO])
def test_host_sweep_over_the_zoo_prunes_exactly_or_refuses(monkeypatch, caplog, arch, prunes, refuses):
    """The host driver goes past refused targets; the swept model runs, keeps the shapes of its
    outputs and computes what the unpruned model computes with every removed channel silenced."""
    from velmo.core.kiln.primitives.pruning import L1ChannelPruning
    from velmo.framework.modelwrap import TorchModel
    from thirdparty.torch_surgery import plan as plan_module

    native = zoo_model(arch)
    x = torch.randn(1, 3, 64, 64, dtype=torch.float64, generator=torch.Generator().manual_seed(1))
    with torch.no_grad():
        before = outputs_in(native(x))
    twin = SilencedTwin(native)
    real_exec = plan_module.PruningPlan.exec

    def exec_and_record(plan, dry_run=False):
        real_exec(plan, dry_run)
        if not dry_run:
            twin.record(plan)

    monkeypatch.setattr(plan_module.PruningPlan, "exec", exec_and_record)
    model = TorchModel(native)
    model._parse_native()
    channels = {id(m): m.out_channels for m in native.modules() if isinstance(m, nn.Conv2d)}
    with caplog.at_level(logging.WARNING, logger="velmo.core.kiln.primitives.pruning"):
        records = L1ChannelPruning(0.3).prune(model, x)
    refused = [r for r in records if r.refused]
    assert records and any(r.status == 0 for r in records) == prunes and bool(refused) == refuses
    logged = [r for r in caplog.records if r.name == "velmo.core.kiln.primitives.pruning"]
    assert len(logged) == len(refused)          # each refusal logged once, with its reason
    for r, logged in zip(refused, logged):
        assert r.reason in logged.getMessage()
    for r in records:
        if r.status == 0:
            assert r.layer.native_layer.out_channels == channels[id(r.layer.native_layer)] - len(r.idxs)
    with torch.no_grad():
        after, reference = outputs_in(native(x)), outputs_in(twin.twin(x))
    assert [a.shape for a in after] == [b.shape for b in before]
    for a, ref in zip(after, reference):
        torch.testing.assert_close(a, ref, rtol=1e-9, atol=1e-9 * ref.abs().max().item())


def lsq_block(kind):
    """conv1 -> bn1 -> relu -> conv2 -> bn2 -> head, with conv2 quantised or scripted."""
    from velmo.framework.lsqlayers import LSQConv2D

    model = nn.Sequential(collections.OrderedDict(
        conv1=nn.Conv2d(3, 8, 3, padding=1), bn1=nn.BatchNorm2d(8), relu=nn.ReLU(),
        conv2=nn.Conv2d(8, 8, 3, padding=1), bn2=nn.BatchNorm2d(8), head=nn.Conv2d(8, 4, 1))).eval()
    model.conv2 = LSQConv2D(model.conv2, 4, 8) if kind == "lsq" else torch.jit.script(model.conv2)
    return model


@pytest.mark.parametrize("kind, target, unseen", [
    # the quantised convolution's activation quantiser is the first module met that runs in C++
    ("lsq", "conv1", r"conv2\.quan_a_fn \(LsqQuan\)"), ("lsq", "bn2", r"conv2 \(LSQConv2D\)"),
    ("script", "conv1", r"conv2 \(RecursiveScriptModule\)"), ("script", "bn2", r"conv2 \(RecursiveScriptModule\)"),
])
def test_neighbours_of_a_module_the_graph_cannot_see_into_are_refused(kind, target, unseen):
    model = lsq_block(kind)
    x = torch.randn(2, 3, 16, 16)
    with torch.no_grad():
        expected = model(x)
    layer = wrapped(model, target)
    before = snapshot(model)
    with pytest.raises(structured.PruningError, match=unseen):
        chanprune.TorchGraphSurgeon(Model(model), x).prune_channels(layer, [0, 3])
    assert_same(model, before)
    with torch.no_grad():
        assert torch.equal(model(x), expected)


class KeywordAndTied(nn.Module):
    """a feeds b by keyword; c and d hold one weight."""

    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 8, 1)
        self.c, self.d = nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 1)
        self.d.weight = self.c.weight
        self.head = nn.Conv2d(16, 4, 1)

    def forward(self, x):
        h = torch.relu(self.b(input=self.a(x)))
        return self.head(torch.cat([self.c(h), self.d(h)], 1))


def test_host_sweep_follows_keyword_inputs_and_refuses_tied_weights(caplog):
    from velmo.core.kiln.primitives.pruning import L1ChannelPruning
    from velmo.framework.modelwrap import TorchModel

    torch.manual_seed(0)
    native = KeywordAndTied().double().eval()
    x = torch.randn(2, 3, 8, 8, dtype=torch.float64)
    reference = copy.deepcopy(native)
    model = TorchModel(native)
    model._parse_native()
    with caplog.at_level(logging.WARNING, logger="velmo.core.kiln.primitives.pruning"):
        records = L1ChannelPruning(0.25).prune(model, x)
    names = {id(m): n for n, m in native.named_modules()}
    outcome = {names[id(r.layer.native_layer)]: r for r in records}
    assert outcome["a"].status == 0 and native.b.in_channels == 6
    assert all(outcome[name].refused for name in ("b", "c", "d"))
    assert "c.weight" in outcome["c"].reason and "d.weight" in outcome["c"].reason
    assert native.c.weight is native.d.weight and native.c.weight.shape == (8, 8, 1, 1)
    with torch.no_grad():
        reference.a.weight[outcome["a"].idxs] = 0
        reference.a.bias[outcome["a"].idxs] = 0
        torch.testing.assert_close(native(x), reference(x), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("idxs", [[True, False], [torch.tensor(1.0)], [0.0, 2.0]], ids=repr)
def test_indices_that_are_not_integers_get_status_1_and_change_nothing(caplog, idxs):
    model = fresh("resnet18")
    before = snapshot(model)
    with caplog.at_level(logging.WARNING, logger="velmo.framework.chanprune"):
        assert surgeon_of(model).prune_channels(wrapped(model, "layer1.0.conv1"), idxs) == 1
    assert "channel indices must be integers" in caplog.text
    assert_same(model, before)
