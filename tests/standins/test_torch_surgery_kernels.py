"""The structured-pruning package's native kernels: the copies they make are exactly what ATen's
index_select makes, and pruning through them leaves every tensor bit-identical to pruning
through ATen alone."""
import copy

import pytest
import torch
from torch import nn
import torchvision

from thirdparty.torch_surgery import dependency as tp, structured as st

K = st._kernels


def test_kernels_are_built_and_used(monkeypatch):
    """A build that lost the kernels would still prune correctly, only slowly: catch it here."""
    assert K is not None
    calls = []

    class Spy:
        @staticmethod
        def select_tensors(module, *args):
            calls.append(module)
            return K.select_tensors(module, *args)

    monkeypatch.setattr(st, "_kernels", Spy())
    conv, bn = nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)
    st.prune_conv(conv, [1])
    st.prune_batchnorm(bn, [0, 2])
    assert calls == [conv, bn] and conv.weight.shape == (3, 3, 1, 1) and bn.num_features == 2


def keep_of(count, removed):
    return torch.tensor([i for i in range(count) if i not in set(removed)], dtype=torch.long)


def selected(t, dim, removed):
    """t without channels `removed` along `dim`, through the kernels (as a module's parameter)."""
    holder = nn.Module()
    holder._parameters["t"] = nn.Parameter(t, requires_grad=False)
    K.select_tensors(holder, (("t", dim),), (), t.shape[dim], removed, nn.Parameter)
    return holder._parameters["t"]


@pytest.mark.parametrize("shape, dim, removed", [
    ((128, 300, 1, 1), 1, [3, 4, 5, 150, 299]),        # 1x1 convolution, input channels
    ((32, 64, 3, 3), 1, list(range(0, 64, 2))),         # every other channel: runs of one
    ((64, 32, 3, 3), 0, [0, 31, 63]),                   # output channels (small: runs)
    ((512, 256, 3, 3), 0, [1, 2, 100]),                 # output channels (large: ATen rows)
    ((16, 48, 5), -1, [0, 1, 2]),                       # dimension from the end
    ((10, 20), 1, []),                                  # nothing removed
    ((10, 20), 1, list(range(19))),                     # one channel left
    ((7,), 0, [6]),
    ((2, 3, 4, 5, 6), 2, [1]),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.int64, torch.bool, torch.float16])
def test_kept_channels_equal_index_select(shape, dim, removed, dtype):
    t = (torch.randn(*shape) * 10).to(dtype)
    got = selected(t, dim, removed)
    assert got.is_contiguous() and got.dtype == dtype
    assert torch.equal(got, t.index_select(dim, keep_of(shape[dim], removed)))


def test_kept_channels_of_views():
    base = torch.randn(40, 30, 3, 3)
    for t in (base.transpose(0, 1), base[:, 5:], base[::2]):       # non-contiguous, offset, strided
        got = selected(t, 1, [0, 7, 8])
        assert got.is_contiguous() and torch.equal(got, t.index_select(1, keep_of(t.shape[1], [0, 7, 8])))


def test_select_tensors_replaces_the_entries_of_a_module():
    bn = nn.BatchNorm2d(10)
    with torch.no_grad():
        for t in (bn.weight, bn.bias, bn.running_mean, bn.running_var):
            t.copy_(torch.randn(10))
    bn.bias.requires_grad_(False)
    old = {k: v for k, v in [*bn._parameters.items(), *bn._buffers.items()]}
    K.select_tensors(bn, (("weight", 0), ("bias", 0)), ("running_mean", "running_var"), 10, [2, 3, 9],
                     nn.Parameter)
    keep = keep_of(10, [2, 3, 9])
    for name in ("weight", "bias", "running_mean", "running_var"):
        new = getattr(bn, name)
        assert new is not old[name] and torch.equal(new, old[name].detach()[keep]), name
    assert type(bn.weight) is nn.Parameter and bn.weight.requires_grad
    assert type(bn.bias) is nn.Parameter and not bn.bias.requires_grad
    assert type(bn.running_mean) is torch.Tensor
    assert bn.num_batches_tracked is old["num_batches_tracked"]

    conv = nn.Conv2d(6, 4, 1, bias=False)
    weight = conv.weight.detach().clone()
    K.select_tensors(conv, (("weight", 1), ("bias", 0)), (), 6, [0], nn.Parameter)
    assert conv.weight.shape == (4, 5, 1, 1) and conv.bias is None
    K.select_tensors(conv, (("weight", -3),), (), 5, [4], nn.Parameter)    # dimension from the end
    assert torch.equal(conv.weight, weight[:, 1:5])


@pytest.mark.parametrize("removed, count, error", [
    ([3, 2], 10, "ascending"),
    ([2, 2], 10, "ascending"),
    ([10], 10, "range"),
    ([0], 7, "not 7 channels"),         # the tensors have 10
])
def test_select_tensors_changes_nothing_when_it_refuses(removed, count, error):
    bn = nn.BatchNorm1d(10)
    before = dict(bn._parameters), dict(bn._buffers)
    with pytest.raises(RuntimeError, match=error):
        K.select_tensors(bn, (("weight", 0), ("bias", 0)), ("running_mean",), count, removed, nn.Parameter)
    assert (dict(bn._parameters), dict(bn._buffers)) == before


def test_a_mismatched_second_entry_leaves_the_first_in_place():
    linear = nn.Linear(8, 6)
    linear.bias = nn.Parameter(torch.zeros(5))          # inconsistent module
    weight = linear.weight
    with pytest.raises(RuntimeError, match="bias"):
        K.select_tensors(linear, (("weight", 0), ("bias", 0)), (), 6, [1], nn.Parameter)
    assert linear.weight is weight


def sweep(model, x, fraction=0.3):
    """Prunes `fraction` of the output channels of every plain convolution, one after another
    over one held graph, and returns the model."""
    dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
    convs = [m for m in model.modules() if type(m) is nn.Conv2d and m.groups == 1]
    original = {id(m): m.out_channels for m in convs}
    for k, m in enumerate(convs):
        if m.out_channels < original[id(m)]:
            continue
        g = torch.Generator().manual_seed(k)
        idxs = sorted(torch.randperm(m.out_channels, generator=g)[:int(m.out_channels * fraction)].tolist())
        try:
            dg.get_pruning_plan(m, st.prune_conv, idxs=idxs).exec()
        except st.PruningError:
            pass        # the classifier's input, reached through the flatten
    return model


@pytest.mark.parametrize("arch", ["resnet18", "mobilenet_v2", "densenet121"])
def test_pruning_through_kernels_equals_pruning_through_aten(arch, monkeypatch):
    model = getattr(torchvision.models, arch)(weights=None).eval()
    x = torch.randn(1, 3, 32, 32)
    native = sweep(copy.deepcopy(model), x)
    monkeypatch.setattr(st, "_kernels", None)
    aten = sweep(copy.deepcopy(model), x)
    a, b = native.state_dict(keep_vars=True), aten.state_dict(keep_vars=True)
    assert a.keys() == b.keys()
    for k in a:
        assert type(a[k]) is type(b[k]) and a[k].requires_grad == b[k].requires_grad, k
        assert a[k].shape == b[k].shape and torch.equal(a[k], b[k]), k
    assert [m.out_channels for m in native.modules() if isinstance(m, nn.Conv2d)] != \
        [m.out_channels for m in model.modules() if isinstance(m, nn.Conv2d)]
