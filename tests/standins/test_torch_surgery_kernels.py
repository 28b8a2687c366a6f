"""The structured-pruning package's native kernels: the copies they make are exactly what ATen's
index_select makes, laid out in memory as the tensor they come from, and pruning through them
leaves every tensor bit-identical (values, sizes and strides) to pruning through ATen alone."""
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


@pytest.fixture
def without_kernels(monkeypatch):
    """Runs a function with the package's kernels unavailable (its ATen fallback)."""
    def run(fn, *args):
        with monkeypatch.context() as m:
            m.setattr(st, "_kernels", None)
            return fn(*args)
    return run


def selected_both_ways(t, dim, removed, without_kernels):
    """`selected` through the kernels, after checking that the fallback gives the same tensor:
    values, sizes and strides."""
    native = selected(t, dim, removed)
    holder = nn.Module()
    holder._parameters["t"] = nn.Parameter(t, requires_grad=False)
    without_kernels(st._select_tensors, holder, (("t", dim),), (), t.shape[dim], removed)
    fallback = holder._parameters["t"]
    assert type(fallback) is nn.Parameter and fallback.dtype == native.dtype
    assert fallback.shape == native.shape and fallback.stride() == native.stride()
    assert torch.equal(fallback, native)
    return native


def laid_out(t, layout):
    """A copy of t laid out in memory as `layout`: a memory format, or the order of the
    dimensions in memory, outermost first."""
    if isinstance(layout, torch.memory_format):     # (t.contiguous would keep a 1x1 weight's strides)
        return torch.empty_like(t, memory_format=layout).copy_(t)
    inverse = sorted(range(len(layout)), key=layout.__getitem__)
    return t.permute(layout).contiguous().permute(inverse)


FORMATS = {4: torch.channels_last, 5: torch.channels_last_3d}


def assert_laid_out_like(new, old, dim):
    """`new`, `old` with fewer channels along dim, keeps the layout of `old` (when old is dense):
    the strides that ATen's empty_like picks for the new sizes (where a dimension has more than one
    element, elsewhere a stride says nothing), every memory format of old, and no more memory than
    its elements."""
    like = torch.empty_like(old.narrow(dim, 0, new.shape[dim]), memory_format=torch.preserve_format)
    big = [d for d in range(new.dim()) if new.shape[d] > 1]
    assert [new.stride(d) for d in big] == [like.stride(d) for d in big], (new.stride(), old.stride())
    for fmt in (torch.contiguous_format, FORMATS.get(old.dim())):
        if fmt is not None and old.is_contiguous(memory_format=fmt):
            assert new.is_contiguous(memory_format=fmt), (fmt, new.stride(), old.stride())
    assert new.storage().size() == new.numel()


@pytest.mark.parametrize("shape, layout, dim, removed", [
    ((8, 12, 3, 3), torch.channels_last, 0, [1, 5]),
    ((8, 12, 3, 3), torch.channels_last, 1, [0, 4, 5, 11]),
    ((8, 12, 3, 3), torch.channels_last, 1, list(range(0, 12, 2))),     # runs of one channel
    ((8, 12, 3, 3), torch.channels_last, 1, list(range(1, 12))),        # one channel left
    ((8, 12, 1, 1), torch.channels_last, 1, [3]),       # 1x1: contiguous too, and still channels_last
    ((8, 12, 1, 1), torch.channels_last, 0, [0, 7]),
    ((256, 1024, 1, 1), torch.channels_last, 1, list(range(0, 1024, 2))),     # threaded, runs of one
    ((8, 12, 1, 1), (1, 0, 2, 3), 0, [0, 2, 5]),       # single elements, dimensions of one after them
    ((12, 1, 3, 3), torch.channels_last, 0, [2, 3]),    # depthwise
    ((512, 256, 3, 3), torch.channels_last, 0, [1, 2, 100]),     # large: ATen's rows
    ((256, 512, 3, 3), torch.channels_last, 1, [1, 2, 300]),     # large: threaded runs
    ((4, 6, 3, 3, 3), torch.channels_last_3d, 0, [1]),
    ((4, 6, 3, 3, 3), torch.channels_last_3d, 1, [0, 5]),
    ((4, 6, 3, 3, 3), torch.channels_last_3d, -4, [2]),             # dimension from the end
    ((4, 6, 1, 1, 1), torch.channels_last_3d, 1, [1, 2]),
    ((8, 12, 3, 3), (1, 0, 2, 3), 0, [2, 7]),           # a transposed convolution's order
    ((8, 12, 3, 3), (2, 3, 1, 0), 1, [0, 1, 9]),        # kernel outermost
    ((8, 12, 3, 3), (3, 2, 1, 0), 0, [4]),              # every stride reversed
    ((6, 5, 4), (2, 0, 1), 1, [1, 3]),
    ((10, 7), (1, 0), 0, [0, 9]),                       # a transposed linear weight
    ((10, 7), (1, 0), 1, [6]),
    ((8, 12, 3, 3), torch.contiguous_format, 1, [5]),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bool, torch.float16])
def test_kept_channels_keep_the_layout(shape, layout, dim, removed, dtype, without_kernels):
    t = laid_out((torch.randn(*shape) * 10).to(dtype), layout)
    got = selected_both_ways(t, dim, removed, without_kernels)
    assert got.dtype == dtype and torch.equal(got, t.index_select(dim, keep_of(shape[dim], removed)))
    assert_laid_out_like(got, t, dim % t.dim())


@pytest.mark.parametrize("view, keeps_layout", [
    (lambda base: base.transpose(0, 1), True),          # dense, dimensions swapped
    (lambda base: base.permute(2, 0, 3, 1), True),
    (lambda base: base[1:].transpose(0, 1), True),      # dense, at an offset into its storage
    (lambda base: base[:, 5:], False),                  # gaps
    (lambda base: base[::2], False),
    (lambda base: base[:, :, :1].expand(40, 30, 3, 3), False),     # overlapping
])
def test_kept_channels_of_views(view, keeps_layout, without_kernels):
    """A dense view keeps its order of dimensions in memory; any other view gives a contiguous
    tensor."""
    t = view(torch.randn(40, 30, 3, 3))
    got = selected_both_ways(t, 1, [0, 7, 8], without_kernels)
    assert torch.equal(got, t.index_select(1, keep_of(t.shape[1], [0, 7, 8])))
    if keeps_layout:
        assert not got.is_contiguous()
        assert_laid_out_like(got, t, 1)
    else:
        assert got.is_contiguous()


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


def depthwise(module_cls, channels, multiplier):
    return lambda: module_cls(channels, channels * multiplier, 3, groups=channels)


# (module, prune function, channels to remove, {tensor: (dimension, channels it loses)})
PRUNES = [
    (lambda: nn.Conv2d(6, 8, 3), st.prune_conv, [1, 5], {"weight": (0, [1, 5]), "bias": (0, [1, 5])}),
    (lambda: nn.Conv2d(6, 8, 3), st.prune_related_conv, [0, 2, 3], {"weight": (1, [0, 2, 3])}),
    (lambda: nn.Conv2d(6, 8, 1), st.prune_related_conv, [5], {"weight": (1, [5])}),
    (lambda: nn.Conv2d(6, 8, 1), st.prune_conv, [0, 7], {"weight": (0, [0, 7]), "bias": (0, [0, 7])}),
    (lambda: nn.ConvTranspose2d(6, 8, 3), st.prune_conv, [1, 7], {"weight": (1, [1, 7]), "bias": (0, [1, 7])}),
    (lambda: nn.ConvTranspose2d(6, 8, 3), st.prune_related_conv, [0], {"weight": (0, [0])}),
    (lambda: nn.Conv3d(4, 6, 3), st.prune_conv, [2], {"weight": (0, [2]), "bias": (0, [2])}),
    (lambda: nn.Conv3d(4, 6, 3), st.prune_related_conv, [1, 3], {"weight": (1, [1, 3])}),
    (lambda: nn.ConvTranspose3d(4, 6, 3), st.prune_conv, [0, 5], {"weight": (1, [0, 5]), "bias": (0, [0, 5])}),
    (depthwise(nn.Conv2d, 6, 1), st.prune_conv, [0, 5], {"weight": (0, [0, 5]), "bias": (0, [0, 5])}),
    (depthwise(nn.Conv2d, 6, 2), st.prune_related_conv, [1, 4],
     {"weight": (0, [2, 3, 8, 9]), "bias": (0, [2, 3, 8, 9])}),
    (depthwise(nn.ConvTranspose2d, 6, 2), st.prune_related_conv, [1], {"weight": (0, [1]), "bias": (0, [2, 3])}),
    (depthwise(nn.Conv3d, 4, 1), st.prune_conv, [3], {"weight": (0, [3]), "bias": (0, [3])}),
    (lambda: nn.Linear(10, 7), st.prune_linear, [0, 6], {"weight": (0, [0, 6]), "bias": (0, [0, 6])}),
    (lambda: nn.Linear(10, 7), st.prune_related_linear, [3, 4], {"weight": (1, [3, 4])}),
    (lambda: nn.BatchNorm2d(6), st.prune_batchnorm, [2],
     {"weight": (0, [2]), "bias": (0, [2]), "running_mean": (0, [2]), "running_var": (0, [2])}),
]
LAYOUTS = {     # per rank of a weight: the layouts it is given
    1: [torch.contiguous_format],
    2: [torch.contiguous_format, (1, 0)],
    3: [torch.contiguous_format, (2, 0, 1)],
    4: [torch.contiguous_format, torch.channels_last, (1, 0, 2, 3), (2, 3, 0, 1)],
    5: [torch.contiguous_format, torch.channels_last_3d, (1, 0, 2, 3, 4), (4, 3, 2, 1, 0)],
}


def layout_name(layout):
    return str(layout).replace("torch.", "") if isinstance(layout, torch.memory_format) else \
        "order" + "".join(map(str, layout))


@pytest.mark.parametrize("make, prune, idxs, lost, layout", [
    pytest.param(make, prune, idxs, lost, layout,
                 id=f"{type(make()).__name__}-{prune.__name__}-{k}-{layout_name(layout)}")
    for k, (make, prune, idxs, lost) in enumerate(PRUNES)
    for layout in LAYOUTS[make().weight.dim()]
])
def test_prune_functions_keep_the_layout(make, prune, idxs, lost, layout, without_kernels):
    """Every prune function, through the kernels and through the fallback: the kept channels of
    each tensor (index_select's values) in the tensor's old layout, the same on both paths."""
    torch.manual_seed(0)
    module = make()
    with torch.no_grad():
        module.weight = nn.Parameter(laid_out(module.weight * 1, layout))
        module.weight.requires_grad_(False)     # a frozen weight stays frozen
        for t in module.buffers():
            if t.is_floating_point():
                t.copy_(torch.randn_like(t))
    old = {**module._parameters, **module._buffers}
    native, fallback = copy.deepcopy(module), copy.deepcopy(module)
    assert native.weight.stride() == module.weight.stride()
    prune(native, idxs)
    without_kernels(prune, fallback, idxs)
    for name, value in old.items():
        new, other = getattr(native, name), getattr(fallback, name)
        assert type(new) is type(other) is type(value), name
        assert new.requires_grad == other.requires_grad == value.requires_grad, name
        assert new.shape == other.shape and new.stride() == other.stride() and torch.equal(new, other), name
        if name not in lost:
            assert torch.equal(new, value), name
            continue
        dim, removed = lost[name]
        assert torch.equal(new, value.detach().index_select(dim, keep_of(value.shape[dim], removed))), name
        assert_laid_out_like(new, value, dim)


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


@pytest.mark.parametrize("arch, memory_format", [
    ("resnet18", torch.contiguous_format),
    ("mobilenet_v2", torch.contiguous_format),
    ("densenet121", torch.contiguous_format),
    ("resnet18", torch.channels_last),
    ("mobilenet_v2", torch.channels_last),       # depthwise convolutions
])
def test_pruning_through_kernels_equals_pruning_through_aten(arch, memory_format, monkeypatch):
    model = getattr(torchvision.models, arch)(weights=None).eval().to(memory_format=memory_format)
    x = torch.randn(1, 3, 32, 32).to(memory_format=memory_format)
    native = sweep(copy.deepcopy(model), x)
    monkeypatch.setattr(st, "_kernels", None)
    aten = sweep(copy.deepcopy(model), x)
    a, b = native.state_dict(keep_vars=True), aten.state_dict(keep_vars=True)
    assert a.keys() == b.keys()
    for k in a:
        assert type(a[k]) is type(b[k]) and a[k].requires_grad == b[k].requires_grad, k
        assert a[k].shape == b[k].shape and a[k].stride() == b[k].stride() and torch.equal(a[k], b[k]), k
    assert [m.out_channels for m in native.modules() if isinstance(m, nn.Conv2d)] != \
        [m.out_channels for m in model.modules() if isinstance(m, nn.Conv2d)]


def test_a_channels_last_resnet_stays_channels_last():
    """A channels_last network pruned through the package: every convolution weight is still
    channels_last, and the network holds the values and computes the output of the same network
    pruned in the contiguous layout."""
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval().double()
    x = torch.randn(2, 3, 64, 64, dtype=torch.float64)
    contiguous = sweep(copy.deepcopy(model), x)
    last = sweep(copy.deepcopy(model).to(memory_format=torch.channels_last), x.to(memory_format=torch.channels_last))
    weights = {n: p for n, p in last.named_parameters() if p.dim() == 4}
    assert len(weights) == 20
    for name, weight in weights.items():
        assert weight.is_contiguous(memory_format=torch.channels_last), name
        assert weight.shape[-1] == 1 or not weight.is_contiguous(), name
    a, b = last.state_dict(), contiguous.state_dict()
    assert all(a[k].shape == b[k].shape and torch.equal(a[k], b[k]) for k in a)
    assert a["layer1.0.conv1.weight"].shape[0] < 64 and a["layer4.1.conv2.weight"].shape[0] < 512
    with torch.no_grad():
        got, want = last(x.to(memory_format=torch.channels_last)), contiguous(x)
    torch.testing.assert_close(got, want, rtol=1e-12, atol=1e-12)
