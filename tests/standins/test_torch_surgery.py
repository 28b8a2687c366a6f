"""The structured-pruning package: plans over real networks are checked by comparing the pruned
model with the unpruned one whose removed channels are silenced (weights and batch-norm scales of
those channels set to zero), which must give the same output up to float rounding."""
import copy

import numpy
import pytest
import torch
from torch import nn
import torchvision

import thirdparty.torch_surgery as ts
from thirdparty.torch_surgery import dependency as tp, structured as st

from prune_support import randomise_batch_norms

ATTRS = st.CHANNEL_ATTRIBUTES


@pytest.fixture(autouse=True, scope="module")
def few_threads():
    """Small tensors: more intra-op threads only contend with the rest of the suite."""
    threads = torch.get_num_threads()
    torch.set_num_threads(min(2, threads))
    yield
    torch.set_num_threads(threads)


randomise = randomise_batch_norms


def silenced(model, plan):
    """A copy of `model` in which every channel that `plan` removes is zeroed where it is
    produced and where it is consumed."""
    names = {id(m): n for n, m in model.named_modules()}
    twin = copy.deepcopy(model)
    mods = dict(twin.named_modules())
    with torch.no_grad():
        for dep, idxs in plan.plan:
            orig = dep.broken_node.module
            if not isinstance(orig, nn.Module):
                continue
            m, idxs = mods[names[id(orig)]], list(idxs)
            transposed = isinstance(m, nn.modules.conv._ConvTransposeNd)
            if dep.handler == "prune_conv":
                if m.groups > 1 and transposed:
                    per = m.out_channels // m.groups
                    m.weight[sorted({i // per for i in idxs})] = 0
                elif transposed:
                    m.weight[:, idxs] = 0
                else:
                    m.weight[idxs] = 0
            elif dep.handler == "prune_related_conv":
                if transposed:
                    m.weight[idxs] = 0
                else:
                    m.weight[:, idxs] = 0
            elif dep.handler == "prune_linear":
                m.weight[idxs] = 0
            elif dep.handler == "prune_related_linear":
                m.weight[:, idxs] = 0
            elif dep.handler == "prune_batchnorm":
                m.weight[idxs] = 0
            else:
                raise AssertionError(dep.handler)
            if dep.handler in ("prune_conv", "prune_linear", "prune_batchnorm") and m.bias is not None:
                m.bias[idxs] = 0
    return twin


def state(model):
    """Every tensor (object and value) and channel attribute of the model."""
    tensors = {k: (v, v.clone()) for k, v in model.state_dict(keep_vars=True).items()}
    attrs = {n: tuple(getattr(m, a, None) for a in ATTRS) for n, m in model.named_modules()}
    return tensors, attrs


def assert_unchanged(model, before):
    tensors, attrs = before
    now = model.state_dict(keep_vars=True)
    assert now.keys() == tensors.keys()
    for k, (obj, val) in tensors.items():
        assert now[k] is obj and torch.equal(now[k], val), k
    assert {n: tuple(getattr(m, a, None) for a in ATTRS) for n, m in model.named_modules()} == attrs


def pick(count, fraction, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randperm(count, generator=g)[:max(1, int(count * fraction))].tolist()


def prune_and_compare(model, dg, module, fn, idxs, x):
    plan = dg.get_pruning_plan(module, fn, idxs=idxs)
    twin = silenced(model, plan)
    plan.exec()
    with torch.no_grad():
        expected, got = twin(x), model(x)
    torch.testing.assert_close(got, expected, rtol=1e-9, atol=1e-9)
    return plan


NETWORKS = {
    # name: targets pruned one after another with one held graph (name, prune function)
    "resnet18": [("conv1", "prune_conv"), ("layer1.0.conv1", "prune_conv"),
                 ("layer2.0.downsample.0", "prune_conv"), ("layer3.1.bn2", "prune_batchnorm"),
                 ("layer4.1.conv2", "prune_conv"), ("layer4.0.conv2", "prune_related_conv")],
    "resnet50": [("layer1.0.conv3", "prune_conv"), ("layer3.2.conv2", "prune_conv"),
                 ("layer2.0.downsample.0", "prune_conv"), ("layer4.2.conv3", "prune_conv")],
    "mobilenet_v2": [("features.0.0", "prune_conv"), ("features.2.conv.0.0", "prune_conv"),
                     ("features.3.conv.2", "prune_conv"), ("features.4.conv.1.0", "prune_conv"),
                     ("features.18.0", "prune_conv")],
    "densenet121": [("features.conv0", "prune_conv"), ("features.denseblock1.denselayer2.conv2", "prune_conv"),
                    ("features.denseblock2.denselayer5.conv1", "prune_conv"),
                    ("features.transition2.conv", "prune_conv"),
                    ("features.denseblock4.denselayer16.conv2", "prune_conv"),
                    ("features.denseblock1.denselayer4.conv2", "prune_conv")],
}


@pytest.mark.parametrize("arch", list(NETWORKS))
def test_pruned_network_equals_silenced_network(arch):
    model = randomise(getattr(torchvision.models, arch)(weights=None))
    x = torch.randn(1, 3, 32, 32, dtype=torch.float64)
    dg = tp.DependencyGraph()
    dg.build_dependency(model, example_inputs=x)
    mods = dict(model.named_modules())
    for k, (name, fn) in enumerate(NETWORKS[arch]):
        m = mods[name]
        count = {"prune_conv": "out_channels", "prune_related_conv": "in_channels",
                 "prune_batchnorm": "num_features", "prune_linear": "out_features"}[fn]
        if isinstance(m, nn.Conv2d) and m.groups > 1:
            count = "out_channels"
        idxs = pick(getattr(m, count), 0.3, k)
        plan = prune_and_compare(model, dg, m, getattr(st, fn), idxs, x)
        assert plan.plan[0][0].broken_node.module is m and plan.plan[0][1] == idxs
    # the pruned model still trains: a backward pass reaches every parameter
    model.train()
    model(torch.cat([x, x])).sum().backward()
    assert all(p.grad is not None for p in model.parameters())


@pytest.mark.parametrize("arch", ["mobilenet_v3_small", "googlenet"])
def test_gated_and_branching_networks(arch):
    """Squeeze-and-excitation gates (channels coupled through a multiplication) and inception
    branches (concatenations of four convolutions)."""
    kwargs = {"aux_logits": False, "init_weights": False} if arch == "googlenet" else {}
    model = randomise(getattr(torchvision.models, arch)(weights=None, **kwargs))
    x = torch.randn(1, 3, 32, 32, dtype=torch.float64)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    convs = [m for m in model.modules() if isinstance(m, nn.Conv2d) and m.groups == 1]
    for k, m in enumerate(convs[1::7]):
        prune_and_compare(model, dg, m, st.prune_conv, pick(m.out_channels, 0.3, k), x)


def test_residual_plan_covers_every_producer_and_consumer():
    model = torchvision.models.resnet18(weights=None)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 32, 32))
    plan = dg.get_pruning_plan(model.layer2[0].downsample[0], st.prune_conv, idxs=[0, 5])
    items = {(dep.handler, dep.broken_node.name) for dep, _ in plan.plan}
    for producer in ("layer2.0.conv2", "layer2.0.downsample.0"):
        assert ("prune_conv", producer) in items
    for bn in ("layer2.0.bn2", "layer2.0.downsample.1", "layer2.1.bn2"):
        assert ("prune_batchnorm", bn) in items
    for consumer in ("layer2.1.conv1", "layer3.0.conv1", "layer3.0.downsample.0"):
        assert ("prune_related_conv", consumer) in items
    assert all(idxs == [0, 5] for _, idxs in plan.plan)
    assert "prune_related_conv" in str(next(d for d, _ in plan.plan if d.broken_node.name == "layer2.1.conv1"))
    assert {type(m).__name__ for m in plan.modules} == {"Conv2d", "BatchNorm2d"}


def test_flatten_into_linear_is_a_view_item():
    model = torchvision.models.resnet18(weights=None)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 32, 32))
    plan = dg.get_pruning_plan(model.layer4[1].conv2, st.prune_conv, idxs=[3])
    views = [d for d, _ in plan.plan if isinstance(d.broken_node.module, tp._ViewOP)]
    assert len(views) == 1 and ("prune_related_linear", "fc") in {(d.handler, d.broken_node.name) for d, _ in plan.plan}


def dense_block_prunes(model, dg_factory):
    block = model.features.denseblock2
    records = []
    for k, layer in enumerate(["denselayer1", "denselayer4", "denselayer2", "denselayer4"]):
        conv = getattr(block, layer).conv2
        plan = dg_factory().get_pruning_plan(conv, st.prune_conv, idxs=pick(conv.out_channels, 0.25, k))
        records.append([(d.handler, d.broken_node.name, list(i)) for d, i in plan.plan])
        plan.exec()
    return records


def test_held_graph_in_a_dense_block_matches_fresh_graphs():
    x = torch.randn(1, 3, 32, 32, dtype=torch.float64)
    held_model = randomise(torchvision.models.densenet121(weights=None))
    fresh_model = copy.deepcopy(held_model)
    dg = tp.DependencyGraph().build_dependency(held_model, example_inputs=x)
    held = dense_block_prunes(held_model, lambda: dg)
    fresh = dense_block_prunes(fresh_model, lambda: tp.DependencyGraph().build_dependency(fresh_model, example_inputs=x))
    assert held == fresh
    for (k, a), b in zip(held_model.state_dict().items(), fresh_model.state_dict().values()):
        assert torch.equal(a, b), k
    with torch.no_grad():
        assert torch.equal(held_model(x), fresh_model(x))


@pytest.mark.parametrize("idxs, message", [
    ([0, 64], "out of range"), ([-1], "out of range"), ([3, 3], "duplicate"),
    (list(range(64)), "leave none"), ([1.5], "integers"),
])
def test_bad_plan_is_refused_before_anything_changes(idxs, message):
    model = torchvision.models.resnet18(weights=None)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 32, 32))
    plan = dg.get_pruning_plan(model.layer1[0].conv2, st.prune_conv, idxs=idxs)
    before = state(model)
    with pytest.raises(ts.PruningError, match=message):
        plan.exec()
    assert_unchanged(model, before)


def test_stale_plan_is_refused():
    model = torchvision.models.resnet18(weights=None)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 32, 32))
    stale = dg.get_pruning_plan(model.layer1[0].conv1, st.prune_conv, idxs=[1])
    dg.get_pruning_plan(model.layer1[0].conv1, st.prune_conv, idxs=[2]).exec()
    before = state(model)
    with pytest.raises(ts.PruningError, match="stale plan"):
        stale.exec()
    assert_unchanged(model, before)


def test_failure_inside_exec_can_be_undone_from_plan_modules(monkeypatch):
    x = torch.randn(1, 3, 32, 32, dtype=torch.float64)
    model = randomise(torchvision.models.densenet121(weights=None))
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    target = model.features.denseblock1.denselayer2.conv2
    plan = dg.get_pruning_plan(target, st.prune_conv, idxs=[1, 4, 9])
    before = state(model)
    # what a caller keeps to undo a failed execution
    saved = [(m, dict(m._parameters), dict(m._buffers), {a: getattr(m, a) for a in ATTRS if hasattr(m, a)})
             for m in plan.modules]
    calls = []
    real = st.prune_batchnorm

    def failing(module, idxs):
        calls.append(module)
        if len(calls) == 3:
            raise RuntimeError("injected")
        return real(module, idxs)

    monkeypatch.setattr(st, "prune_batchnorm", failing)
    with pytest.raises(RuntimeError, match="injected"):
        plan.exec()
    monkeypatch.undo()
    changed = [n for n, (obj, _) in before[0].items() if model.state_dict(keep_vars=True)[n] is not obj]
    assert changed    # the execution stopped part-way
    for m, params, buffers, attrs in saved:
        m._parameters.update(params)
        m._buffers.update(buffers)
        for a, v in attrs.items():
            setattr(m, a, v)
    assert_unchanged(model, before)
    # the held graph still serves
    prune_and_compare(model, dg, target, st.prune_conv, [1, 4, 9], x)


# ----------------------------------------------------------------------------- small models

class Concat(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Conv2d(3, 6, 3, padding=1), nn.Conv2d(3, 5, 1)
        self.bn = nn.BatchNorm2d(11)
        self.head = nn.Conv2d(11, 4, 1)

    def forward(self, x):
        return self.head(self.bn(torch.cat([self.a(x), self.b(x)], 1)))


class Chunk(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 1)
        self.left, self.right = nn.Conv2d(4, 2, 1), nn.Conv2d(4, 3, 1)

    def forward(self, x):
        a, b = self.conv(x).chunk(2, dim=1)
        return torch.cat([self.left(a), self.right(b)], 1)


class Split(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 1)
        self.left, self.right = nn.Conv2d(3, 2, 1), nn.Conv2d(5, 3, 1)

    def forward(self, x):
        a, b = torch.split(self.conv(x), [3, 5], dim=1)
        return self.left(a) + self.right(b)[:, :2]


class FlattenLinear(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(3, 6, 3), nn.BatchNorm2d(6)
        self.fc = nn.Linear(6 * 4 * 4, 5)

    def forward(self, x):
        return self.fc(torch.relu(self.bn(self.conv(x))).flatten(1))


class PooledSequential(nn.Module):
    """nn.Flatten and a pooling module that returns its indices too."""
    def __init__(self):
        super().__init__()
        self.conv, self.pool = nn.Conv2d(3, 6, 3, padding=1), nn.MaxPool2d(2, return_indices=True)
        self.head = nn.Sequential(nn.Flatten(), nn.Linear(6 * 3 * 3, 4))

    def forward(self, x):
        y, _ = self.pool(self.conv(x))
        return self.head(y)


class Transposed(nn.Module):
    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose2d(3, 6, 2, stride=2)
        self.bn = nn.BatchNorm2d(6)
        self.up2 = nn.ConvTranspose2d(6, 4, 3)

    def forward(self, x):
        return self.up2(torch.relu(self.bn(self.up(x))))


class Depthwise(nn.Module):
    def __init__(self, multiplier=1):
        super().__init__()
        self.pw = nn.Conv2d(3, 4, 1)
        self.dw = nn.Conv2d(4, 4 * multiplier, 3, padding=1, groups=4)
        self.bn = nn.BatchNorm2d(4 * multiplier)
        self.out = nn.Conv2d(4 * multiplier, 2, 1)

    def forward(self, x):
        return self.out(self.bn(self.dw(self.pw(x))))


class Grouped(nn.Module):
    def __init__(self):
        super().__init__()
        self.pw = nn.Conv2d(3, 8, 1)
        self.grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)

    def forward(self, x):
        return self.grouped(self.pw(x))


class Shuffle(nn.Module):
    def __init__(self):
        super().__init__()
        self.pw = nn.Conv2d(3, 8, 1)
        self.out = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        n, c, h, w = x.shape
        y = self.pw(x).view(n, 2, 4, h, w).transpose(1, 2).reshape(n, 8, h, w)
        return self.out(y)


class InputResidual(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 3, padding=1)

    def forward(self, x):
        return x + self.conv(x)


class GroupNormed(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.norm, self.out = nn.Conv2d(3, 8, 1), nn.GroupNorm(2, 8), nn.Conv2d(8, 2, 1)

    def forward(self, x):
        return self.out(self.norm(self.conv(x)))


SMALL = [  # model, target, prune function, indices, expected (handler, module name) items
    (Concat, "b", "prune_conv", [0, 3],
     {("prune_conv", "b"), ("prune_batchnorm", "bn"), ("prune_related_conv", "head")}),
    (Concat, "bn", "prune_batchnorm", [1, 7], {("prune_conv", "a"), ("prune_conv", "b"),
                                                ("prune_batchnorm", "bn"), ("prune_related_conv", "head")}),
    (Chunk, "conv", "prune_conv", [1, 6], {("prune_conv", "conv"), ("prune_related_conv", "left"),
                                           ("prune_related_conv", "right")}),
    (FlattenLinear, "conv", "prune_conv", [2, 4], {("prune_conv", "conv"), ("prune_batchnorm", "bn"),
                                                   ("prune_related_linear", "fc")}),
    (PooledSequential, "conv", "prune_conv", [1, 5], {("prune_conv", "conv"), ("prune_related_linear", "head.1")}),
    (Transposed, "up", "prune_conv", [0, 5], {("prune_conv", "up"), ("prune_batchnorm", "bn"),
                                              ("prune_related_conv", "up2")}),
    (Transposed, "up2", "prune_related_conv", [2], {("prune_conv", "up"), ("prune_batchnorm", "bn"),
                                                    ("prune_related_conv", "up2")}),
    (lambda: Depthwise(1), "pw", "prune_conv", [0, 2],
     {("prune_conv", "pw"), ("prune_conv", "dw"), ("prune_batchnorm", "bn"), ("prune_related_conv", "out")}),
    (lambda: Depthwise(2), "pw", "prune_conv", [3],
     {("prune_conv", "pw"), ("prune_conv", "dw"), ("prune_batchnorm", "bn"), ("prune_related_conv", "out")}),
    (lambda: Depthwise(2), "dw", "prune_conv", [2, 3],
     {("prune_conv", "pw"), ("prune_conv", "dw"), ("prune_batchnorm", "bn"), ("prune_related_conv", "out")}),
]


@pytest.mark.parametrize("make, target, fn, idxs, expected", SMALL)
def test_small_models(make, target, fn, idxs, expected):
    torch.manual_seed(0)
    model = randomise(make())
    x = torch.randn(2, 3, 6, 6, dtype=torch.float64)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    m = dict(model.named_modules())[target]
    plan = prune_and_compare(model, dg, m, getattr(st, fn), idxs, x)
    assert {(d.handler, d.broken_node.name) for d, _ in plan.plan if isinstance(d.broken_node.module, nn.Module)} == expected


def test_depthwise_keeps_groups_consistent():
    model = randomise(Depthwise(2))
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 6, 6, dtype=torch.float64))
    dg.get_pruning_plan(model.pw, st.prune_conv, idxs=[1, 3]).exec()
    assert (model.dw.in_channels, model.dw.out_channels, model.dw.groups) == (2, 4, 2)
    assert model.dw.weight.shape == (4, 1, 3, 3) and model.bn.num_features == 4
    with pytest.raises(ts.PruningError, match=r"without channels \[1\]"):
        dg.get_pruning_plan(model.dw, st.prune_conv, idxs=[0])


@pytest.mark.parametrize("make, target, fn, idxs, message", [
    (Grouped, "pw", "prune_conv", [0], "2 groups over 8 input channels"),
    (Grouped, "grouped", "prune_conv", [0], "2 groups over 8 input channels"),
    (Shuffle, "pw", "prune_conv", [0], "reshapes across the channels"),
    (InputResidual, "conv", "prune_conv", [0], "input 0"),
    (GroupNormed, "conv", "prune_conv", [0], "without prune function"),
    (Split, "conv", "prune_conv", [0], "sections would give parts"),
    (Chunk, "conv", "prune_conv", [1], "chunk would give parts"),
])
def test_refused_before_anything_changes(make, target, fn, idxs, message):
    model = make()
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 6, 6))
    before = state(model)
    with pytest.raises(ts.PruningError, match=message):
        dg.get_pruning_plan(dict(model.named_modules())[target], getattr(st, fn), idxs=idxs)
    assert_unchanged(model, before)


def test_build_leaves_model_as_it_was():
    model = torchvision.models.resnet18(weights=None)
    model.train()
    model.layer1.eval()
    x = torch.randn(1, 3, 32, 32)
    before = state(model)
    tp.DependencyGraph().build_dependency(model, example_inputs=(x,))
    assert_unchanged(model, before)
    assert model.training and not model.layer1.training and model.layer2.training
    assert not hasattr(x, "_torch_surgery_value")
    assert all("forward" not in m.__dict__ for m in model.modules())
    assert "__getitem__" not in torch.Tensor.__dict__


def test_build_that_raises_leaves_model_and_torch_as_they_were():
    model = nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU(), nn.Conv2d(5, 2, 1))    # 4 -> 5 channels: raises
    model.train()
    with pytest.raises(RuntimeError):
        tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(1, 3, 4, 4))
    assert all("forward" not in m.__dict__ for m in model.modules())
    assert all(m.training for m in model.modules())
    assert not torch._C._is_torch_function_mode_enabled()
    assert torch.equal(torch.ones(2) + 1, torch.full((2,), 2.0))
    assert "__getitem__" not in torch.Tensor.__dict__       # indexing is PyTorch's own again


def test_prune_functions_check_their_request():
    conv = nn.Conv2d(4, 6, 3)
    weight = conv.weight
    for bad in ([6], [1, 1], list(range(6))):
        with pytest.raises(ts.PruningError):
            st.prune_conv(conv, bad)
    assert conv.weight is weight and conv.out_channels == 6
    st.prune_conv(conv, [0, 5])
    assert conv.weight.shape == (4, 4, 3, 3) and conv.bias.shape == (4,) and isinstance(conv.weight, nn.Parameter)
    torch.testing.assert_close(conv.weight, weight[1:5])
    with pytest.raises(ts.PruningError, match="2 groups"):
        st.prune_related_conv(nn.Conv2d(4, 4, 1, groups=2), [0])
    with pytest.raises(ts.PruningError, match="cannot prune a Linear"):
        st.prune_conv(nn.Linear(2, 2), [0])


# ----------------------------------------------------------------------------- square models
# Every size is 6 (channels, height, width; a batch of 2), so that no mapping of the channel
# dimension can be told from sizes that happen to differ.

S = 6


def conv(cin=S, cout=S, k=1):
    return nn.Conv2d(cin, cout, k, padding=k // 2)


class Square(nn.Module):
    """Layers given by name; `flow(self, x)` is the forward."""

    def __init__(self, flow, **layers):
        super().__init__()
        for name, layer in layers.items():
            setattr(self, name, layer)
        self.flow = flow

    def forward(self, x):
        return self.flow(self, x)


@torch.jit.script
def scripted_relu(x):
    return torch.relu(x)


@torch.jit.script
def scripted_conv(x, weight, bias):
    return torch.conv2d(x, weight, bias)


class CppConv(nn.Conv2d):
    """A convolution whose forward runs where Python-level torch functions are not called."""

    def forward(self, x):
        return scripted_conv(x, self.weight, self.bias)


def with_offset(**layers):
    model = Square(lambda m, x: m.head(m.a(x) + m.offset), **layers)
    model.offset = torch.randn(S, 1, 1, dtype=torch.float64)      # a plain attribute, no buffer
    return model


def parametrized(layer):
    torch.nn.utils.parametrize.register_parametrization(layer, "weight", nn.Identity())
    return layer


def with_mix(**layers):
    model = Square(lambda m, x: m.c1(m.a(x).flatten(2) @ m.mix), **layers)
    model.mix = torch.randn(S * S, S, dtype=torch.float64)
    return model


def inplace_rows(m, x):
    h = m.a(x)
    h[:, :, :3].mul_(2)
    return m.head(h)


def inplace_channels(m, x):
    h = m.a(x)
    h[:, :2].mul_(2)
    return m.head(h)


def write_channel(m, x):
    h = m.a(x)
    h[:, 0] = 0
    return m.head(h)


def chunk_sum(m, x):
    p, q = m.a(x).chunk(2, dim=1)
    return m.l(p) + m.r(q)


def chunk_width(m, x):
    p, q = m.a(x).chunk(2, dim=3)
    return m.head(torch.cat([p, q], 3))


def heads(m, x):
    n = x.shape[0]
    return m.head(m.a(x).view(n, 2, 3, S, S).transpose(1, 2).reshape(n, S, S, S))


def attention(m, x):
    q = m.a(x).flatten(2)
    return m.c1(torch.softmax(q.transpose(1, 2) @ q, -1))


F = torch.nn.functional
SQUARE = [
    # id, model, target, prune function, indices, refusal (None: exact)
    ("residual sum", lambda: Square(lambda m, x: m.head((lambda h: h + m.b(torch.relu(h)))(m.a(x))),
                                    a=conv(), b=conv(k=3), head=conv(cout=4)), "a", "prune_conv", [0, 3], None),
    ("residual on the input", lambda: Square(lambda m, x: x + m.a(x), a=conv()), "a", "prune_conv", [0], "input 0"),
    ("gate over the channels", lambda: Square(
        lambda m, x: (lambda h: m.head(h * torch.sigmoid(m.g(h.mean((2, 3), keepdim=True)))))(m.a(x)),
        a=conv(), g=conv(), head=conv(cout=4)), "a", "prune_conv", [1, 5], None),
    ("gate over the positions", lambda: Square(
        lambda m, x: (lambda h: m.head(h * torch.sigmoid(m.s(h))))(m.a(x)), a=conv(), s=conv(cout=1),
        head=conv(cout=4)), "a", "prune_conv", [2], None),
    ("mean over the channels into a Conv1d", lambda: Square(lambda m, x: m.c1(m.a(x).mean(1)), a=conv(),
                                                            c1=nn.Conv1d(S, 4, 1)),
     "a", "prune_conv", [0, 3], "mean .* reduces the channel dimension"),
    ("the Conv1d after a mean over the channels", lambda: Square(lambda m, x: m.c1(m.a(x).mean(1)), a=conv(),
                                                                 c1=nn.Conv1d(S, 4, 1)),
     "c1", "prune_related_conv", [0, 3], "reduces the channel dimension"),
    ("mean over the height into a Conv1d", lambda: Square(lambda m, x: m.c1(m.a(x).mean(2)), a=conv(),
                                                          c1=nn.Conv1d(S, 4, 1)), "a", "prune_conv", [0, 3], None),
    ("maximum over the channels", lambda: Square(
        lambda m, x: (lambda h: m.head(h * h.amax(1, keepdim=True)))(m.a(x)), a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [1], "reduces the channel dimension"),
    ("softmax over the channels", lambda: Square(lambda m, x: m.head(torch.softmax(m.a(x), 1)), a=conv(),
                                                 head=conv(cout=4)), "a", "prune_conv", [1], "along the channel"),
    ("softmax over the width", lambda: Square(lambda m, x: m.head(torch.softmax(m.a(x), 3)), a=conv(),
                                              head=conv(cout=4)), "a", "prune_conv", [1], None),
    ("permute to channels-last into a linear", lambda: Square(
        lambda m, x: m.head(m.fc(m.a(x).permute(0, 2, 3, 1)).permute(0, 3, 1, 2)), a=conv(), fc=nn.Linear(S, S),
        head=conv(cout=4)), "a", "prune_conv", [0, 4], None),
    ("permute there and back", lambda: Square(
        lambda m, x: m.head(m.a(x).permute(0, 2, 3, 1).relu().permute(0, 3, 1, 2)), a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [2, 3], None),
    ("transpose that makes the height the channels", lambda: Square(
        lambda m, x: m.head(m.a(x).transpose(1, 2)), a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0], "reads dimension 1 as channels"),
    ("constant with per-channel values", lambda: with_offset(a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0], "per-channel values"),
    ("values read from the model's tensors", lambda: Square(
        lambda m, x: (lambda h: m.head(h * (h.stride()[0] > 0) + h.size(2) + len(h.tolist())))(m.a(x)),
        a=conv(), head=conv(cout=4)), "a", "prune_conv", [1], None),
    ("scalar constants", lambda: Square(lambda m, x: m.head(m.a(x) * 2 + torch.ones(1, dtype=torch.float64)),
                                        a=conv(), head=conv(cout=4)), "a", "prune_conv", [0, 5], None),
    ("per-channel parameters of a layer without prune function", lambda: Square(
        lambda m, x: m.head(m.norm(m.a(x))), a=conv(), norm=nn.GroupNorm(2, S), head=conv(cout=4)),
     "a", "prune_conv", [0], "without prune function"),
    ("concatenation along the channels", lambda: Square(
        lambda m, x: m.head(torch.cat([m.a(x), m.b(x)], 1)), a=conv(), b=conv(k=3), head=conv(2 * S, 4)),
     "b", "prune_conv", [0, 5], None),
    ("concatenation along the height", lambda: Square(
        lambda m, x: m.head(torch.cat([m.a(x), m.b(x)], 2)), a=conv(), b=conv(k=3), head=conv(cout=4)),
     "a", "prune_conv", [1, 2], None),
    ("chunk along the channels", lambda: Square(chunk_sum, a=conv(), l=conv(3, 4), r=conv(3, 4)),
     "a", "prune_conv", [0, 3], None),
    ("chunk along the channels, unbalanced", lambda: Square(chunk_sum, a=conv(), l=conv(3, 4), r=conv(3, 4)),
     "a", "prune_conv", [0], "chunk would give parts"),
    ("chunk along the width", lambda: Square(chunk_width, a=conv(), head=conv(cout=4)), "a", "prune_conv", [4], None),
    ("flatten into a linear", lambda: Square(lambda m, x: m.fc(torch.relu(m.a(x)).flatten(1)), a=conv(),
                                             fc=nn.Linear(S * S * S, 4)), "a", "prune_conv", [0, 2], None),
    ("flatten with the batch", lambda: Square(lambda m, x: m.fc(m.a(x).flatten(0, 1)), a=conv(), fc=nn.Linear(S, 4)),
     "a", "prune_conv", [0], "flattens the channels together"),
    ("a slice of the channels", lambda: Square(
        lambda m, x: (lambda h: m.head(h) + m.side(h[:, :3]))(m.a(x)), a=conv(), head=conv(cout=4),
        side=conv(3, 4)), "a", "prune_conv", [4], "indexes the channel dimension"),
    ("a row of every channel", lambda: Square(lambda m, x: m.c1(m.a(x)[:, :, 0]), a=conv(), c1=nn.Conv1d(S, 4, 1)),
     "a", "prune_conv", [1, 4], None),
    ("unsqueeze into a 3-D convolution", lambda: Square(lambda m, x: m.c3(m.a(x).unsqueeze(2)), a=conv(),
                                                        c3=nn.Conv3d(S, 4, 1)), "a", "prune_conv", [0, 1], None),
    ("a write into one channel", lambda: Square(write_channel, a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [3], "writes into part of a tensor"),
    ("an in-place change through a view of some rows", lambda: Square(inplace_rows, a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [3], None),
    ("an in-place change through a view of some channels",
     lambda: Square(inplace_channels, a=conv(), head=conv(cout=4)), "a", "prune_conv", [3], "indexes the channel"),
    ("padding of the channels", lambda: Square(lambda m, x: m.head(F.pad(m.a(x), (0, 0, 0, 0, 1, 1))), a=conv(),
                                               head=conv(S + 2, 4)), "a", "prune_conv", [0], "pads the channel"),
    ("padding of the positions", lambda: Square(lambda m, x: m.head(F.pad(m.a(x), (1, 1, 1, 1))), a=conv(),
                                                head=conv(cout=4)), "a", "prune_conv", [0, 1], None),
    ("a reshape into groups of channels", lambda: Square(heads, a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0], "reshapes across the channels"),
    ("a product over the positions", lambda: with_mix(a=conv(), c1=nn.Conv1d(S, 4, 1)), "a", "prune_conv", [2, 3], None),
    ("a product over the channels", lambda: Square(attention, a=conv(), c1=nn.Conv1d(S * S, 4, 1)),
     "a", "prune_conv", [2], "contracts the channel dimension"),
    ("a scripted module", lambda: Square(lambda m, x: m.head(m.s(m.a(x))), a=conv(),
                                         s=torch.jit.script(conv()), head=conv(cout=4)),
     "a", "prune_conv", [0], r"s \(RecursiveScriptModule\)"),
    ("the consumer of a scripted module", lambda: Square(lambda m, x: m.head(m.s(m.a(x))), a=conv(),
                                                         s=torch.jit.script(conv()), head=conv(cout=4)),
     "head", "prune_related_conv", [0], r"s \(RecursiveScriptModule\)"),
    ("a scripted function", lambda: Square(lambda m, x: m.head(scripted_relu(m.a(x))), a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0], "no operation the dependency graph follows produced"),
    ("a convolution whose weight is computed", lambda: Square(lambda m, x: m.head(m.p(m.a(x))), a=conv(),
                                                              p=parametrized(conv()), head=conv(cout=4)),
     "a", "prune_conv", [0], "uses a weight that is no layer's own"),
    ("a layer whose forward runs C++", lambda: Square(lambda m, x: m.head(m.c(m.a(x))), a=conv(), c=CppConv(S, S, 1),
                                                     head=conv(cout=4)), "a", "prune_conv", [0], r"c \(CppConv\)"),
    ("a batch norm after an unseen module", lambda: Square(lambda m, x: m.head(m.bn(m.s(m.a(x)))), a=conv(),
                                                           s=torch.jit.script(conv()), bn=nn.BatchNorm2d(S),
                                                           head=conv(cout=4)),
     "bn", "prune_batchnorm", [0], r"s \(RecursiveScriptModule\)"),
    ("the model's output", lambda: Square(lambda m, x: m.head(m.a(x)), a=conv(), head=conv()),
     "head", "prune_conv", [0], r"the model's output,"),
    ("a tuple of outputs", lambda: Square(lambda m, x: (lambda h: (m.head(h), h))(m.a(x)), a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0], r"output\[1\]"),
    ("a dict of resampled outputs", lambda: Square(
        lambda m, x: {"out": F.interpolate(m.head(m.a(x)), scale_factor=2)}, a=conv(), head=conv(cout=4)),
     "head", "prune_conv", [0], r"output\['out'\]"),
    ("the layer before a dict of outputs", lambda: Square(
        lambda m, x: {"out": F.interpolate(m.head(m.a(x)), scale_factor=2)}, a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0, 1], None),
]


def outputs_of(out):
    return [out] if isinstance(out, torch.Tensor) else list(out.values()) if isinstance(out, dict) else list(out)


@pytest.mark.parametrize("make, target, fn, idxs, refusal", [row[1:] for row in SQUARE], ids=[row[0] for row in SQUARE])
def test_square_models_are_pruned_exactly_or_refused(make, target, fn, idxs, refusal):
    torch.manual_seed(0)
    model = randomise(make())
    x = torch.randn(2, S, S, S, dtype=torch.float64)
    with torch.no_grad():
        expected = outputs_of(model(x))
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    module = dict(model.named_modules())[target]
    if refusal is None:
        plan = dg.get_pruning_plan(module, getattr(st, fn), idxs=idxs)
        twin = silenced(model, plan)
        plan.exec()
        assert_computes(model, twin, x, expected)
    else:
        assert_refused(model, dg, module, fn, idxs, refusal, x, expected)


def assert_computes(model, reference, x, expected):
    """The pruned model's outputs keep their shapes and equal the reference's, which differ from
    the unpruned model's `expected` (the removed channels mattered)."""
    with torch.no_grad():
        got, want = outputs_of(model(x)), outputs_of(reference(x))
    assert [g.shape for g in got] == [e.shape for e in expected]     # outputs keep their channels
    for g, w in zip(got, want):
        torch.testing.assert_close(g, w, rtol=1e-9, atol=1e-9)
    assert any(torch.count_nonzero(w - e) for w, e in zip(want, expected))


def assert_refused(model, dg, module, fn, idxs, refusal, x, expected):
    """The plan is refused with a message matching `refusal`; the model is bit-identical and
    still gives `expected`."""
    before = state(model)
    with pytest.raises(ts.PruningError, match=refusal):
        dg.get_pruning_plan(module, getattr(st, fn), idxs=idxs)
    assert_unchanged(model, before)
    with torch.no_grad():
        assert all(torch.equal(g, e) for g, e in zip(outputs_of(model(x)), expected))


# ----------------------------------------------------------------------------- every use of a tensor
# Inputs passed by keyword, and parameters used outside their own layer's call. The reference is
# the unpruned model whose target has the removed weights and biases zeroed: it comes from the
# request alone, so a consumer that a plan misses cannot hide. Every model keeps the zeros of the
# removed channels up to its consumers (no batch norm or residual sum in between).

def zeroed(model, target, fn, idxs):
    """A copy of `model` whose `target` has the weights and biases of channels `idxs` zeroed on the
    side that `fn` prunes (tensors that are one object in the model are one object in the copy)."""
    twin = copy.deepcopy(model)
    m = twin.get_submodule(target)
    transposed = isinstance(m, nn.modules.conv._ConvTransposeNd)
    index = torch.tensor(idxs)
    with torch.no_grad():
        if fn in ("prune_conv", "prune_linear", "prune_batchnorm"):
            m.weight.index_fill_(1 if transposed else 0, index, 0)
            if m.bias is not None:
                m.bias.index_fill_(0, index, 0)
        else:
            m.weight.index_fill_(0 if transposed else 1, index, 0)
    return twin


def ties(model):
    """Pairs of (module.name) places that hold one tensor."""
    places = {}
    for mname, m in model.named_modules():
        for key, t in (*m._parameters.items(), *m._buffers.items()):
            if t is not None:
                places.setdefault(id(t), []).append(f"{mname}.{key}")
    return sorted(p for p in places.values() if len(p) > 1)


class TiedLinear(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.head, self.g = nn.Linear(S, S), nn.Linear(S, 4), nn.Linear(S, S)

    def forward(self, x):
        f = x.mean((2, 3))
        return self.head(self.a(f)), self.g(f) @ self.a.weight


class TiedAutoencoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem, self.enc, self.mid, self.head = conv(), conv(k=3), conv(k=3), conv(cout=4)

    def forward(self, x):
        h = self.mid(torch.relu(self.enc(self.stem(x))))
        return self.head(F.conv_transpose2d(h, self.enc.weight, padding=1))


class Reused(nn.Module):
    def __init__(self):
        super().__init__()
        self.c1, self.c2, self.c3 = conv(), conv(), conv(cout=4)

    def forward(self, x):
        z = self.c2(torch.relu(self.c1(x)))
        return self.c3(z + F.conv2d(torch.tanh(z), self.c2.weight))


def shared(name, make=lambda: Square(lambda m, x: (lambda h: m.head(torch.cat([m.b(h), m.c(h)], 1)))(m.a(x)),
                                     a=conv(), b=conv(), c=conv(), head=conv(2 * S, 4))):
    """Layers b and c holding one parameter `name` (c's own is dropped)."""
    model = make()
    setattr(model.c, name, getattr(model.b, name))
    return model


def with_hook(model, layer, hook):
    model.get_submodule(layer).register_forward_hook(hook)
    return model


def with_mask(model):
    """c1 holds a per-channel mask buffer that a forward hook applies."""
    model.c1.register_buffer("mask", torch.rand(S, 1, 1, dtype=torch.float64) + 0.5)
    model.c1.register_forward_hook(lambda mod, args, out: out * mod.mask)
    return model


def remembering(m, x):
    h = m.a(x)
    m.last, m.history, m.cache = h, [h, (h,)], {"h": h}
    return m.head(h)


USES = [
    # id, model, target, prune function, indices, refusal (None: exact)
    ("a layer's input by keyword", lambda: Square(lambda m, x: m.b(input=m.a(x)), a=conv(), b=conv(cout=4)),
     "a", "prune_conv", [0, 3], None),
    ("an activation module's input by keyword", lambda: Square(lambda m, x: m.b(m.r(input=m.a(x))), a=conv(),
                                                               r=nn.ReLU(), b=conv(cout=4)),
     "a", "prune_conv", [2], None),
    ("a pooling module's input by keyword", lambda: Square(lambda m, x: m.b(m.p(input=m.a(x))), a=conv(),
                                                           p=nn.MaxPool2d(3, 1, 1), b=conv(cout=4)),
     "a", "prune_conv", [1, 4], None),
    ("a batch norm's input by keyword", lambda: Square(lambda m, x: m.b(m.bn(input=m.a(x))), a=conv(),
                                                       bn=nn.BatchNorm2d(S), b=conv(cout=4)),
     "bn", "prune_batchnorm", [0, 5], None),
    ("a linear layer's input by keyword", lambda: Square(
        lambda m, x: m.head(m.fc(input=m.a(x).permute(0, 2, 3, 1)).permute(0, 3, 1, 2)), a=conv(),
        fc=nn.Linear(S, S), head=conv(cout=4)), "a", "prune_conv", [3], None),
    ("a followed module's input by keyword", lambda: Square(
        lambda m, x: m.blk(x=m.a(x)), a=conv(), blk=Square(lambda m, x: m.c(torch.relu(x)), c=conv(cout=4))),
     "a", "prune_conv", [0], None),
    ("a functional activation by keyword", lambda: Square(lambda m, x: m.b(F.relu(input=m.a(x))), a=conv(),
                                                          b=conv(cout=4)), "a", "prune_conv", [5], None),
    ("a concatenation by keyword", lambda: Square(
        lambda m, x: m.head(torch.cat(tensors=[m.a(x), m.b(x)], dim=1)), a=conv(), b=conv(k=3),
        head=conv(2 * S, 4)), "b", "prune_conv", [0, 5], None),
    ("a flatten by keyword into a linear", lambda: Square(
        lambda m, x: m.fc(torch.flatten(input=m.a(x), start_dim=1)), a=conv(), fc=nn.Linear(S * S * S, 4)),
     "a", "prune_conv", [1, 2], None),
    ("transposes by keyword there and back", lambda: Square(
        lambda m, x: m.b(torch.transpose(input=torch.transpose(input=m.a(x), dim0=1, dim1=3), dim0=3, dim1=1)),
        a=conv(), b=conv(cout=4)), "a", "prune_conv", [0], None),
    ("a squeeze by keyword into a Conv1d", lambda: Square(
        lambda m, x: m.c1(torch.squeeze(input=m.a(x)[:, :, :1], dim=2)), a=conv(), c1=nn.Conv1d(S, 4, 1)),
     "a", "prune_conv", [3], None),
    ("a linear layer's weight in a product", TiedLinear, "a", "prune_linear", [0],
     r"a\.weight, which is also used by matmul"),
    ("a transposed convolution by an encoder's weight, from the middle", TiedAutoencoder, "mid", "prune_conv", [0],
     r"conv_transpose2d .* uses the weight of enc \(Conv2d\) outside that layer's own call"),
    ("a transposed convolution by an encoder's weight, from the stem", TiedAutoencoder, "stem", "prune_conv", [0],
     r"enc\.weight, which is also used by conv_transpose2d"),
    ("a weight reused by a functional convolution", Reused, "c1", "prune_conv", [0],
     r"c2\.weight, which is also used by conv2d"),
    ("one weight held by two layers, from their producer", lambda: shared("weight"), "a", "prune_conv", [0],
     r"[bc]\.weight, which is also [bc]\.weight"),
    ("one weight held by two layers, from one of them", lambda: shared("weight"), "b", "prune_conv", [0],
     r"b\.weight, which is also c\.weight"),
    ("one bias held by two layers, from their producer", lambda: shared("bias"), "a", "prune_conv", [0, 4], None),
    ("one bias held by two layers, from one of them", lambda: shared("bias"), "c", "prune_conv", [1],
     r"c\.bias, which is also b\.bias"),
    ("a bias read by an operation", lambda: Square(lambda m, x: m.head(m.a(x) + m.a.bias.view(1, -1, 1, 1)),
                                                   a=conv(), head=conv(cout=4)), "a", "prune_conv", [0],
     r"a\.bias, which is also used by view"),
    ("batch-norm statistics read by a functional batch norm", lambda: Square(
        lambda m, x: m.head(m.bn(m.a(x)) + F.batch_norm(m.b(x), m.bn.running_mean, m.bn.running_var)),
        a=conv(), b=conv(), bn=nn.BatchNorm2d(S), head=conv(cout=4)), "a", "prune_conv", [2],
     r"bn\.running_mean, which is also used by batch_norm"),
    ("a weight the model returns", lambda: Square(lambda m, x: (m.b(m.a(x)), m.a.weight), a=conv(), b=conv(cout=4)),
     "a", "prune_conv", [0], r"a\.weight, which is also the model's output\[1\]"),
    ("a weight read by a forward hook", lambda: with_hook(
        Square(lambda m, x: m.b(m.a(x)), a=conv(), b=conv(cout=4)), "a",
        lambda mod, args, out: out * mod.weight.abs().mean()), "a", "prune_conv", [0],
     r"a\.weight, which is also used by abs"),
    ("a weight read for its number of input channels", lambda: Square(
        lambda m, x: m.b(m.a(x) * m.a.weight.shape[1] ** -0.5), a=conv(), b=conv(cout=4)),
     "a", "prune_conv", [1], None),
    ("a layer whose forward hook applies a buffer of its own", lambda: with_mask(
        Square(lambda m, x: m.b(m.c1(x)), c1=conv(), b=conv(cout=4))), "c1", "prune_conv", [0],
     r"Conv2d 'c1' cannot be pruned: it holds the buffer 'mask' besides its weight and bias"),
    ("the producer of a layer with a buffer of its own", lambda: with_mask(
        Square(lambda m, x: m.b(m.c1(m.a(x))), a=conv(), c1=conv(), b=conv(cout=4))), "a", "prune_conv", [0],
     r"runs the convolution of c1 \(Conv2d\), which pruning cannot change: it holds the buffer 'mask'"),
    ("a layer whose weight only a functional convolution uses", lambda: Square(
        lambda m, x: m.b(F.conv2d(x, m.a.weight, m.a.bias)), a=conv(), b=conv(cout=4)), "a", "prune_conv", [0],
     r"Conv2d 'a' was not reached .*\(its weight is also used by conv2d"),
    ("one sample by an integer index into an unbatched convolution", lambda: Square(
        lambda m, x: m.b(m.a(x)[1]), a=conv(), b=conv(cout=4)), "a", "prune_conv", [0, 1], None),
    ("a slice of the batch", lambda: Square(lambda m, x: m.b(m.a(x)[:1]), a=conv(), b=conv(cout=4)),
     "a", "prune_conv", [4], None),
    ("linear features transposed and sliced", lambda: Square(
        lambda m, x: m.fc2(m.fc(x.mean((2, 3))).t()[:3].t()), fc=nn.Linear(S, S), fc2=nn.Linear(3, 4)),
     "fc", "prune_linear", [0], r"__getitem__ .*: indexes the channel dimension: takes a slice of the channels"),
    ("one channel selected", lambda: Square(lambda m, x: m.c1(m.a(x).select(1, 0)), a=conv(), c1=nn.Conv1d(S, 4, 1)),
     "a", "prune_conv", [2], r"select .*: selects one channel"),
    ("tensors the model keeps from the pass", lambda: Square(remembering, a=conv(), head=conv(cout=4)),
     "a", "prune_conv", [0, 1], None),
]


@pytest.mark.parametrize("make, target, fn, idxs, refusal", [row[1:] for row in USES], ids=[row[0] for row in USES])
def test_every_use_is_followed_or_refused(make, target, fn, idxs, refusal):
    torch.manual_seed(0)
    model = randomise(make())
    x = torch.randn(2, S, S, S, dtype=torch.float64)
    with torch.no_grad():
        expected = outputs_of(model(x))
    tied = ties(model)
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    assert not [t for t in tensors_in(vars(model)) if hasattr(t, "_torch_surgery_value")]   # nothing kept
    module = model.get_submodule(target)
    if refusal is None:
        reference = zeroed(model, target, fn, idxs)
        dg.get_pruning_plan(module, getattr(st, fn), idxs=idxs).exec()
        assert_computes(model, reference, x, expected)
    else:
        assert_refused(model, dg, module, fn, idxs, refusal, x, expected)
    assert ties(model) == tied


def tensors_in(obj):
    if isinstance(obj, torch.Tensor):
        return [obj]
    if isinstance(obj, (list, tuple)):
        return [t for o in obj for t in tensors_in(o)]
    if isinstance(obj, dict):
        return [t for o in obj.values() for t in tensors_in(o)]
    return []


def chain():
    return randomise(Square(lambda m, x: m.b(m.a(x)), a=conv(), b=conv(cout=4)))


@pytest.mark.parametrize("idxs", [
    [True, False], [torch.tensor(1.0)], torch.tensor([1.0, 2.0]), [1.0], [2, 1.5], ["1"], "12", [None],
    [numpy.bool_(True)], numpy.array([1.0]), [torch.tensor([1, 2])], torch.tensor([True, False]), 3,
], ids=repr)
def test_indices_that_are_not_integers_are_refused_before_anything_changes(idxs):
    model = chain()
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=torch.randn(2, S, S, S, dtype=torch.float64))
    before = state(model)
    with pytest.raises(ts.PruningError, match="must be"):
        dg.get_pruning_plan(model.a, st.prune_conv, idxs=idxs).exec()
    assert_unchanged(model, before)


@pytest.mark.parametrize("idxs", [
    [1, 4], (1, 4), range(1, 5, 3), torch.tensor([1, 4]), numpy.array([1, 4]), [numpy.int64(1), numpy.int32(4)],
    [torch.tensor(1), torch.tensor(4, dtype=torch.int32)],
], ids=repr)
def test_integer_index_forms_prune_alike(idxs):
    x = torch.randn(2, S, S, S, dtype=torch.float64)
    models = []
    for form in ([1, 4], idxs):
        torch.manual_seed(0)
        model = chain()
        dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
        plan = dg.get_pruning_plan(model.a, st.prune_conv, idxs=form)
        plan.exec()
        models.append(model)
    assert all(torch.equal(p, q) for p, q in zip(models[0].state_dict().values(), models[1].state_dict().values()))
    assert models[1].a.out_channels == S - 2 and models[1].b.in_channels == S - 2
