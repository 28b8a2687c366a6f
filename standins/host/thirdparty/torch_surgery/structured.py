"""Prune functions: remove channels from one layer, in place.

Each function takes a module and a sequence of channel indices, checks the request (integers in
range, no duplicates, at least one channel kept) before it changes anything, then replaces the
module's parameters and buffers with new ones that lack the removed channels and updates the
module's channel attributes. Tensors are never changed in place: a caller that keeps the old
Parameter and buffer objects (the entries of ``module._parameters`` and ``module._buffers``) and the
attributes in `CHANNEL_ATTRIBUTES` can put the module back exactly as it was.

Weight layouts: a convolution holds (out, in / groups, k...), a transposed convolution
(in, out / groups, k...), a linear layer (out, in). A depthwise convolution (groups equal to the
input channels, each group giving out / groups outputs) loses whole groups: its input channels,
the output channels of those groups and the group count go together. Other grouped convolutions
are refused.
"""
from functools import lru_cache
import operator

import numpy
import torch
from torch import nn

__all__ = [
    "prune_conv", "prune_related_conv", "prune_linear", "prune_related_linear", "prune_batchnorm",
    "CHANNEL_ATTRIBUTES", "PruningError", "channel_indices",
]

# Attributes that the prune functions change (besides parameters and buffers).
CHANNEL_ATTRIBUTES = ("in_channels", "out_channels", "groups", "in_features", "out_features", "num_features")

_CONV = (nn.Conv1d, nn.Conv2d, nn.Conv3d, nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d)
_TRANSPOSED = (nn.ConvTranspose1d, nn.ConvTranspose2d, nn.ConvTranspose3d)
_BATCHNORM = (nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d)


class PruningError(ValueError):
    """A pruning request or plan that cannot be applied; raised before anything changes."""


class _Checked(list):
    """Indices that have been checked against their module: sorted, unique, in range."""
    __slots__ = ()


def _index(i):
    """A channel number as an int: a Python or NumPy integer, or an integer tensor of one
    element; TypeError for anything else (booleans, floats, float tensors, strings, None)."""
    if isinstance(i, (bool, numpy.bool_)):
        raise TypeError("a boolean is no channel number")
    if isinstance(i, torch.Tensor):
        if i.dim() != 0 or i.dtype == torch.bool or i.is_floating_point() or i.is_complex():
            raise TypeError("only an integer tensor of one element is a channel number")
        return int(i)
    return operator.index(i)


def channel_indices(idxs, what):
    """`idxs` (a list, tuple, range, integer tensor or NumPy integer array) as a list of ints;
    PruningError, naming the request `what`, when it is no sequence of integers."""
    if type(idxs) is list and set(map(type, idxs)) <= _INT:
        return idxs
    if isinstance(idxs, (str, bytes)):
        raise PruningError(f"{what}: channel indices must be integers, got {idxs!r}")
    try:
        return [_index(i) for i in idxs]
    except TypeError:
        shown = list(idxs) if hasattr(idxs, "__iter__") else idxs
        raise PruningError(f"{what}: channel indices must be integers, got {shown!r}") from None


def check_indices(idxs, count, what):
    """Returns `idxs` as a sorted list of ints after checking them against a dimension of `count`
    channels (`what` names the request in messages)."""
    if type(idxs) is _Checked:
        return idxs
    idxs = channel_indices(idxs, what)
    if not idxs:
        return _Checked()
    if min(idxs) < 0 or max(idxs) >= count:
        bad = [i for i in idxs if i < 0 or i >= count]
        raise PruningError(f"{what}: channel indices {bad} out of range for {count} channels")
    if len(set(idxs)) != len(idxs):
        seen, dup = set(), []
        for i in idxs:
            if i in seen:
                dup.append(i)
            seen.add(i)
        raise PruningError(f"{what}: duplicate channel indices {sorted(set(dup))}")
    if len(idxs) >= count:
        raise PruningError(f"{what}: removing {len(idxs)} of {count} channels would leave none")
    return _Checked(sorted(idxs))


_INT = {int}
_set_attr = object.__setattr__     # channel counts are plain attributes; skips Module.__setattr__


@lru_cache(maxsize=512)
def _keep_cached(count, removed):
    # numpy builds the small index faster than a torch mask and nonzero (same int64 values)
    mask = numpy.ones(count, dtype=bool)
    mask[list(removed)] = False
    return torch.from_numpy(numpy.flatnonzero(mask).astype(numpy.int64, copy=False))


def keep_index(count, idxs):
    """Index tensor of the channels of `count` that remain when `idxs` are removed (shared; read only)."""
    return _keep_cached(count, tuple(idxs))


try:
    # copies the kept channels as runs of consecutive channels (ATen's index_select gathers along
    # any dimension but the first one element slice at a time)
    from . import _kernels
except ImportError:     # not built: ATen's index_select gives the same tensors, more slowly
    _kernels = None


def _select_rows(t, dim, keep, out=None):
    """`t.index_select(dim, keep)`, written into `out` (contiguous, of the result's sizes) if given.
    Selecting along dim 1 of a weight whose trailing dimensions hold
    several elements (a 3x3 kernel) is done as a selection of rows of the (out * in, kernel) view,
    which copies whole kernels instead of gathering element by element."""
    if dim == 1 and t.dim() > 2 and t.is_contiguous():
        o, c = t.shape[0], t.shape[1]
        k = t[0, 0].numel()
        if k >= 4 and t.numel() >= 32768:
            rows = (torch.arange(0, o * c, c).unsqueeze(1) + keep).view(-1)
            if out is not None:
                return torch.index_select(t.view(o * c, k), 0, rows, out=out.view(o * keep.numel(), k))
            return t.view(o * c, k).index_select(0, rows).view(o, keep.numel(), *t.shape[2:])
    return torch.index_select(t, dim, keep, out=out)


def _memory_order(t, sizes):
    """The order of t's dimensions in memory, outermost first, for a copy of sizes `sizes`: by
    stride, larger first; equal strides (in a dense tensor, only where a dimension of size one is
    involved) put the dimension larger in `sizes` first, and otherwise keep the order of the
    dimensions (the native kernels use the same order)."""
    strides = t.stride()
    return sorted(range(t.dim()), key=lambda d: (-strides[d], -sizes[d]))


def _select(t, dim, keep):
    """`t.index_select(dim, keep)`, for when the native kernels are not built, laid out as the
    native kernels lay it out: a tensor whose dimensions, taken in their memory order, are
    contiguous (contiguous, channels_last, channels_last_3d, any permutation of a dense layout)
    gives a tensor laid out in the same order; any other gives a contiguous one."""
    dim = dim + t.dim() if dim < 0 else dim
    sizes = list(t.shape)
    sizes[dim] = keep.numel()
    order = _memory_order(t, sizes)
    if order != sorted(order) and t.layout == torch.strided and not t.is_quantized \
            and not t.is_conj() and not t.is_neg():
        src = t.permute(order)
        if src.is_contiguous():
            # the selection over the permuted views whose memory is contiguous
            strides, stride = [0] * len(order), 1
            for d in reversed(order):
                strides[d] = stride
                stride *= max(sizes[d], 1)
            out = torch.empty_strided(sizes, strides, dtype=t.dtype, device=t.device)
            _select_rows(src, order.index(dim), keep.to(t.device), out=out.permute(order))
            return out
    return _select_rows(t, dim, keep).contiguous()


def _select_param(module, name, dim, keep):
    old = module._parameters.get(name)
    if old is not None:
        module._parameters[name] = nn.Parameter(_select(old.detach(), dim, keep), old.requires_grad)


def _select_buffer(module, name, keep):
    old = module._buffers.get(name)
    if old is not None:
        module._buffers[name] = _select(old, 0, keep)


def _select_tensors(module, params, buffers, count, idxs):
    """Replaces the parameters `params` ((name, dim) pairs) and buffers `buffers` (dim 0) of
    `module` by tensors without the channels `idxs` (checked, ascending) of `count`; a new
    Parameter keeps its old requires_grad. Absent and None entries stay as they are."""
    if _kernels is not None:
        _kernels.select_tensors(module, params, buffers, count, idxs, nn.Parameter)
        return
    keep = keep_index(count, idxs)
    for name, dim in params:
        _select_param(module, name, dim, keep)
    for name in buffers:
        _select_buffer(module, name, keep)


_BN_PARAMS = (("weight", 0), ("bias", 0))
_BN_BUFFERS = ("running_mean", "running_var")


def _conv_kind(conv):
    """'plain' (groups 1), 'depthwise' (one group per input channel) or 'grouped'."""
    if conv.groups == 1:
        return "plain"
    if conv.groups == conv.in_channels:
        return "depthwise"
    return "grouped"


def _refuse_grouped(conv):
    raise PruningError(
        f"{type(conv).__name__} with {conv.groups} groups over {conv.in_channels} input channels: "
        "only plain (groups=1) and depthwise (groups=in_channels) convolutions can be pruned")


def _require(module, types, fn):
    if not isinstance(module, types):
        raise PruningError(f"{fn} cannot prune a {type(module).__name__}")


def _prune_depthwise_groups(conv, groups):
    """Removes whole groups (= input channels) of a depthwise convolution."""
    per_group = conv.out_channels // conv.groups
    groups = sorted(groups)
    outs = [g * per_group + j for g in groups for j in range(per_group)]
    if isinstance(conv, _TRANSPOSED):
        _select_tensors(conv, (("weight", 0),), (), conv.in_channels, groups)    # (in, out/groups, k...)
        _select_tensors(conv, (("bias", 0),), (), conv.out_channels, outs)
    else:
        _select_tensors(conv, (("weight", 0), ("bias", 0)), (), conv.out_channels, outs)  # (out, 1, k...)
    _set_attr(conv, "in_channels", conv.in_channels - (len(groups)))
    _set_attr(conv, "out_channels", conv.out_channels - (len(outs)))
    _set_attr(conv, "groups", conv.groups - (len(groups)))


def depthwise_groups(conv, idxs, what="prune_conv"):
    """Groups of a depthwise convolution covered by output channels `idxs`; refuses partial groups."""
    per_group = conv.out_channels // conv.groups
    if per_group == 1:
        return list(idxs)
    chosen = set(idxs)
    groups = sorted({i // per_group for i in idxs})
    for g in groups:
        if any(g * per_group + j not in chosen for j in range(per_group)):
            raise PruningError(
                f"{what}: a depthwise convolution with {per_group} outputs per input channel loses "
                f"whole groups only; output channels {sorted(idxs)} split group {g}")
    return groups


def prune_conv(conv, idxs):
    """Removes output channels `idxs` of a convolution or transposed convolution."""
    _require(conv, _CONV, "prune_conv")
    idxs = check_indices(idxs, conv.out_channels, "prune_conv")
    if not idxs:
        return conv
    kind = _conv_kind(conv)
    if kind == "depthwise":
        _prune_depthwise_groups(conv, depthwise_groups(conv, idxs))
        return conv
    if kind == "grouped":
        _refuse_grouped(conv)
    _select_tensors(conv, (("weight", 1 if isinstance(conv, _TRANSPOSED) else 0), ("bias", 0)), (),
                    conv.out_channels, idxs)
    _set_attr(conv, "out_channels", conv.out_channels - (len(idxs)))
    return conv


def prune_related_conv(conv, idxs):
    """Removes input channels `idxs` of a convolution or transposed convolution (for a depthwise
    one, with the output channels of those groups)."""
    _require(conv, _CONV, "prune_related_conv")
    idxs = check_indices(idxs, conv.in_channels, "prune_related_conv")
    if not idxs:
        return conv
    kind = _conv_kind(conv)
    if kind == "depthwise":
        _prune_depthwise_groups(conv, idxs)
        return conv
    if kind == "grouped":
        _refuse_grouped(conv)
    _select_tensors(conv, (("weight", 0 if isinstance(conv, _TRANSPOSED) else 1),), (), conv.in_channels, idxs)
    _set_attr(conv, "in_channels", conv.in_channels - (len(idxs)))
    return conv


def prune_linear(linear, idxs):
    """Removes output features `idxs` of a linear layer."""
    _require(linear, nn.Linear, "prune_linear")
    idxs = check_indices(idxs, linear.out_features, "prune_linear")
    if not idxs:
        return linear
    _select_tensors(linear, (("weight", 0), ("bias", 0)), (), linear.out_features, idxs)
    _set_attr(linear, "out_features", linear.out_features - (len(idxs)))
    return linear


def prune_related_linear(linear, idxs):
    """Removes input features `idxs` of a linear layer."""
    _require(linear, nn.Linear, "prune_related_linear")
    idxs = check_indices(idxs, linear.in_features, "prune_related_linear")
    if not idxs:
        return linear
    _select_tensors(linear, (("weight", 1),), (), linear.in_features, idxs)
    _set_attr(linear, "in_features", linear.in_features - (len(idxs)))
    return linear


def prune_batchnorm(bn, idxs):
    """Removes channels `idxs` of a batch norm: affine parameters and running statistics."""
    _require(bn, _BATCHNORM, "prune_batchnorm")
    idxs = check_indices(idxs, bn.num_features, "prune_batchnorm")
    if not idxs:
        return bn
    _select_tensors(bn, _BN_PARAMS, _BN_BUFFERS, bn.num_features, idxs)
    _set_attr(bn, "num_features", bn.num_features - (len(idxs)))
    return bn
