"""How each PyTorch operation maps the channel dimension of its inputs to its outputs.

The tracer looks every recorded function up in `RULES` and applies the rule it names. A rule says
what the operation does to dimensions (which it broadcasts, reduces, pools, permutes, reshapes or
indexes), so that the channels of a value are followed from the operation's arguments, never from
sizes that happen to match. A function without a rule is opaque: when it consumes a value that
carries channels, plans that reach it are refused.

Rules (the tracer has one method per rule name):
- "pointwise": element-wise with broadcasting; dimensions align from the right.
- "channelwise": per-channel values along dim 1 (`prelu`, `instance_norm`, a functional
  `batch_norm`): followed when the channels are in dim 1 and no per-channel tensor takes part.
- ("reduce", position, keyword, default): reduces the dimensions given by that argument (all of
  them when it is absent or None); followed unless the channel dimension is among them.
- ("along", position, keyword, default): works along one dimension (softmax, cumulative sums,
  sorting, normalising): followed unless that dimension holds the channels.
- ("trailing", count): works on the last `count` dimensions (pooling; None: all but the first
  two, as resampling does); followed unless the channels are among them.
- "pad", "layer_norm", "matmul", "rmatmul": as their names say, by the dimensions they touch.
- "constant": a new tensor whose sizes are given explicitly (`new_zeros`, ...): no channels.
- shape rules ("view", "flatten", "permute", "transpose", "unsqueeze", ...): by their dimension
  arguments; "view" by the sizes of the reshape, which define it.
- "cat", "split", "chunk": channel ranges (concatenation, splits along the channels).
- "getitem", "setitem": indexing; a channel dimension that is not taken whole is opaque.
- "conv": opaque (a convolution mixes the channels of its input); "linear": followed when it
  leaves the channels alone; "batch_norm": as "channelwise". A layer's own call is recorded as
  that layer (the tracer is off inside it): these rules see only functional calls, whatever
  weights they use.

The rules read the tensor an operation works on as its first positional argument; the tracer
moves it there when it is passed by keyword (`leading_positional`).

`Rules` holds the method of each rule; the tracer derives from it and gives the rules what they
need of it (the annotations of the arguments, marking outputs, opaque nodes).
"""
import math
import operator

import torch
from torch import nn
import torch.nn.functional as F

from .kinds import _ConcatOP, _ElementWiseOP, _InputOP, _SplitCall, _SplitOP, _ViewOP, unprunable_reason

Tensor = torch.Tensor
ATTR = "_torch_surgery_value"   # tensor attribute holding (trace token, node, channel dim)

_POINTWISE = """
    abs absolute acos arccos acosh arccosh add addcdiv addcmul angle asin arcsin asinh arcsinh atan
    arctan atan2 arctan2 atanh arctanh bitwise_and bitwise_not bitwise_or bitwise_xor ceil clamp clip
    clamp_min clamp_max clone contiguous copysign cos cosh deg2rad detach div divide eq erf erfc
    erfinv exp exp2 expm1 fix float_power floor floor_divide fmax fmin fmod frac ge greater_equal gt
    greater heaviside hypot i0 isfinite isinf isnan isneginf isposinf le less_equal lerp lgamma log
    log10 log1p log2 logaddexp logaddexp2 logical_and logical_not logical_or logical_xor logit lt
    less masked_fill maximum minimum mul multiply mvlgamma nan_to_num ne not_equal neg negative
    nextafter positive pow rad2deg reciprocal relu remainder round rsqrt rsub sgn sigmoid sign signbit
    sin sinc sinh sqrt square sub subtract tan tanh true_divide trunc where xlogy hardshrink
    zeros_like ones_like empty_like full_like rand_like randn_like randint_like
    to type type_as float double half bfloat16 int long short bool byte char cpu cuda
    requires_grad_ zero_ fill_ normal_ uniform_ bernoulli bernoulli_ exponential_ copy_ dropout
    alpha_dropout feature_alpha_dropout
"""

_POINTWISE_F = """
    relu relu_ relu6 elu elu_ selu selu_ celu celu_ leaky_relu leaky_relu_ rrelu rrelu_ gelu silu
    mish hardswish hardsigmoid hardtanh hardtanh_ sigmoid tanh logsigmoid softplus softsign
    softshrink hardshrink tanhshrink threshold threshold_ dropout dropout1d dropout2d dropout3d
    alpha_dropout feature_alpha_dropout
"""

_DUNDER_POINTWISE = """
    add radd iadd sub rsub isub mul rmul imul truediv rtruediv itruediv div rdiv idiv floordiv
    rfloordiv ifloordiv mod rmod imod pow rpow ipow neg pos abs and rand iand or ror ior xor rxor
    ixor invert eq ne lt le gt ge lshift rlshift ilshift rshift rrshift irshift
"""

_CONSTANT = "new_zeros new_ones new_full new_empty new_tensor new"

# reductions: name -> (position of the dimension argument, its keyword)
_REDUCE = {
    "sum": 1, "nansum": 1, "mean": 1, "nanmean": 1, "prod": 1, "amax": 1, "amin": 1, "aminmax": 1,
    "max": 1, "min": 1, "std": 1, "var": 1, "std_mean": 1, "var_mean": 1, "logsumexp": 1, "all": 1,
    "any": 1, "argmax": 1, "argmin": 1, "median": 1, "nanmedian": 1, "mode": 1, "count_nonzero": 1,
    "norm": 2, "quantile": 2, "nanquantile": 2, "kthvalue": 2,
}

# operations along one dimension: name -> (position, keyword, default dimension)
_ALONG = {
    "softmax": (1, "dim", None), "log_softmax": (1, "dim", None), "softmin": (1, "dim", None),
    "cumsum": (1, "dim", None), "cumprod": (1, "dim", None), "cummax": (1, "dim", None),
    "cummin": (1, "dim", None), "logcumsumexp": (1, "dim", None), "sort": (1, "dim", -1),
    "argsort": (1, "dim", -1), "msort": (1, "dim", 0), "topk": (2, "dim", -1),
    "index_select": (1, "dim", None), "narrow": (1, "dim", None), "gather": (1, "dim", None),
    "take_along_dim": (2, "dim", None), "scatter": (1, "dim", None), "scatter_add": (1, "dim", None),
    "index_add": (1, "dim", None), "index_copy": (1, "dim", None), "index_fill": (1, "dim", None),
    "renorm": (2, "dim", None), "diff": (2, "dim", -1),
}
_ALONG_F = {
    "softmax": (1, "dim", None), "log_softmax": (1, "dim", None), "softmin": (1, "dim", None),
    "gumbel_softmax": (4, "dim", -1), "glu": (1, "dim", -1), "normalize": (2, "dim", 1),
}

# pooling and resampling: name -> number of trailing dimensions it works on (None: all but two)
_TRAILING_F = {
    "max_pool1d": 1, "max_pool2d": 2, "max_pool3d": 3, "max_pool1d_with_indices": 1,
    "max_pool2d_with_indices": 2, "max_pool3d_with_indices": 3, "avg_pool1d": 1, "avg_pool2d": 2,
    "avg_pool3d": 3, "adaptive_avg_pool1d": 1, "adaptive_avg_pool2d": 2, "adaptive_avg_pool3d": 3,
    "adaptive_max_pool1d": 1, "adaptive_max_pool2d": 2, "adaptive_max_pool3d": 3,
    "adaptive_max_pool1d_with_indices": 1, "adaptive_max_pool2d_with_indices": 2,
    "adaptive_max_pool3d_with_indices": 3, "lp_pool1d": 1, "lp_pool2d": 2,
    "fractional_max_pool2d": 2, "fractional_max_pool3d": 3, "interpolate": None, "upsample": None,
    "upsample_nearest": None, "upsample_bilinear": None, "grid_sample": None,
}

_SHAPE = {
    "view": "view", "reshape": "view", "view_as": "view", "reshape_as": "view", "unflatten": "view",
    "flatten": "flatten", "permute": "permute", "transpose": "transpose", "swapaxes": "transpose",
    "swapdims": "transpose", "t": "t", "movedim": "movedim", "moveaxis": "movedim",
    "unsqueeze": "unsqueeze", "squeeze": "squeeze", "expand": "expand", "expand_as": "expand",
    "broadcast_to": "expand", "repeat": "repeat", "tile": "repeat", "flip": "flip", "fliplr": "flip",
    "flipud": "flip", "roll": "flip", "rot90": "flip", "select": "select", "unbind": "unbind",
    "cat": "cat", "concat": "cat", "concatenate": "cat", "stack": "stack", "split": "split",
    "split_with_sizes": "split", "chunk": "chunk", "__getitem__": "getitem",
    "__setitem__": "setitem", "matmul": "matmul", "mm": "matmul", "bmm": "matmul",
    "__matmul__": "matmul", "__rmatmul__": "rmatmul",
}

_TRAILING_MODULES = {
    "ReLU": 0, "ReLU6": 0, "Hardtanh": 0, "LeakyReLU": 0, "ELU": 0, "SELU": 0, "CELU": 0, "SiLU": 0,
    "GELU": 0, "Mish": 0, "Sigmoid": 0, "Tanh": 0, "Hardswish": 0, "Hardsigmoid": 0, "Softplus": 0,
    "Identity": 0, "Dropout": 0, "Dropout1d": 0, "Dropout2d": 0, "Dropout3d": 0, "AlphaDropout": 0,
    "MaxPool1d": 1, "MaxPool2d": 2, "MaxPool3d": 3, "AvgPool1d": 1, "AvgPool2d": 2, "AvgPool3d": 3,
    "AdaptiveAvgPool1d": 1, "AdaptiveAvgPool2d": 2, "AdaptiveAvgPool3d": 3, "AdaptiveMaxPool1d": 1,
    "AdaptiveMaxPool2d": 2, "AdaptiveMaxPool3d": 3, "Upsample": None,
}

# Modules without parameters whose whole call is recorded at once (the tracer is off inside
# them): class -> number of trailing dimensions they work on (0: element-wise; None: all but two).
PASSTHROUGH_MODULES = {getattr(torch.nn, name): k for name, k in _TRAILING_MODULES.items()
                       if hasattr(torch.nn, name)}

_NAMESPACES = (torch, Tensor, torch.special, torch.linalg)


def _functions(names, namespaces):
    for name in names:
        for ns in namespaces:
            f = getattr(ns, name, None)
            if callable(f):     # torch.float, torch.bool, ... are dtypes, not functions
                yield f


def _build():
    rules = {}

    def add(funcs, rule):
        for f in funcs:
            rules.setdefault(f, rule)

    # most specific first: setdefault keeps the first rule given to a function
    add([torch.conv1d, torch.conv2d, torch.conv3d, torch.conv_transpose1d, torch.conv_transpose2d,
         torch.conv_transpose3d], ("conv", None))
    add([F.linear], ("linear", None))
    add([F.batch_norm], ("batch_norm", None))
    add([F.prelu, F.instance_norm], ("channelwise", None))
    add([F.layer_norm], ("layer_norm", None))
    add([F.pad], ("pad", None))
    for name, rule in _SHAPE.items():
        add(_functions([name], _NAMESPACES), (rule, None))
    for name, k in _TRAILING_F.items():
        add(_functions([name], (F,)), ("trailing", k))
    for name, dim_arg in _ALONG_F.items():
        add(_functions([name], (F,)), ("along", dim_arg))
    for name, dim_arg in _ALONG.items():
        add(_functions([name], _NAMESPACES), ("along", dim_arg))
    for name, pos in _REDUCE.items():
        add(_functions([name], _NAMESPACES), ("reduce", pos))
    add(_functions(_CONSTANT.split(), (Tensor,)), ("constant", None))
    add(_functions(_POINTWISE_F.split(), (F,)), ("pointwise", None))
    names = _POINTWISE.split()
    add(_functions(names + [n + "_" for n in names], _NAMESPACES), ("pointwise", None))
    add(_functions([f"__{n}__" for n in _DUNDER_POINTWISE.split()], (Tensor,)), ("pointwise", None))
    # properties: x.T, x.mT (transposes), x.data, x.real, x.imag (the same channels)
    for prop, rule in (("T", "T"), ("mT", "mT"), ("H", "T"), ("mH", "mT"),
                       ("data", "pointwise"), ("real", "pointwise"), ("imag", "pointwise")):
        descriptor = getattr(Tensor, prop, None)
        if descriptor is not None and hasattr(descriptor, "__get__"):
            rules.setdefault(descriptor.__get__, (rule, None))
    return rules


_TENSOR_GETITEM = torch._C._TensorBase.__getitem__


def indexing(self, index):
    """`Tensor.__getitem__` while a pass is traced: PyTorch calls torch function modes only for
    an index that is a tuple or a list, so a single index is passed on as a 1-tuple (the same
    indexing), which the mode sees."""
    return _TENSOR_GETITEM(self, index if isinstance(index, tuple) else (index,))


indexing.__name__ = "__getitem__"     # the name refusals show


RULES = _build()
RULES[indexing] = ("getitem", None)

# Names under which operations take the tensor they work on (PyTorch's functions: input; tensor
# methods: self; torch.split: tensor; cat and stack: tensors).
_LEADING = ("input", "self", "tensors", "tensor")


def leading_positional(kwargs):
    """(args, kwargs) of a call whose arguments all came by keyword, with the tensor the
    operation works on moved to the first position; args () when no such keyword is there."""
    for name in _LEADING:
        if name in kwargs:
            rest = dict(kwargs)
            return (rest.pop(name),), rest
    return (), kwargs

# Functions that write into their first argument and return nothing.
WRITES = frozenset((Tensor.__setitem__,))


def arg(args, kwargs, pos, name, default=None):
    """The argument at position `pos` or keyword `name`."""
    if len(args) > pos:
        return args[pos]
    return kwargs.get(name, default)


def dims_of(value, ndim):
    """A dimension argument (an int, a sequence of ints, None for all) as a set of dimensions in
    [0, ndim); None when it is not one."""
    if value is None:
        return set(range(ndim))
    if isinstance(value, (tuple, list, torch.Size)):
        if not value:
            return set(range(ndim))
        try:
            return {operator.index(d) % ndim for d in value} if ndim else set()
        except TypeError:
            return None
    try:
        return {operator.index(value) % ndim} if ndim else set()
    except TypeError:
        return None


def reduce_dims(func, args, kwargs, pos, ndim):
    """The dimensions a reduction reduces, or None when its arguments do not say (named
    dimensions, unusual overloads). `max(a, b)` and `min(a, b)` of two tensors reduce nothing."""
    value = arg(args, kwargs, pos, "dim", None)
    if isinstance(value, Tensor):
        return "binary"
    if isinstance(value, bool):      # std(x, unbiased) and the like: every dimension
        value = kwargs.get("dim")
    return dims_of(value, ndim)


def implicit_softmax_dim(ndim):
    """The dimension softmax chooses when none is given."""
    return 0 if ndim in (0, 1, 3) else 1


def tensors_in(obj):
    """The tensors of a value: itself, or those inside tuples, lists and dicts, in order."""
    if isinstance(obj, Tensor):
        return [obj]
    found = []
    stack = [obj]
    while stack:
        o = stack.pop()
        if isinstance(o, Tensor):
            found.append(o)
        elif isinstance(o, (tuple, list)):
            stack.extend(reversed(o))
        elif isinstance(o, dict):
            stack.extend(reversed(list(o.values())))
    return found


def paths_in(obj, path):
    """(path, tensor) of every tensor of a value, the path written as an index expression."""
    if isinstance(obj, Tensor):
        yield path, obj
    elif isinstance(obj, (tuple, list)):
        for i, o in enumerate(obj):
            yield from paths_in(o, f"{path}[{i}]")
    elif isinstance(obj, dict):
        for k, o in obj.items():
            yield from paths_in(o, f"{path}[{k!r}]")


def fname(func):
    if isinstance(func, nn.Module):
        return type(func).__name__
    name = getattr(func, "__name__", None)
    if name == "__get__":
        owner = getattr(func, "__self__", None)
        return getattr(owner, "__name__", None) or "a tensor property"
    return name or str(func)


class Rules:
    """The rules of `RULES`, one method each (called as `rule(tracer, func, args, kwargs, out,
    parameter)` after the operation ran). They use the tracer's `inputs`, `source`, `mark`,
    `constant_outputs`, `opaque_outputs`, `opaque`, `where`, `link_layer_input` and `channel_from_end`,
    and its `graph`, `owners`, `foreign`, `names`, `token` and `produced`."""

    def _unlisted(self, func, args, kwargs, out):
        """An operation without a rule: its outputs are opaque when it consumes a graph value."""
        srcs, consts = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        for k in consts:
            if id(k) in self.foreign:
                return self.opaque_outputs(func, srcs, out, self._per_channel_text(k, ""))
        return self.opaque_outputs(func, srcs, out, "an operation whose effect on channels the "
                                                    "dependency graph does not know")

    def _constant(self, func, args, kwargs, out, _):
        self.constant_outputs(out)

    # -- element-wise
    def _pointwise(self, func, args, kwargs, out, _):
        # An operation in place on a view changes the tensor it views as well: a followed one
        # couples the same channels, and an opaque one consumes the view's channels, so plans
        # through the viewed tensor reach it either way.
        srcs, consts = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        for o in tensors_in(out):
            self.broadcast(func, srcs, consts, o)

    def broadcast(self, func, srcs, consts, o):
        """Output `o` of a broadcasting operation: the inputs' dimensions align from the right."""
        nd = o.dim()
        if nd == 0:
            return self.opaque_outputs(func, srcs, o, "reduces its inputs to a single value")
        co, coupled = None, []
        oshape = o.shape
        for t, node, cd in srcs:
            oc = cd + nd - t.dim()
            if not 0 <= oc < nd:
                return self.opaque_outputs(func, srcs, o, "changes the channel dimension")
            c = t.shape[cd]
            if oshape[oc] != c:
                if c == 1:
                    continue        # broadcast along channels: no channel of this input survives
                return self.opaque_outputs(func, srcs, o, "changes the number of channels")
            if co is None:
                co = oc
            elif co != oc:
                return self.opaque_outputs(func, srcs, o, "mixes channel dimensions")
            if node not in coupled:
                coupled.append(node)
        if co is None:              # only single-channel values, broadcast: nothing to follow
            return self.constant_outputs(o)
        for k in consts:
            kn = k.dim()
            if kn and k.numel() > 1:
                kd = co - (nd - kn)
                if kd >= 0 and k.shape[kd] > 1:
                    return self.opaque_outputs(func, srcs, o, self._per_channel_text(
                        k, "uses a constant tensor with per-channel values"))
        self.couple(func, coupled, o, co)

    def couple(self, func, nodes, o, oc):
        """Marks `o` (channels in dimension `oc`) with the one node of `nodes`, or with an
        element-wise node that couples them all."""
        nodes = list(dict.fromkeys(nodes))
        if len(nodes) == 1:
            return self.mark(o, nodes[0], oc)
        node = self.graph._new_op(_ElementWiseOP(fname(func)), "elementwise", o.shape[oc])
        for n in nodes:
            self.graph._link(n, node)
        self.mark(o, node, oc)

    def layer_name(self, module):
        """A module as messages name it: "layer1.0.conv1 (Conv2d)"."""
        return f"{self.names.get(id(module), '')} ({type(module).__name__})"

    def _per_channel_text(self, k, text):
        """Why a per-channel tensor `k` makes an operation opaque: the layer whose parameter it
        is, or `text`."""
        owner = self.owners.get(id(k))
        if owner is not None:
            return f"uses parameters of {self.layer_name(owner)} outside that layer's own call"
        owner = self.foreign.get(id(k))
        if owner is None:
            return text
        reason = unprunable_reason(owner)
        if reason is not None:
            return f"uses parameters of {self.layer_name(owner)}, which pruning cannot change: {reason}"
        return f"uses parameters of {self.layer_name(owner)}, a layer without prune function"

    def _channelwise(self, func, args, kwargs, out, _):
        """Per-channel values along dimension 1 (prelu, instance norm, a functional batch norm)."""
        srcs, consts = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        x = args[0] if args else None
        if len(srcs) != 1 or srcs[0][0] is not x:
            return self.opaque_outputs(func, srcs, out, "computes its per-channel values from the model's values")
        _, node, cd = srcs[0]
        if cd != (1 if x.dim() > 1 else 0):
            return self.opaque_outputs(func, srcs, out, "works per channel of dimension 1, the channels "
                                                        f"are in dimension {cd}")
        for k in consts:
            if k.numel() > 1:
                return self.opaque_outputs(func, srcs, out, self._per_channel_text(k, "uses per-channel values"))
        for o in tensors_in(out):
            self.mark(o, node, cd)

    # -- reductions and operations along a dimension
    def _first_input(self, func, args, kwargs, out):
        """(tensor, node, cdim) of the first argument when it is the only graph input; else the
        outputs are marked (constant or opaque) and None is returned."""
        srcs, _ = self.inputs(args, kwargs)
        if not srcs:
            self.constant_outputs(out)
            return None
        x = args[0] if args else None
        if len(srcs) != 1 or srcs[0][0] is not x:
            self.opaque_outputs(func, srcs, out, "combines the model's values in a way the dependency "
                                                 "graph does not follow")
            return None
        return srcs[0]

    def _reduce(self, func, args, kwargs, out, pos):
        x = args[0] if args else None
        if isinstance(x, Tensor) and reduce_dims(func, args, kwargs, pos, x.dim()) == "binary":
            return self._pointwise(func, args, kwargs, out, None)
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        td = t.dim()
        dims = reduce_dims(func, args, kwargs, pos, td)
        if dims is None:
            return self.opaque_outputs(func, [src], out, "reduces dimensions the dependency graph cannot tell")
        if cd in dims:
            return self.opaque_outputs(func, [src], out, "reduces the channel dimension")
        for o in tensors_in(out):
            nd = o.dim()
            if nd == td:
                oc = cd
            elif nd == td - len(dims):
                oc = cd - sum(1 for d in dims if d < cd)
            else:
                self.opaque_outputs(func, [src], o, "reduces dimensions the dependency graph cannot tell")
                continue
            self.mark(o, node, oc)

    def _along(self, func, args, kwargs, out, dim_arg):
        pos, key, default = dim_arg
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        td = t.dim()
        dim = arg(args, kwargs, pos, key, default)
        if dim is None and fname(func) in ("softmax", "log_softmax", "softmin"):
            dim = implicit_softmax_dim(td)
        dims = dims_of(dim, td) if dim is not None else None
        if dims is None or len(dims) != 1:
            return self.opaque_outputs(func, [src], out, "works along dimensions the dependency graph cannot tell")
        if cd in dims:
            return self.opaque_outputs(func, [src], out, "works along the channel dimension")
        self._keep_channels(func, src, out)

    def _trailing(self, func, args, kwargs, out, count):
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        td = t.dim()
        k = td - 2 if count is None else count
        if cd >= td - k:
            return self.opaque_outputs(func, [src], out, "pools or resamples the channel dimension")
        self._keep_channels(func, src, out)

    def _keep_channels(self, func, src, out):
        """Marks every output of as many dimensions as the input `src` with its channels where
        they were."""
        t, node, cd = src
        td = t.dim()
        for o in tensors_in(out):
            if o.dim() != td:
                self.opaque_outputs(func, [src], o, "changes the dimensions")
                continue
            self.mark(o, node, cd)

    def _pad(self, func, args, kwargs, out, _):
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        pad = arg(args, kwargs, 1, "pad", ())
        td = t.dim()
        for i in range(len(pad) // 2):
            if (pad[2 * i] or pad[2 * i + 1]) and td - 1 - i == cd:
                return self.opaque_outputs(func, [src], out, "pads the channel dimension")
        self.mark(out, node, cd)

    def _layer_norm(self, func, args, kwargs, out, _):
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        shape = arg(args, kwargs, 1, "normalized_shape", ())
        k = 1 if isinstance(shape, int) else len(shape)
        if cd >= t.dim() - k:
            return self.opaque_outputs(func, [src], out, "normalises over the channel dimension")
        self.mark(out, node, cd)

    # -- the functions of layers, called outside a layer's own call
    def _conv(self, func, args, kwargs, out, _):
        srcs, _ = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        weight = arg(args, kwargs, 1, "weight")
        module = self.owners.get(id(weight))
        if module is not None:
            why = f"uses the weight of {self.layer_name(module)} outside that layer's own call"
        else:
            module = self.foreign.get(id(weight))
            reason = None if module is None else unprunable_reason(module)
            if reason is None:
                why = "uses a weight that is no layer's own"
            else:
                why = f"runs the convolution of {self.layer_name(module)}, which pruning cannot change: {reason}"
        self.opaque_outputs(func, srcs, out, why)

    def _linear(self, func, args, kwargs, out, _):
        # a linear map by a weight the plan does not change (a layer's weight used here is
        # recorded as a use, which refuses the plans that would change it): followed when it
        # leaves the channels alone
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        if cd == t.dim() - 1:
            return self.opaque_outputs(func, [src], out, "contracts the channel dimension")
        self.mark(out, node, cd)

    def _batch_norm(self, func, args, kwargs, out, _):
        self._channelwise(func, args, kwargs, out, None)

    # -- shapes
    def _view(self, func, args, kwargs, out, _):
        # the target sizes (or the tensor whose sizes view_as takes) carry no channels
        src = self._first_input(func, args[:1], {}, out)
        if src is None:
            return
        x, node, cd = src
        s, so = tuple(x.shape), tuple(out.shape)
        if s == so:
            return self.mark(out, node, cd)
        found = _reshape_channel(s, so, cd)
        if found is None:
            return self.opaque_outputs(func, [src], out, "reshapes across the channels")
        self._view_node(func, node, out, *found)

    def _view_node(self, func, node, out, oc, block):
        """Marks `out` with a view node fed by `node`: the channels in dimension `oc`, each a
        block of `block` elements."""
        view = self.graph._new_op(_ViewOP(fname(func), block), "view", out.shape[oc])
        self.graph._link(node, view)
        self.mark(out, view, oc)

    def _flatten(self, func, args, kwargs, out, _):
        src = self._first_input(func, args[:1], {}, out)
        if src is None:
            return
        x, node, cd = src
        s, so = tuple(x.shape), tuple(out.shape)
        if s == so:
            return self.mark(out, node, cd)
        td = len(s)
        start = operator.index(arg(args, kwargs, 1, "start_dim", 0)) % td
        end = operator.index(arg(args, kwargs, 2, "end_dim", -1)) % td
        if cd < start:
            oc, block = cd, 1
        elif cd > end:
            oc, block = cd - (end - start), 1
        elif cd == start:
            oc, block = cd, math.prod(s[cd + 1:end + 1])
        else:
            return self.opaque_outputs(func, [src], out, "flattens the channels together with the "
                                                         "dimensions before them")
        self._view_node(func, node, out, oc, block)

    def _moved(self, func, args, kwargs, out, where, removes="moves the channel dimension where the "
                                                             "dependency graph cannot tell"):
        """Marks `out` with the first argument's node at `where(cd, ndim)`; None there means the
        operation does what `removes` says to the channel dimension."""
        src = self._first_input(func, args[:1], {}, out)
        if src is None:
            return
        x, node, cd = src
        oc = where(cd, x.dim())
        if oc is None:
            return self.opaque_outputs(func, [src], out, removes)
        for o in tensors_in(out):
            self.mark(o, node, oc)

    def _permute(self, func, args, kwargs, out, _):
        dims = args[1:] if len(args) > 1 else (kwargs.get("dims"),)
        if len(dims) == 1 and isinstance(dims[0], (tuple, list, torch.Size)):
            dims = dims[0]

        def where(cd, nd):
            order = [operator.index(d) % nd for d in dims]
            return order.index(cd) if cd in order else None
        self._moved(func, args, kwargs, out, where)

    def _transpose(self, func, args, kwargs, out, _):
        def where(cd, nd):
            a = operator.index(arg(args, kwargs, 1, "dim0")) % nd
            b = operator.index(arg(args, kwargs, 2, "dim1")) % nd
            return b if cd == a else a if cd == b else cd
        self._moved(func, args, kwargs, out, where)

    def _t(self, func, args, kwargs, out, _):
        self._moved(func, args, kwargs, out, lambda cd, nd: (1 - cd) if nd == 2 else cd)

    def _T(self, func, args, kwargs, out, _):
        self._moved(func, args, kwargs, out, lambda cd, nd: nd - 1 - cd)

    def _mT(self, func, args, kwargs, out, _):
        self._moved(func, args, kwargs, out,
                    lambda cd, nd: nd - 2 if cd == nd - 1 else nd - 1 if cd == nd - 2 else cd)

    def _movedim(self, func, args, kwargs, out, _):
        def where(cd, nd):
            src = arg(args, kwargs, 1, "source")
            dst = arg(args, kwargs, 2, "destination")
            src = [src] if isinstance(src, int) else list(src)
            dst = [dst] if isinstance(dst, int) else list(dst)
            src = [operator.index(d) % nd for d in src]
            dst = [operator.index(d) % nd for d in dst]
            if cd in src:
                return dst[src.index(cd)]
            rest = [d for d in range(nd) if d not in src]
            free = [d for d in range(nd) if d not in dst]
            return free[rest.index(cd)]
        self._moved(func, args, kwargs, out, where)

    def _unsqueeze(self, func, args, kwargs, out, _):
        def where(cd, nd):
            d = operator.index(arg(args, kwargs, 1, "dim"))
            d = d if d >= 0 else d + nd + 1
            return cd + 1 if d <= cd else cd
        self._moved(func, args, kwargs, out, where)

    def _squeeze(self, func, args, kwargs, out, _):
        x = args[0]

        def where(cd, nd):
            dim = arg(args, kwargs, 1, "dim")
            shape = x.shape
            if dim is None:
                removed = [d for d in range(nd) if shape[d] == 1]
            else:
                dims = dims_of(dim, nd) or set()
                removed = [d for d in dims if shape[d] == 1]
            if cd in removed:
                return None
            return cd - sum(1 for d in removed if d < cd)
        self._moved(func, args, kwargs, out, where, "squeezes away the channel dimension")

    def _select(self, func, args, kwargs, out, _):
        def where(cd, nd):
            d = operator.index(arg(args, kwargs, 1, "dim")) % nd
            return None if d == cd else cd - (d < cd)
        self._moved(func, args, kwargs, out, where, "selects one channel")

    def _unbind(self, func, args, kwargs, out, _):
        def where(cd, nd):
            d = operator.index(arg(args, kwargs, 1, "dim", 0)) % nd
            return None if d == cd else cd - (d < cd)
        self._moved(func, args, kwargs, out, where, "takes the channels apart into separate tensors")

    def _flip(self, func, args, kwargs, out, _):
        name = fname(func)
        if name == "fliplr":
            dims = (1,)
        elif name == "flipud":
            dims = (0,)
        elif name == "roll":
            dims = arg(args, kwargs, 2, "dims")
            if dims is None:
                return self._unlisted(func, args, kwargs, out)
        elif name == "rot90":
            dims = arg(args, kwargs, 2, "dims", (0, 1))
        else:
            dims = arg(args, kwargs, 1, "dims")
        self._moved(func, args, kwargs, out,
                    lambda cd, nd: None if cd in (dims_of(dims, nd) or {cd}) else cd,
                    "reorders the channels")

    def _expand(self, func, args, kwargs, out, _):
        # expand, expand_as, broadcast_to: broadcasting, as an element-wise operation does
        self._pointwise(func, args, kwargs, out, None)

    def _repeat(self, func, args, kwargs, out, _):
        # repeat, tile: leading new dimensions; channels repeated change the channel count
        self._pointwise(func, args[:1], {}, out, None)

    def _getitem(self, func, args, kwargs, out, _):
        x, index = args[0], args[1]
        srcs, _ = self.inputs((x,), {})
        index_srcs, _ = self.inputs(index if isinstance(index, tuple) else (index,), {})
        if not srcs and not index_srcs:
            return self.constant_outputs(out)
        if index_srcs or not srcs:
            return self.opaque_outputs(func, srcs + index_srcs, out, "indexes with the model's values")
        _, node, cd = srcs[0]
        oc = _indexed_channel(index, cd, x.dim())
        if isinstance(oc, str):
            return self.opaque_outputs(func, srcs, out, oc)
        self.mark(out, node, oc)

    def _setitem(self, func, args, kwargs, out, _):
        x = args[0]
        srcs, _ = self.inputs(args, kwargs)
        if not srcs:
            return
        if isinstance(x, Tensor):
            node = self.opaque(f"{fname(func)} in {self.where()}", "writes into part of a tensor",
                               [n for _, n, _ in srcs], x.shape[1] if x.dim() > 1 else 1)
            self.mark(x, node, 1 if x.dim() > 1 else 0)

    def _matmul(self, func, args, kwargs, out, _, swap=False):
        other = arg(args, kwargs, 1, "other", kwargs.get("mat2"))
        if not args or other is None:
            return self._unlisted(func, args, kwargs, out)
        a, b = (other, args[0]) if swap else (args[0], other)
        srcs, consts = self.inputs((a, b), {})
        if not srcs:
            return self.constant_outputs(out)
        nd = out.dim()
        co, coupled = None, []
        for t, role in ((a, 0), (b, 1)):
            if not isinstance(t, Tensor):
                return self._unlisted(func, args, kwargs, out)
            ann = self.source(t)
            if ann[1] is None:
                continue
            td, cd = t.dim(), ann[2]
            if td < 2 or nd < 2:
                return self.opaque_outputs(func, srcs, out, "multiplies vectors over the channels")
            if cd == td - 1 - role:
                return self.opaque_outputs(func, srcs, out, "contracts the channel dimension")
            if role == 0 and cd == td - 2:
                oc = nd - 2
            elif role == 1 and cd == td - 1:
                oc = nd - 1
            else:
                oc = cd + nd - td
            if t.shape[cd] != out.shape[oc]:
                if t.shape[cd] == 1:
                    continue
                return self.opaque_outputs(func, srcs, out, "changes the number of channels")
            if co is None:
                co = oc
            elif co != oc:
                return self.opaque_outputs(func, srcs, out, "mixes channel dimensions")
            coupled.append(ann[1])
        if co is None:
            return self.constant_outputs(out)
        if co < nd - 2:
            for k in consts:
                kd = co - (nd - k.dim())
                if 0 <= kd < k.dim() - 2 and k.shape[kd] > 1:
                    return self.opaque_outputs(func, srcs, out, "uses a constant tensor with per-channel values")
        self.couple(func, coupled, out, co)

    def _rmatmul(self, func, args, kwargs, out, _):
        self._matmul(func, args, kwargs, out, None, swap=True)

    # -- channel ranges
    def _cat(self, func, args, kwargs, out, _):
        tensors = arg(args, kwargs, 0, "tensors")
        dim = arg(args, kwargs, 1, "dim", 0)
        # written for speed: dense blocks concatenate dozens of values per call
        token = self.token
        anns = [getattr(t, ATTR, None) for t in tensors]
        for i, ann in enumerate(anns):
            if ann is None or ann[0] is not token:
                anns[i] = self.source(tensors[i])
        cds = {ann[2] for ann in anns if ann[1] is not None}
        if not cds:
            return self.constant_outputs(out)
        nd = out.dim()
        if nd == 0 or len(cds) != 1:
            return self.opaque_outputs(func, _graph_inputs(tensors, anns), out,
                                       "joins values whose channels lie in different dimensions")
        cd = cds.pop()
        if operator.index(dim) % nd != cd:
            # along another dimension: every input keeps its channels, which they share
            for t, ann in zip(tensors, anns):
                if ann[1] is None and t.dim() == nd and t.shape[cd] > 1:
                    return self.opaque_outputs(func, _graph_inputs(tensors, anns), out,
                                               "joins the channels with a constant tensor's")
            return self.broadcast(func, _graph_inputs(tensors, anns), [], out)
        graph = self.graph
        node = graph._new_op(_ConcatOP(), "concat", out.shape[cd])
        inputs = node.inputs
        for t, ann in zip(tensors, anns):
            src = ann[1]
            if src is None:
                src = graph._new_op(_InputOP(f"a constant tensor that cat in {self.where()} joins"),
                                    "constant", t.shape[cd])
            inputs.append(src)
            outputs = src.outputs
            if not outputs or outputs[-1] is not node and node not in outputs:
                outputs.append(node)
        self.mark(out, node, cd)

    def _stack(self, func, args, kwargs, out, _):
        tensors = arg(args, kwargs, 0, "tensors")
        dim = operator.index(arg(args, kwargs, 1, "dim", 0))
        srcs, consts = self.inputs((tensors,), {})
        if not srcs:
            return self.constant_outputs(out)
        cds = {cd for _, _, cd in srcs}
        if len(cds) != 1:
            return self.opaque_outputs(func, srcs, out, "joins values whose channels lie in different dimensions")
        cd = cds.pop()
        td = srcs[0][0].dim()
        d = dim % (td + 1)
        oc = cd + 1 if d <= cd else cd
        for k in consts:
            if k.dim() == td and k.shape[cd] > 1:
                return self.opaque_outputs(func, srcs, out, "joins the channels with a constant tensor's")
        self.couple(func, [n for _, n, _ in srcs], out, oc)

    def _split_outputs(self, func, args, kwargs, out, kind, size, dim):
        src = self._first_input(func, args[:1], {}, out)
        if src is None:
            return
        x, node, cd = src
        outs = tensors_in(out)
        if operator.index(dim) % x.dim() != cd:
            for o in outs:
                self.mark(o, node, cd)      # along another dimension: every part keeps the channels
            return
        call = _SplitCall(kind, size)
        if call.sizes(x.shape[cd]) != [o.shape[cd] for o in outs]:
            return self.opaque_outputs(func, [src], out, "splits the channels in a way the dependency "
                                                         "graph does not follow")
        for j, o in enumerate(outs):
            part = self.graph._new_op(_SplitOP(call, j), "split", o.shape[cd])
            self.graph._link(node, part)
            call.outputs.append(part)
            self.mark(o, part, cd)

    def _split(self, func, args, kwargs, out, _):
        size = arg(args, kwargs, 1, "split_size", None)
        if size is None:
            size = kwargs.get("split_size_or_sections", kwargs.get("split_sizes"))
        dim = arg(args, kwargs, 2, "dim", 0)
        if isinstance(size, int):
            return self._split_outputs(func, args, kwargs, out, "split", size, dim)
        return self._split_outputs(func, args, kwargs, out, "sections", tuple(int(s) for s in size), dim)

    def _chunk(self, func, args, kwargs, out, _):
        self._split_outputs(func, args, kwargs, out, "chunk", int(arg(args, kwargs, 1, "chunks")),
                            arg(args, kwargs, 2, "dim", 0))


def _graph_inputs(tensors, anns):
    """[(tensor, node, cdim)] of the tensors whose annotation has a node."""
    return [(t, a[1], a[2]) for t, a in zip(tensors, anns) if a[1] is not None]


# function -> (the method of its rule, the rule's parameter)
RULE_METHODS = {f: (getattr(Rules, "_" + rule), param) for f, (rule, param) in RULES.items()}


def _reshape_channel(s, so, cd):
    """Where the channels of dimension `cd` of shape `s` are after a reshape to `so`:
    (dimension, block) when the dimensions before the channels hold the same elements (reshaped
    among themselves) and the channel dimension, merged with whole dimensions after it into
    blocks of `block` elements, is one dimension of `so`; else None."""
    before = math.prod(s[:cd])
    channels = s[cd]
    blocks, b = [], 1
    for size in (1, *s[cd + 1:]):
        b *= size
        blocks.append(b)
    p = 1
    for oc, size in enumerate(so):
        if p == before:
            for block in blocks:
                if size == channels * block:
                    return oc, block
        p *= size
        if p > before and before:
            break
    return None


def _indexed_channel(index, cd, nd):
    """The output dimension of the channels of dimension `cd` after `x[index]`, or the reason
    why they cannot be followed: the index does not take the channel dimension whole (an
    integer, a slice with bounds), or it uses advanced indexing (tensors, lists, booleans)."""
    items = index if isinstance(index, tuple) else (index,)
    if any(isinstance(i, (Tensor, list, bool)) for i in items):
        return "indexes with tensors, lists or booleans (advanced indexing)"
    used = sum(1 for i in items if i is not None and i is not Ellipsis)
    expanded = []
    for i in items:
        if i is Ellipsis:
            expanded.extend([slice(None)] * (nd - used))
        else:
            expanded.append(i)
    dim, out = 0, 0
    for i in expanded:
        if i is None:
            out += 1
            continue
        if isinstance(i, slice):
            if dim == cd:
                full = i.start in (None, 0) and i.stop is None and i.step in (None, 1)
                return out if full else "indexes the channel dimension: takes a slice of the channels"
            dim += 1
            out += 1
            continue
        try:
            operator.index(i)
        except TypeError:
            return "indexes with values the dependency graph does not know"
        if dim == cd:
            return "indexes the channel dimension: takes one channel"
        dim += 1
    return out + (cd - dim)
