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
- "conv", "linear", "batch_norm": a layer's computation when its weight is a layer's own.
"""
import operator

import torch
import torch.nn.functional as F

Tensor = torch.Tensor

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
    for name, spec in _ALONG_F.items():
        add(_functions([name], (F,)), ("along", spec))
    for name, spec in _ALONG.items():
        add(_functions([name], _NAMESPACES), ("along", spec))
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


RULES = _build()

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
