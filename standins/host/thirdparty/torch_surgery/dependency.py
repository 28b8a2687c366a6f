"""Dependency graph of a model's channels, and pruning plans over it.

`DependencyGraph.build_dependency` runs the model once on example inputs (without autograd, in
evaluation mode, with every module's training flag restored afterwards) and records, through a
torch-function mode, how channels flow: which layer produces each value, which operations add,
concatenate, split or reshape values, and which layers consume them. Channels are followed along
one dimension per value (dim 1 of feature maps, the last dimension after a linear layer).

`get_pruning_plan(module, fn, idxs)` closes a request over that graph: every producer and
consumer of a channel that the request removes, through residual additions, concatenations,
splits, reshapes into linear layers, batch norms and depthwise convolutions. The plan reads the
current channel counts from the modules, so a graph held across many prunes stays right.
Operations that the graph cannot follow (grouped convolutions, unknown layers with parameters,
channel-mixing reshapes, the model's inputs) make `get_pruning_plan` raise `PruningError` before
anything changes; `PruningPlan.exec` checks every item before it changes any module.
"""
from collections import deque
import math
import operator

import torch
from torch import nn
import torch.nn.functional as F

from . import structured
from .structured import PruningError

__all__ = ["DependencyGraph", "PruningPlan", "Dependency", "Node", "PruningError",
           "_ViewOP", "_ConcatOP", "_SplitOP", "_ElementWiseOP", "_InputOP", "_UnknownOP"]

Tensor = torch.Tensor
_CONV = structured._CONV
_BATCHNORM = structured._BATCHNORM
_ATTR = "_torch_surgery_value"   # tensor attribute holding (trace token, node, channel dim)


# ----------------------------------------------------------------------------- graph nodes

class _Op:
    """Base of the objects that stand for operations (the `module` of an operation node)."""
    kind = "op"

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


class _SplitOP(_Op):
    """One output of a split or chunk along the channel dimension."""

    def __init__(self, call, index):
        self.call = call      # shared by the outputs of one call: (kind, argument, outputs list)
        self.index = index

    def describe(self):
        return f"{self.call.kind}[{self.index}]"


class _SplitCall:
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


class _ViewOP(_Op):
    """A view, reshape or flatten that merges the dimensions after the channels into them:
    channel c becomes the block c*block .. c*block+block-1 of the output."""

    def __init__(self, name, block):
        self.name = name
        self.block = block

    def describe(self):
        return f"{self.name}, block {self.block}"


class _UnknownOP(_Op):
    """An operation whose channels the graph cannot follow; plans that reach it are refused."""

    def __init__(self, reason):
        self.reason = reason

    def describe(self):
        return self.reason


class Node:
    """A layer or an operation of the traced model, and the value (channels) it produces.

    `module` is the nn.Module for layers, an operation object (`_ViewOP`, `_ConcatOP`, ...) else.
    `inputs` holds the producers of the values it consumes, in call order (with repeats), and
    `outputs` its consumers. `kind` is one of "conv", "depthwise", "grouped", "linear", "bn",
    "elementwise", "concat", "split", "view", "input", "unknown".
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
        if isinstance(self.module, _Op):
            return f"{self.name} ({type(self.module).__name__}: {self.module.describe()})"
        return f"{self.name} ({type(self.module).__name__})"


class Dependency:
    """Element 0 of a plan item: the handler applied to `broken_node`.

    Its text form names the handler ("prune_conv on layer1.0.conv1 (Conv2d)"): "prune_conv" for
    the output channels of a convolution, "prune_related_conv" for its input channels, likewise
    "prune_linear", "prune_related_linear", "prune_batchnorm", and "_prune_view", "_prune_concat",
    "_prune_split", "_prune_elementwise" for operations (which change no tensor).
    """
    __slots__ = ("handler", "broken_node", "count")

    def __init__(self, handler, broken_node, count):
        self.handler = handler          # name of the handler
        self.broken_node = broken_node
        self.count = count              # channels on the pruned side when the plan was made

    def __call__(self, idxs):
        fn = _OP_HANDLERS.get(self.handler) or getattr(structured, self.handler)
        return fn(self.broken_node.module, idxs)

    def __str__(self):
        return f"{self.handler} on {self.broken_node}"

    __repr__ = __str__


def _no_tensor_change(module, idxs):
    return module


_OP_HANDLERS = {name: _no_tensor_change for name in
                ("_prune_view", "_prune_concat", "_prune_split", "_prune_elementwise")}

_SIDE_COUNT = {
    "prune_conv": "out_channels", "prune_related_conv": "in_channels",
    "prune_linear": "out_features", "prune_related_linear": "in_features",
    "prune_batchnorm": "num_features",
}


class PruningPlan:
    """Items (dependency, indices) for removing channels from one layer and all its dependents.

    `plan`: the items, the requested layer first. `modules`: the nn.Modules that `exec` changes,
    each once, in item order; `exec` changes nothing else, and it changes them only by putting new
    Parameters and buffers into `module._parameters` / `module._buffers` and by setting the
    attributes of `structured.CHANNEL_ATTRIBUTES`, so saving those before `exec` and putting them
    back restores every module exactly.
    """

    def __init__(self, items):
        self.plan = items

    @property
    def modules(self):
        seen, mods = set(), []
        for dep, _ in self.plan:
            m = dep.broken_node.module
            if isinstance(m, nn.Module) and id(m) not in seen:
                seen.add(id(m))
                mods.append(m)
        return mods

    def check(self):
        """Raises `PruningError` when an item's indices are not integers, are out of range or
        repeated, would empty a layer, or when a module's channel count changed since the plan
        was made. Returns the items' indices as checked."""
        checked = []
        for dep, idxs in self.plan:
            attr = _SIDE_COUNT.get(dep.handler)
            if attr is None:
                checked.append(idxs)
                continue
            module = dep.broken_node.module
            count = getattr(module, attr)
            if count != dep.count:
                raise PruningError(f"stale plan: {dep.broken_node} has {count} channels on the pruned "
                                   f"side, {dep.count} when the plan was made")
            idxs = structured.check_indices(idxs, count, dep)
            if dep.broken_node.kind == "depthwise" and dep.handler == "prune_conv":
                structured.depthwise_groups(module, idxs, dep)
            checked.append(idxs)
        return checked

    def exec(self, dry_run=False):
        """Checks every item, then applies them in order (with `dry_run`, only checks). Raises on
        a bad plan before any module changes."""
        checked = self.check()
        if dry_run:
            return
        with torch.no_grad():
            for (dep, _), idxs in zip(self.plan, checked):
                dep(idxs)

    def __len__(self):
        return len(self.plan)

    def __iter__(self):
        return iter(self.plan)

    def __str__(self):
        lines = ["-" * 16, " Pruning plan", "-" * 16]
        for dep, idxs in self.plan:
            shown = idxs if len(idxs) <= 12 else f"{list(idxs[:12])}... ({len(idxs)})"
            lines.append(f"[ {dep}, Index={shown} ]")
        return "\n".join(lines)


# ----------------------------------------------------------------------------- tracing

def _func_set(*names_and_objs):
    return {f for f in names_and_objs if f is not None}


_CONV_FUNCS = _func_set(torch.conv1d, torch.conv2d, torch.conv3d,
                        torch.conv_transpose1d, torch.conv_transpose2d, torch.conv_transpose3d)
_LINEAR_FUNCS = _func_set(F.linear)
_BN_FUNCS = _func_set(F.batch_norm)
_CAT_FUNCS = _func_set(torch.cat, getattr(torch, "concat", None))
_SPLIT_FUNCS = _func_set(Tensor.split, torch.split, Tensor.split_with_sizes, torch.split_with_sizes)
_CHUNK_FUNCS = _func_set(Tensor.chunk, torch.chunk)
_VIEW_FUNCS = _func_set(Tensor.view, Tensor.reshape, torch.reshape, torch.flatten, Tensor.flatten,
                        Tensor.view_as, Tensor.reshape_as)
_PERMUTE_FUNCS = _func_set(Tensor.permute, torch.permute)
_TRANSPOSE_FUNCS = _func_set(Tensor.transpose, torch.transpose)
_QUIET_TYPES = (int, float, bool, torch.Size, type(None), str, torch.dtype, torch.device)

# Modules whose whole call is recorded at once (a wrapper of their forward) while the torch-function mode is
# suspended inside them: the prunable layers, and modules that keep channels where they are.
_PASSTHROUGH_MODULES = (
    nn.ReLU, nn.ReLU6, nn.Hardtanh, nn.LeakyReLU, nn.ELU, nn.SELU, nn.CELU, nn.SiLU, nn.GELU, nn.Mish,
    nn.Sigmoid, nn.Tanh, nn.Hardswish, nn.Hardsigmoid, nn.Softplus, nn.Identity,
    nn.Dropout, nn.Dropout1d, nn.Dropout2d, nn.Dropout3d, nn.AlphaDropout,
    nn.MaxPool1d, nn.MaxPool2d, nn.MaxPool3d, nn.AvgPool1d, nn.AvgPool2d, nn.AvgPool3d,
    nn.AdaptiveAvgPool1d, nn.AdaptiveAvgPool2d, nn.AdaptiveAvgPool3d,
    nn.AdaptiveMaxPool1d, nn.AdaptiveMaxPool2d, nn.AdaptiveMaxPool3d, nn.Upsample,
)
_LAYER_MODULES = (*_CONV, nn.Linear, *_BATCHNORM)
try:
    from torch.overrides import _pop_mode, _push_mode
    from torch._C import _set_torch_function_mode, _len_torch_function_stack
except ImportError:         # another release of PyTorch: every operation goes through the mode stack
    _pop_mode = _push_mode = None


_STANDARD_FORWARD = {}


def _standard_forward(module):
    """Whether `module` runs the forward of the torch.nn class it derives from."""
    if "forward" in module.__dict__:
        return False
    cls = type(module)
    known = _STANDARD_FORWARD.get(cls)
    if known is None:
        owner = next((c for c in cls.__mro__ if "forward" in c.__dict__), object)
        known = _STANDARD_FORWARD[cls] = owner.__module__.startswith("torch.nn.")
    return known


def _arg(args, kwargs, pos, name, default=None):
    if len(args) > pos:
        return args[pos]
    return kwargs.get(name, default)


class _Tracer(torch.overrides.TorchFunctionMode):
    """Records, for every tensor computed from the inputs, the node producing its channels."""

    def __init__(self, graph, owners, foreign):
        super().__init__()
        self.direct = False         # set as PyTorch's active mode itself, not through the mode stack
        self.graph = graph
        self.owners = owners        # id(param or buffer) -> prunable module
        self.foreign = foreign      # ids of parameters and buffers of other modules
        self.token = object()
        self.special = {}
        for f in _CONV_FUNCS:
            self.special[f] = self._conv
        for f in _LINEAR_FUNCS:
            self.special[f] = self._linear
        for f in _BN_FUNCS:
            self.special[f] = self._batchnorm
        for f in _CAT_FUNCS:
            self.special[f] = self._cat
        for f in _SPLIT_FUNCS:
            self.special[f] = self._split
        for f in _CHUNK_FUNCS:
            self.special[f] = self._chunk
        for f in _VIEW_FUNCS:
            self.special[f] = self._view
        for f in _PERMUTE_FUNCS:
            self.special[f] = self._permute
        for f in _TRANSPOSE_FUNCS:
            self.special[f] = self._transpose

    # -- whole-module records (wrap); the mode is off inside these modules
    def go_direct(self):
        """When this mode is the only one, PyTorch's operations call it without the mode stack's
        Python wrapper (the stack stays as it is for the operations written in Python)."""
        if _pop_mode is not None and _len_torch_function_stack() == 1:
            self.direct = True
            _set_torch_function_mode(self)

    def after_layer(self, module, inputs, out):
        """Records a call of layer `module` (suspended; `out` is a tensor)."""
        graph = self.graph
        node = graph.module_to_node.get(module) or graph._layer_node(module)
        x = inputs[0] if inputs else None
        linear = node.kind == "linear"
        if isinstance(x, Tensor):
            ann = getattr(x, _ATTR, None)
            if ann is not None and ann[0] is self.token:
                src, want = ann[1], x.dim() - 1 if linear else 1
                if ann[2] != want:
                    src = self._guarded_input(module, x, want, node.kind)
                if src not in node.inputs:
                    node.inputs.append(src)
                if node not in src.outputs:
                    src.outputs.append(node)
        setattr(out, _ATTR, (self.token, node, out.dim() - 1 if linear else 1))

    def after_passthrough(self, module, inputs, out):
        """Records a call of passthrough `module` (suspended)."""
        if len(inputs) == 1 and isinstance(out, Tensor):
            x = inputs[0]
            ann = getattr(x, _ATTR, None)
            if ann is None or ann[0] is not self.token:
                return
            if out is x:                            # in place: the value stays
                return
            cd = ann[2]
            if out.dim() == x.dim() and out.shape[cd] == x.shape[cd]:
                setattr(out, _ATTR, ann)            # same channels, same place
                return
        graph_in = []
        for x in inputs:
            if isinstance(x, Tensor):
                ann = getattr(x, _ATTR, None)
                if ann is not None and ann[0] is self.token:
                    graph_in.append((x, ann[1], ann[2]))
        if graph_in:
            for o in (out if isinstance(out, (tuple, list)) else (out,)):
                if isinstance(o, Tensor):
                    self._follow(module, graph_in, (), o)

    def wrap(self, layers, passthrough):
        """Routes each call of these modules through a recording wrapper (an instance attribute
        `forward`, which the module's call runs instead of its class's forward); returns the
        modules wrapped, for `unwrap`."""
        wrapped = []
        if _pop_mode is None:
            return wrapped
        for modules, after in ((layers, self.after_layer), (passthrough, self.after_passthrough)):
            for m in modules:
                m.__dict__["forward"] = self._recording_forward(m, type(m).forward, after)
                wrapped.append(m)
        return wrapped

    @staticmethod
    def unwrap(wrapped):
        for m in wrapped:
            m.__dict__.pop("forward", None)

    def _recording_forward(self, module, forward, after):
        layer = after == self.after_layer

        def recording_forward(*args, **kwargs):
            # The mode is off while torch.nn's own forward runs. No user code runs there, so a
            # direct mode is switched off without touching the mode stack.
            direct = self.direct
            if direct:
                _set_torch_function_mode(None)
            else:
                _pop_mode()
            try:
                out = forward(module, *args, **kwargs)
                if not layer or isinstance(out, Tensor):
                    after(module, args, out)
            finally:
                if direct:
                    _set_torch_function_mode(self)
                else:
                    _push_mode(self)
            return out
        return recording_forward

    # -- annotations
    def value(self, t):
        ann = getattr(t, _ATTR, None)
        if ann is not None and ann[0] is self.token:
            return ann
        return None

    def mark(self, t, node, cdim):
        setattr(t, _ATTR, (self.token, node, cdim))

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if kwargs is None:
            kwargs = {}
        if not self.direct:
            return self._record(func, args, kwargs)
        _set_torch_function_mode(None)
        try:
            return self._record(func, args, kwargs)
        finally:
            _set_torch_function_mode(self)

    def _record(self, func, args, kwargs):
        out = func(*args, **kwargs)
        if isinstance(out, _QUIET_TYPES):
            return out
        handler = self.special.get(func)
        if handler is None or not handler(func, args, kwargs, out):
            self._generic(func, args, kwargs, out)
        return out

    # -- generic operations: channels pass through, couple several values, or are lost
    def _generic(self, func, args, kwargs, out):
        graph_in, consts = [], []
        for a in args:
            self._collect(a, graph_in, consts)
        for a in kwargs.values():
            self._collect(a, graph_in, consts)
        if not graph_in:
            return
        if isinstance(out, Tensor):
            self._follow(func, graph_in, consts, out)
        elif isinstance(out, (tuple, list)):
            for o in out:
                if isinstance(o, Tensor):
                    self._follow(func, graph_in, consts, o)

    def _collect(self, a, graph_in, consts):
        if isinstance(a, Tensor):
            ann = self.value(a)
            if ann is None:
                consts.append(a)
            else:
                graph_in.append((a, ann[1], ann[2]))
        elif isinstance(a, (tuple, list)):
            for b in a:
                if isinstance(b, Tensor):
                    self._collect(b, graph_in, consts)

    def _follow(self, func, graph_in, consts, o):
        nd = o.dim()
        if nd == 0:
            return
        co, coupled = None, []
        for t, node, cd in graph_in:
            c = t.shape[cd]
            td = t.dim()
            if td == nd:
                oc = cd
            elif nd > cd and o.shape[:cd + 1] == t.shape[:cd + 1]:
                oc = cd
            else:
                oc = cd + nd - td
                if not 0 <= oc < nd:
                    return self._unknown(func, graph_in, o, "changes the channel dimension")
            if o.shape[oc] != c:
                if c == 1:
                    continue        # broadcast along channels: no channel of this input survives
                return self._unknown(func, graph_in, o, "changes the number of channels")
            if co is None:
                co = oc
            elif co != oc:
                return self._unknown(func, graph_in, o, "mixes channel dimensions")
            if node not in coupled:
                coupled.append(node)
        if co is None:
            return
        for k in consts:
            if id(k) in self.foreign:
                return self._unknown(func, graph_in, o, "uses parameters of a layer without prune function")
            if k.dim() and k.numel() > 1:
                kd = co - (nd - k.dim())
                if kd >= 0 and k.shape[kd] > 1:
                    return self._unknown(func, graph_in, o, "uses a constant tensor with per-channel values")
        if len(coupled) == 1:
            self.mark(o, coupled[0], co)
        else:
            node = self.graph._new_op(_ElementWiseOP(_fname(func)), "elementwise", o.shape[co])
            for n in coupled:
                self.graph._link(n, node)
            self.mark(o, node, co)

    def _unknown(self, func, graph_in, o, why):
        cd = 1 if o.dim() > 1 else 0
        node = self.graph._new_op(_UnknownOP(f"{_fname(func)} {why}"), "unknown",
                                  o.shape[cd] if o.dim() else 1)
        for _, n, _ in graph_in:
            if n not in node.inputs:
                self.graph._link(n, node)
        self.mark(o, node, cd)

    def _guarded_input(self, func, t, want_cdim, what):
        """The node of a layer's input `t`, or an unknown node when its channels are elsewhere."""
        ann = self.value(t) if isinstance(t, Tensor) else None
        if ann is None:
            return None
        _, node, cd = ann
        if cd != want_cdim:
            unk = self.graph._new_op(_UnknownOP(f"{what} reads dimension {want_cdim}, channels are in {cd}"),
                                     "unknown", t.shape[want_cdim])
            self.graph._link(node, unk)
            return unk
        return node

    # -- layers
    def _layer(self, weight, *others):
        module = self.owners.get(id(weight)) if weight is not None else None
        if module is None:
            for o in others:
                if o is not None:
                    module = self.owners.get(id(o))
                    if module is not None:
                        break
        return module

    def _conv(self, func, args, kwargs, out):
        x, weight, bias = args[0], _arg(args, kwargs, 1, "weight"), _arg(args, kwargs, 2, "bias")
        module = self._layer(weight)
        if not isinstance(module, _CONV) or weight is not module.weight or bias is not module.bias:
            return False
        node = self.graph._layer_node(module)
        src = self._guarded_input(func, x, 1, "convolution")
        if src is not None:
            self.graph._link(src, node)
        self.mark(out, node, 1)
        return True

    def _linear(self, func, args, kwargs, out):
        x, weight, bias = args[0], _arg(args, kwargs, 1, "weight"), _arg(args, kwargs, 2, "bias")
        module = self._layer(weight)
        if not isinstance(module, nn.Linear) or weight is not module.weight or bias is not module.bias:
            return False
        node = self.graph._layer_node(module)
        src = self._guarded_input(func, x, x.dim() - 1, "linear layer")
        if src is not None:
            self.graph._link(src, node)
        self.mark(out, node, out.dim() - 1)
        return True

    def _batchnorm(self, func, args, kwargs, out):
        x = args[0]
        mean, var = _arg(args, kwargs, 1, "running_mean"), _arg(args, kwargs, 2, "running_var")
        weight, bias = _arg(args, kwargs, 3, "weight"), _arg(args, kwargs, 4, "bias")
        module = self._layer(weight, mean)
        if not isinstance(module, _BATCHNORM) or weight is not module.weight or bias is not module.bias \
                or mean is not module.running_mean or var is not module.running_var:
            return False
        node = self.graph._layer_node(module)
        src = self._guarded_input(func, x, 1, "batch norm")
        if src is not None:
            self.graph._link(src, node)
        self.mark(out, node, 1)
        return True

    # -- channel-structure operations
    def _cat(self, func, args, kwargs, out):
        tensors = _arg(args, kwargs, 0, "tensors")
        dim = _arg(args, kwargs, 1, "dim", 0)
        anns = [self.value(t) for t in tensors]
        cds = {a[2] for a in anns if a is not None}
        if len(cds) != 1 or out.dim() == 0:
            return False
        cd = cds.pop()
        if dim % out.dim() != cd:
            return False            # along another dimension: channels are shared, as in addition
        node = self.graph._new_op(_ConcatOP(), "concat", out.shape[cd])
        for t, a in zip(tensors, anns):
            if a is None:
                src = self.graph._new_op(_InputOP("constant tensor"), "input", t.shape[cd])
            else:
                src = a[1]
            self.graph._link(src, node, repeat=True)
        self.mark(out, node, cd)
        return True

    def _split_outputs(self, x, dim, kind, arg, out):
        ann = self.value(x)
        if ann is None or not isinstance(out, (tuple, list)):
            return False
        _, src, cd = ann
        if dim % x.dim() != cd:
            return False
        call = _SplitCall(kind, arg)
        if call.sizes(x.shape[cd]) != [o.shape[cd] for o in out]:
            return False
        for j, o in enumerate(out):
            node = self.graph._new_op(_SplitOP(call, j), "split", o.shape[cd])
            self.graph._link(src, node)
            call.outputs.append(node)
            self.mark(o, node, cd)
        return True

    def _split(self, func, args, kwargs, out):
        x = args[0]
        size = _arg(args, kwargs, 1, "split_size", None)
        if size is None:
            size = kwargs.get("split_size_or_sections", kwargs.get("split_sizes"))
        dim = _arg(args, kwargs, 2, "dim", 0)
        if isinstance(size, int):
            return self._split_outputs(x, dim, "split", size, out)
        return self._split_outputs(x, dim, "sections", tuple(int(s) for s in size), out)

    def _chunk(self, func, args, kwargs, out):
        x = args[0]
        return self._split_outputs(x, _arg(args, kwargs, 2, "dim", 0), "chunk",
                                   int(_arg(args, kwargs, 1, "chunks")), out)

    def _view(self, func, args, kwargs, out):
        x = args[0]
        ann = self.value(x)
        if ann is None:
            return False
        _, src, cd = ann
        s, so = tuple(x.shape), tuple(out.shape)
        if s == so:
            self.mark(out, src, cd)
            return True
        block = None
        if len(so) > cd and so[:cd] == s[:cd] and s[cd]:
            q = 1
            for k in range(cd + 1, len(s) + 1):
                if so[cd] == s[cd] * q:
                    block = q
                    break
                if k < len(s):
                    q *= s[k]
        if block is None:
            self._unknown(func, [(x, src, cd)], out, "reshapes across the channels")
            return True
        node = self.graph._new_op(_ViewOP(_fname(func), block), "view", so[cd])
        self.graph._link(src, node)
        self.mark(out, node, cd)
        return True

    def _permute(self, func, args, kwargs, out):
        x = args[0]
        ann = self.value(x)
        if ann is None:
            return False
        dims = args[1:] if len(args) > 1 else (kwargs.get("dims"),)
        if len(dims) == 1 and isinstance(dims[0], (tuple, list)):
            dims = dims[0]
        dims = [d % x.dim() for d in dims]
        self.mark(out, ann[1], dims.index(ann[2]))
        return True

    def _transpose(self, func, args, kwargs, out):
        x = args[0]
        ann = self.value(x)
        if ann is None:
            return False
        a = _arg(args, kwargs, 1, "dim0") % x.dim()
        b = _arg(args, kwargs, 2, "dim1") % x.dim()
        cd = ann[2]
        self.mark(out, ann[1], b if cd == a else a if cd == b else cd)
        return True


def _fname(func):
    if isinstance(func, nn.Module):
        return type(func).__name__
    return getattr(func, "__name__", None) or str(func)


# ----------------------------------------------------------------------------- the graph

_LAYER_COUNT = {"conv": "out_channels", "depthwise": "out_channels", "grouped": "out_channels",
                "linear": "out_features", "bn": "num_features"}
_OUT_HANDLER = {"conv": "prune_conv", "depthwise": "prune_conv", "linear": "prune_linear",
                "bn": "prune_batchnorm", "view": "_prune_view", "concat": "_prune_concat",
                "split": "_prune_split", "elementwise": "_prune_elementwise"}
_IN_HANDLER = {"conv": "prune_related_conv", "linear": "prune_related_linear"}
_FN_SIDE = {"prune_conv": "out", "prune_linear": "out", "prune_batchnorm": "out",
            "prune_related_conv": "in", "prune_related_linear": "in"}
_FN_TYPES = {"prune_conv": _CONV, "prune_related_conv": _CONV, "prune_linear": nn.Linear,
             "prune_related_linear": nn.Linear, "prune_batchnorm": _BATCHNORM}


_LAYER_NAMES = {}     # layer class -> names its prune functions handle (None: not a layer)


def _prunable(module):
    """Layers the prune functions handle completely (no parameters or buffers of other names)."""
    cls = type(module)
    try:
        allowed = _LAYER_NAMES[cls]
    except KeyError:
        if issubclass(cls, (*_CONV, nn.Linear)):
            allowed = frozenset(("weight", "bias"))
        elif issubclass(cls, _BATCHNORM):
            allowed = frozenset(("weight", "bias", "running_mean", "running_var", "num_batches_tracked"))
        else:
            allowed = None
        _LAYER_NAMES[cls] = allowed
    return allowed is not None and allowed.issuperset(module._parameters) \
        and allowed.issuperset(module._buffers)


def _named_modules(model):
    """(name, module) of every module of `model` once, in `named_modules()` order (an explicit
    stack instead of nested generators, which cost a step per level of nesting)."""
    seen, out = set(), []
    stack = [("", model)]
    pop, push = stack.pop, stack.extend
    while stack:
        name, m = pop()
        if id(m) in seen:
            continue
        seen.add(id(m))
        out.append((name, m))
        children = m._modules
        if children:
            dot = name + "." if name else ""
            push([(dot + k, c) for k, c in reversed(children.items()) if c is not None])
    return out


class DependencyGraph:
    """Channel dependencies of one model, built from one forward pass (`build_dependency`)."""

    def __init__(self):
        self.model = None
        self.module_to_node = {}
        self.nodes = []
        self._names = {}

    # -- building
    def build_dependency(self, model, example_inputs, **_ignored):
        """Runs `model` once on `example_inputs` (a tensor or a tuple of tensors) and records the
        channel dependencies of every layer that the pass reaches. Returns the graph."""
        self.model = model
        self.module_to_node = {}
        self.nodes = []
        self._names = {}
        owners, foreign = {}, set()
        flags, layers, passthrough = [], [], []
        names = self._names
        for name, m in _named_modules(model):
            names[id(m)] = name or type(m).__name__
            flags.append((m, m.training))
            params, buffers = m._parameters, m._buffers
            if params or buffers:
                own = [t for t in (*params.values(), *buffers.values()) if t is not None]
                if _prunable(m):
                    for t in own:
                        owners[id(t)] = m
                    if _standard_forward(m) and own:
                        layers.append(m)
                else:
                    foreign.update(map(id, own))
            elif isinstance(m, _PASSTHROUGH_MODULES) and _standard_forward(m):
                passthrough.append(m)
        inputs = example_inputs if isinstance(example_inputs, (tuple, list)) else (example_inputs,)
        tracer = _Tracer(self, owners, foreign)
        wrapped = []
        marked = []
        for k, x in enumerate(inputs):
            if isinstance(x, Tensor):
                cd = 1 if x.dim() > 1 else 0
                node = self._new_op(_InputOP(f"input {k}"), "input", x.shape[cd] if x.dim() else 1)
                marked.append((x, getattr(x, _ATTR, None)))
                tracer.mark(x, node, cd)
        try:
            for m, _ in flags:
                m.__dict__["training"] = False      # evaluation mode, without train() overrides
            wrapped = tracer.wrap(layers, passthrough)
            with torch.no_grad(), tracer:
                try:
                    tracer.go_direct()
                    model(*inputs)
                finally:
                    tracer.direct = False
        finally:
            tracer.unwrap(wrapped)
            for m, flag in flags:
                m.__dict__["training"] = flag
            for x, old in marked:
                if old is None:
                    delattr(x, _ATTR)
                else:
                    setattr(x, _ATTR, old)
        return self

    def _new_op(self, op, kind, count):
        node = Node(op, f"{kind}#{len(self.nodes)}", kind, count)
        self.nodes.append(node)
        return node

    def _layer_node(self, module):
        node = self.module_to_node.get(module)
        if node is None:
            if isinstance(module, _CONV):
                kind = structured._conv_kind(module)
                kind = "conv" if kind == "plain" else kind
            elif isinstance(module, nn.Linear):
                kind = "linear"
            else:
                kind = "bn"
            node = Node(module, self._names.get(id(module), type(module).__name__), kind,
                        getattr(module, _LAYER_COUNT[kind]))
            self.module_to_node[module] = node
            self.nodes.append(node)
        return node

    @staticmethod
    def _link(src, dst, repeat=False):
        if repeat or src not in dst.inputs:
            dst.inputs.append(src)
        if dst not in src.outputs:
            src.outputs.append(dst)

    # -- plans
    def get_pruning_plan(self, module, pruning_fn, idxs):
        """Plan for removing channels `idxs` from `module` with `pruning_fn` (one of the prune
        functions of `structured`) and from every layer that depends on them."""
        fname = getattr(pruning_fn, "__name__", None)
        if fname not in _FN_SIDE:
            raise PruningError(f"unknown prune function {pruning_fn!r}")
        if not isinstance(module, _FN_TYPES[fname]):
            raise PruningError(f"{fname} cannot prune a {type(module).__name__}")
        node = self.module_to_node.get(module)
        if node is None:
            raise PruningError(f"{type(module).__name__} {self._names.get(id(module), '')!r} was not "
                               "reached by the forward pass that built the dependency graph")
        return _Planner(self).plan(node, _FN_SIDE[fname], list(idxs))


class _Planner:
    """Closes one request over the graph: the removed channels of every value and layer input."""

    def __init__(self, graph):
        self.graph = graph
        self.counts = {}
        self.offsets = {}
        self.out = {}        # node -> set of removed output channels
        self.inp = {}        # layer node -> set of removed input channels
        self.order = []      # (node, side) in the order first reached
        self.queue = deque()

    # -- current channel counts, read from the modules
    def count(self, node):
        c = self.counts.get(node)
        if c is None:
            kind = node.kind
            attr = _LAYER_COUNT.get(kind)
            if attr is not None:
                c = getattr(node.module, attr)
            elif kind == "elementwise":
                c = self.count(node.inputs[0])
            elif kind == "concat":
                self.concat_offsets(node)
                return self.counts[node]
            elif kind == "split":
                c = self.split_range(node)[1]
            elif kind == "view":
                c = self.count(node.inputs[0]) * node.module.block
            else:
                c = node.trace_count
            self.counts[node] = c
        return c

    def in_count(self, node):
        attr = "in_channels" if node.kind in ("conv", "depthwise", "grouped") else "in_features"
        return getattr(node.module, attr)

    def split_range(self, node):
        call, j = node.module.call, node.module.index
        sizes = call.sizes(self.count(node.inputs[0]))
        if j >= len(sizes):
            return sum(sizes), 0
        return sum(sizes[:j]), sizes[j]

    def concat_offsets(self, node):
        """[(input, offset, count)] of a concatenation, from the current modules (once per plan)."""
        offs = self.offsets.get(node)
        if offs is None:
            offs, o = [], 0
            counts, layer_count = self.counts, _LAYER_COUNT
            for n in node.inputs:
                c = counts.get(n)
                if c is None:
                    attr = layer_count.get(n.kind)
                    # a layer's count read here directly: concatenations in dense blocks have
                    # many inputs, and a plan reads the offsets of every one it reaches
                    c = counts[n] = getattr(n.module, attr) if attr is not None else self.count(n)
                offs.append((n, o, c))
                o += c
            self.offsets[node] = offs
            self.counts[node] = o
        return offs

    # -- closure
    def plan(self, root, side, idxs):
        kind = root.kind
        if side == "out":
            count = self.count(root)
            handler = _OUT_HANDLER[kind] if kind != "grouped" else "prune_conv"
        else:
            count = self.in_count(root)
            handler = _IN_HANDLER.get(kind, "prune_related_conv")
        valid = all(isinstance(i, int) or hasattr(i, "__index__") for i in idxs)
        if valid:
            idxs = [operator.index(i) for i in idxs]
            valid = all(0 <= i < count for i in idxs)
        if not valid or not idxs:
            # nothing to follow: the plan holds the request alone, which exec checks and refuses
            # (or, when empty, applies as a no-op)
            return PruningPlan([(Dependency(handler, root, count), idxs)])
        if kind == "grouped":
            self.refuse_grouped(root)
        removed = set(idxs)
        if side == "out":
            self.reach_value(root, removed)
        elif kind == "depthwise":
            removed = self.depthwise_expand(root, removed)
            self.reach_value(root, removed)
        else:
            self.reach_input(root, removed)
        self.run()
        final = self.out[root] if side == "out" or kind == "depthwise" else self.inp[root]
        if final != removed:
            raise PruningError(f"{root}: channels {sorted(removed)} cannot be removed without channels "
                               f"{sorted(final - removed)} of the same layer; request them together")
        self.verify()
        items = []
        for node, s in self.order:
            if s == "out":
                removed = self.out[node]
                dep = Dependency(_OUT_HANDLER[node.kind], node, self.count(node))
            else:
                removed = self.inp[node]
                dep = Dependency(_IN_HANDLER[node.kind], node, self.in_count(node))
            items.append((dep, sorted(removed)))
        first, first_idxs = items[0]
        if first.broken_node is root and set(first_idxs) == set(idxs):
            items[0] = (first, idxs)        # the request as given, in its order
        return PruningPlan(items)

    def run(self):
        q = self.queue
        while q:
            what, node, arg = q.popleft()
            if what == "v":
                self.value_step(node, arg)
            else:
                self.input_step(node, *arg)

    def reach_value(self, node, removed):
        have = self.out.get(node)
        if have is None:
            have = self.out[node] = set()
            if node.kind in ("input", "unknown", "grouped"):
                self.refuse(node, "value")
            self.order.append((node, "out"))
        new = removed - have
        if new:
            have |= new
            self.queue.append(("v", node, new))

    def reach_input(self, node, removed, src=None):
        """`removed` channels of the value of `src` reach consumer `node` (src None: the layer
        input itself)."""
        self.queue.append(("i", node, (src, removed)))

    def refuse(self, node, how):
        if node.kind == "grouped":
            self.refuse_grouped(node)
        if node.kind == "input":
            raise PruningError(f"pruning would remove channels of {node.module.what}, "
                               "which the model's caller provides")
        raise PruningError(f"pruning cannot follow channels through {node}")

    def refuse_grouped(self, node):
        m = node.module
        raise PruningError(f"{node.name} ({type(m).__name__}) has {m.groups} groups over "
                           f"{m.in_channels} input channels: its channels cannot be removed "
                           "consistently (only plain and depthwise convolutions can)")

    def value_step(self, node, new):
        """New removed channels `new` of node's value: follow them back to the node's inputs
        (when the node shares its channels with them) and on to every consumer."""
        kind = node.kind
        if kind in ("bn", "elementwise"):
            for n in node.inputs:
                self.reach_value(n, new)
        elif kind == "depthwise":
            per = node.module.out_channels // node.module.groups
            back = {i // per for i in new}
            for n in node.inputs:
                self.reach_value(n, back)
        elif kind == "concat":
            lo, hi = min(new), max(new)
            for n, off, c in self.concat_offsets(node):
                if off <= hi and lo < off + c:
                    part = {i - off for i in new if off <= i < off + c}
                    if part:
                        self.reach_value(n, part)
        elif kind == "split":
            off, _ = self.split_range(node)
            self.reach_value(node.inputs[0], {i + off for i in new})
        elif kind == "view":
            b = node.module.block
            self.reach_value(node.inputs[0], {i // b for i in new})
        for consumer in node.outputs:
            self.input_step(consumer, node, new)

    def input_step(self, node, src, new):
        kind = node.kind
        if kind in ("conv", "linear"):
            have = self.inp.get(node)
            if have is None:
                have = self.inp[node] = set()
                self.order.append((node, "in"))
            new = new - have
            if new:
                have |= new
                for n in node.inputs:           # a layer called on several values couples them
                    if n is not src:
                        self.reach_value(n, new)
        elif kind in ("bn", "elementwise"):
            self.reach_value(node, new)
        elif kind == "depthwise":
            self.reach_value(node, self.depthwise_expand(node, new))
            for n in node.inputs:
                if n is not src:
                    self.reach_value(n, new)
        elif kind == "concat":
            for n, off, _ in self.concat_offsets(node):
                if n is src:
                    self.reach_value(node, {i + off for i in new})
        elif kind == "split":
            off, size = self.split_range(node)
            part = {i - off for i in new if off <= i < off + size}
            if part:
                self.reach_value(node, part)
        elif kind == "view":
            b = node.module.block
            self.reach_value(node, {i * b + j for i in new for j in range(b)})
        else:
            self.refuse(node, "input")

    @staticmethod
    def depthwise_expand(node, groups):
        per = node.module.out_channels // node.module.groups
        if per == 1:
            return set(groups)
        return {g * per + j for g in groups for j in range(per)}

    def verify(self):
        """Checks the relations that the closure cannot keep one channel at a time: whole blocks
        through views and depthwise multipliers, and the sizes that splits produce."""
        calls = {}
        for node, side in self.order:
            if side != "out":
                continue
            if node.kind == "view":
                src = self.out.get(node.inputs[0], set())
                b = node.module.block
                if {i * b + j for i in src for j in range(b)} != self.out[node]:
                    raise PruningError(f"{node}: the removed columns do not form whole channels of "
                                       f"{node.inputs[0]}")
            elif node.kind == "depthwise":
                src = set()
                for n in node.inputs:
                    src |= self.out.get(n, set())
                if self.depthwise_expand(node, src) != self.out[node]:
                    raise PruningError(f"{node}: a depthwise convolution loses whole groups only")
            elif node.kind == "split":
                calls[node.module.call] = node
        for call, node in calls.items():
            src = node.inputs[0]
            total = self.count(src)
            removed_in = self.out.get(src, set())
            new_sizes = call.sizes(total - len(removed_in))
            kept = []
            for out in call.outputs:
                off, size = self.split_range(out)
                kept.append(size - len({i for i in removed_in if off <= i < off + size}))
            if new_sizes != kept:
                raise PruningError(f"{node}: after pruning its input to {total - len(removed_in)} channels "
                                   f"the {call.kind} would give parts of {new_sizes} channels, "
                                   f"the pruned parts have {kept}")
