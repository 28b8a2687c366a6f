"""The nodes of a dependency graph: their kinds, in one table, the layers that have nodes of their
own, and the objects that stand for operations (the `module` of an operation node)."""
from torch import nn

from .structured import _BATCHNORM, _CONV


class Kind:
    """What the graph and the planner know of one kind of node.

    `count`/`in_count`: the layer attribute holding its output / input channel count (layers only);
    `out_handler`/`in_handler`: the handler a plan item applies to remove output / input channels
    (operations have handlers that change no tensor); `out_tensors`/`in_tensors`: the names of
    the parameters and buffers those handlers replace; `refused`: plans that reach the node are
    refused.
    """
    __slots__ = ("name", "count", "in_count", "out_handler", "in_handler", "out_tensors", "in_tensors",
                 "refused")

    def __init__(self, name, count=None, in_count=None, out_handler=None, in_handler=None, out_tensors=(),
                 in_tensors=(), refused=False):
        self.name = name
        self.count = count
        self.in_count = in_count
        self.out_handler = out_handler
        self.in_handler = in_handler
        self.out_tensors = out_tensors
        self.in_tensors = in_tensors
        self.refused = refused


_W, _WB, _BN = ("weight",), ("weight", "bias"), ("weight", "bias", "running_mean", "running_var")


KINDS = {k.name: k for k in (
    #    name           count           in_count       out_handler        in_handler         out/in tensors
    Kind("conv",        "out_channels", "in_channels", "prune_conv",      "prune_related_conv",   _WB, _W),
    # a depthwise convolution loses whole groups, their biases with them
    Kind("depthwise",   "out_channels", "in_channels", "prune_conv",      "prune_related_conv",   _WB, _WB),
    Kind("grouped",     "out_channels", "in_channels", "prune_conv",      "prune_related_conv",   _WB, _W,
         refused=True),
    Kind("linear",      "out_features", "in_features", "prune_linear",    "prune_related_linear", _WB, _W),
    Kind("bn",          "num_features", None,          "prune_batchnorm", None,                   _BN),
    Kind("elementwise", out_handler="_prune_elementwise"),
    Kind("concat",      out_handler="_prune_concat"),
    Kind("split",       out_handler="_prune_split"),
    Kind("view",        out_handler="_prune_view"),
    Kind("input",       refused=True),       # a model input: its caller provides the channels
    Kind("output",      refused=True),       # a model output: its caller receives the channels
    Kind("constant",    refused=True),       # a tensor that pruning cannot change
    Kind("opaque",      refused=True),       # an operation or module the graph cannot follow
)}

# handler -> the layer attribute holding the channel count of the side it prunes
HANDLER_COUNT = {}
for _k in KINDS.values():
    if _k.count is not None:
        HANDLER_COUNT[_k.out_handler] = _k.count
    if _k.in_count is not None:
        HANDLER_COUNT[_k.in_handler] = _k.in_count

# handlers of operation nodes: they change no tensor
OP_HANDLERS = frozenset(k.out_handler for k in KINDS.values() if k.count is None and k.out_handler)

# prune function (as given to get_pruning_plan) -> (side it prunes, layer classes it takes)
PRUNE_FUNCTIONS = {
    "prune_conv": ("out", _CONV), "prune_related_conv": ("in", _CONV),
    "prune_linear": ("out", nn.Linear), "prune_related_linear": ("in", nn.Linear),
    "prune_batchnorm": ("out", _BATCHNORM),
}


# ----------------------------------------------------------------------------- layers

_STANDARD_FORWARD = {}


def standard_forward(module):
    """Whether `module` runs the forward of the torch.nn class it derives from."""
    if "forward" in module.__dict__:
        return False
    cls = type(module)
    known = _STANDARD_FORWARD.get(cls)
    if known is None:
        known = _STANDARD_FORWARD[cls] = _forward_owner(cls).__module__.startswith("torch.nn.")
    return known


def _forward_owner(cls):
    return next((c for c in cls.__mro__ if "forward" in c.__dict__), object)


_LAYER_NAMES = {}     # layer class -> names its prune functions handle (None: not a layer)


def _layer_names(cls):
    try:
        return _LAYER_NAMES[cls]
    except KeyError:
        if issubclass(cls, (*_CONV, nn.Linear)):
            allowed = ("weight", "bias")
        elif issubclass(cls, _BATCHNORM):
            allowed = ("weight", "bias", "running_mean", "running_var", "num_batches_tracked")
        else:
            allowed = None
        _LAYER_NAMES[cls] = allowed = None if allowed is None else frozenset(allowed)
        return allowed


def prunable(module):
    """Layers the prune functions handle completely: a convolution, linear layer or batch norm
    running torch.nn's own forward, with no parameters or buffers of other names, and a weight
    of its own for a convolution or linear layer."""
    allowed = _layer_names(type(module))
    if allowed is None or not allowed.issuperset(module._parameters) or not allowed.issuperset(module._buffers):
        return False
    if "num_batches_tracked" not in allowed and module._parameters.get("weight") is None:
        return False    # a convolution or linear layer whose weight is computed (a parametrization)
    return standard_forward(module)


def unprunable_reason(module):
    """Why a convolution, linear layer or batch norm is no layer the prune functions handle
    completely (see `prunable`); None when it is one, or no such layer at all."""
    allowed = _layer_names(type(module))
    if allowed is None:
        return None
    for what, table in (("parameter", module._parameters), ("buffer", module._buffers)):
        extra = [n for n in table if n not in allowed]
        if extra:
            names = ", ".join(repr(n) for n in extra)
            plural = "s" if len(extra) > 1 else ""
            return (f"it holds the {what}{plural} {names} besides its "
                    f"{'weight and bias' if 'running_mean' not in allowed else 'parameters and statistics'}, "
                    f"which its prune function would not change")
    if "running_mean" not in allowed and module._parameters.get("weight") is None:
        if getattr(module, "parametrizations", None) is not None:
            return "its weight is computed by a parametrization, which pruning cannot change"
        return "it has no weight of its own"
    if not standard_forward(module):
        owner = module if "forward" in module.__dict__ else _forward_owner(type(module))
        where = "an instance attribute" if owner is module else f"{owner.__qualname__}.forward"
        return f"it runs a forward of its own ({where}), which its prune function cannot account for"
    return None


def layer_kind(module):
    """The kind of a layer's node: "conv", "depthwise", "grouped", "linear" or "bn"."""
    if isinstance(module, _CONV):
        if module.groups == 1:
            return "conv"
        return "depthwise" if module.groups == module.in_channels else "grouped"
    if isinstance(module, nn.Linear):
        return "linear"
    return "bn"


# ----------------------------------------------------------------------------- operation objects

class _Op:
    """Base of the objects that stand for operations (the `module` of an operation node)."""

    def __repr__(self):
        return f"{type(self).__name__}({self.describe()})"

    def describe(self):
        return ""


class _InputOP(_Op):
    """A value that pruning cannot change: a model input or a constant tensor."""

    def __init__(self, what):
        self.what = what

    def describe(self):
        return self.what


class _OutputOP(_Op):
    """A model output (its `what` names where in the model's result it is)."""

    def __init__(self, what):
        self.what = what

    def describe(self):
        return self.what


class _ElementWiseOP(_Op):
    """An operation whose inputs and output share their channels (addition, multiplication...)."""

    def __init__(self, name):
        self.name = name

    def describe(self):
        return self.name


class _ConcatOP(_Op):
    """Concatenation along the channel dimension; each input takes the next channel range."""

    def describe(self):
        return "cat"


class _SplitCall:
    """One split or chunk call along the channels; its outputs are `_SplitOP` nodes."""

    def __init__(self, kind, arg):
        self.kind = kind      # "chunk", "split" (int size) or "sections" (list of sizes)
        self.arg = arg
        self.outputs = []     # the _SplitOP nodes, in order

    def sizes(self, count):
        """Output sizes that the call gives for an input of `count` channels."""
        if self.kind == "sections":
            return list(self.arg)
        if self.kind == "chunk":
            size = -(-count // self.arg) if count else 0
        else:
            size = self.arg
        if size <= 0:
            return []
        sizes = [size] * (count // size)
        if count % size:
            sizes.append(count % size)
        return sizes


class _SplitOP(_Op):
    """One output of a split or chunk along the channel dimension."""

    def __init__(self, call, index):
        self.call = call
        self.index = index

    def describe(self):
        return f"{self.call.kind}[{self.index}]"


class _ViewOP(_Op):
    """A view, reshape or flatten that merges the dimensions after the channels into them:
    channel c becomes the block c*block .. c*block+block-1 of the output."""

    def __init__(self, name, block):
        self.name = name
        self.block = block

    def describe(self):
        return f"{self.name}, block {self.block}"


class _OpaqueOP(_Op):
    """An operation or a module call whose effect on channels the graph cannot follow; plans that
    reach it are refused. `reason` says why."""

    def __init__(self, reason):
        self.reason = reason

    def describe(self):
        return self.reason


class Node:
    """A layer or an operation of the traced model, and the value (channels) it produces.

    `module` is the nn.Module for layers, an operation object (`_ViewOP`, `_ConcatOP`, ...) else.
    `inputs` holds the producers of the values it consumes, in call order (with repeats), and
    `outputs` its consumers. `kind` names its row of `KINDS`.
    """
    __slots__ = ("module", "name", "kind", "inputs", "outputs", "trace_count")

    def __init__(self, module, name, kind, trace_count):
        self.module = module
        self.name = name
        self.kind = kind
        self.inputs = []
        self.outputs = []
        self.trace_count = trace_count

    def __repr__(self):
        return f"<Node {self}>"

    def __str__(self):
        if isinstance(self.module, _OpaqueOP):
            return f"{self.name}: {self.module.reason}"
        if isinstance(self.module, _Op):
            return f"{self.name} ({type(self.module).__name__}: {self.module.describe()})"
        return f"{self.name} ({type(self.module).__name__})"
