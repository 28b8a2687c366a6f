"""Dependency graph of a model's channels, and pruning plans over it.

`DependencyGraph.build_dependency` runs the model once on example inputs (without autograd, in
evaluation mode, with every module's training flag restored afterwards) and records how channels
flow (`tracer`): which layer produces each value, which operations add, concatenate, split or
reshape values, and which layers consume them. How each operation maps the channel dimension
comes from what it does (`semantics`).

`get_pruning_plan(module, fn, idxs)` closes a request over that graph (`planner`): every producer
and consumer of a channel that the request removes, through residual additions, concatenations,
splits, reshapes into linear layers, batch norms and depthwise convolutions. The plan reads the
current channel counts from the modules, so a graph held across many prunes stays right. Plans
that reach what the graph cannot follow (grouped convolutions, operations and module calls it
cannot see into, channel-mixing reshapes and reductions, the model's inputs and outputs) make
`get_pruning_plan` raise `PruningError` before anything changes; `PruningPlan.exec` checks every
item before it changes any module.
"""
import torch
from torch import nn

from . import structured  # noqa: F401  (the prune functions, reachable from here too)
from .kinds import (KINDS, PRUNE_FUNCTIONS, Kind, Node, _ConcatOP, _ElementWiseOP, _InputOP, _OpaqueOP,
                    _OutputOP, _SplitOP, _ViewOP, layer_kind)
from .plan import Dependency, PruningPlan
from .planner import Planner
from .semantics import PASSTHROUGH_MODULES
from .structured import _BATCHNORM, _CONV, PruningError
from .tracer import ATTR, _Frame, _Tracer, paths_in

__all__ = ["DependencyGraph", "PruningPlan", "Dependency", "Node", "Kind", "KINDS", "PruningError",
           "_ViewOP", "_ConcatOP", "_SplitOP", "_ElementWiseOP", "_InputOP", "_OutputOP", "_OpaqueOP",
           "_UnknownOP"]

_UnknownOP = _OpaqueOP      # the name of opaque operations in earlier releases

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


_LAYER_NAMES = {}     # layer class -> names its prune functions handle (None: not a layer)


def _prunable(module):
    """Layers the prune functions handle completely: a convolution, linear layer or batch norm
    running torch.nn's own forward, with no parameters or buffers of other names, and a weight
    of its own for a convolution or linear layer."""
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
    if allowed is None or not allowed.issuperset(module._parameters) or not allowed.issuperset(module._buffers):
        return False
    if "num_batches_tracked" not in allowed and module._parameters.get("weight") is None:
        return False    # a convolution or linear layer whose weight is computed (a parametrization)
    return _standard_forward(module)


_PASSTHROUGH = {}     # module class -> trailing dimensions it works on, or False


def _passthrough(module):
    cls = type(module)
    k = _PASSTHROUGH.get(cls)
    if k is None:
        k = next((PASSTHROUGH_MODULES[c] for c in cls.__mro__ if c in PASSTHROUGH_MODULES), False)
        _PASSTHROUGH[cls] = k
    return k


def _set_training(module, flag):
    """Sets a module's own training flag: in its attribute dictionary, or, for a scripted module,
    which keeps the flag in its compiled object, through its attribute setter."""
    if "training" in module.__dict__:
        module.__dict__["training"] = flag
    else:
        setattr(module, "training", flag)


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
        self._names = names = {}
        owners, foreign = {}, {}
        flags, layers, passthrough, framed = [], [], [], []
        for name, m in _named_modules(model):
            names[id(m)] = name or type(m).__name__
            flags.append((m, m.training))
            params, buffers = m._parameters, m._buffers
            if params or buffers:
                own = [t for t in (*params.values(), *buffers.values()) if t is not None]
                if _prunable(m):
                    for t in own:
                        owners[id(t)] = m
                    if own:
                        layers.append(m)
                        continue
                else:
                    for t in own:
                        foreign[id(t)] = m
            if not _standard_forward(m):
                framed.append(m)
            elif not params and not buffers:
                k = _passthrough(m)
                if k is not False:
                    passthrough.append((m, k))
        inputs = example_inputs if isinstance(example_inputs, (tuple, list)) else (example_inputs,)
        tracer = _Tracer(self, owners, foreign, names, model, [m for m, _ in flags])
        wrapped, marked = [], []
        for k, x in enumerate(inputs):
            for path, t in paths_in(x, f"input {k}"):
                marked.append((t, getattr(t, ATTR, None)))
                if t.dim():
                    cd = 1 if t.dim() > 1 else 0
                    node = self._new_op(_InputOP(path), "input", t.shape[cd])
                    setattr(t, ATTR, (tracer.token, node, cd))
                else:
                    setattr(t, ATTR, tracer.constant)
        try:
            for m, _ in flags:
                _set_training(m, False)             # evaluation mode, without train() overrides
            wrapped = tracer.wrap(layers, passthrough, framed)
            tracer.frames.append(_Frame(f"the model ({type(model).__name__})", inputs, {}, 0))
            with torch.no_grad(), tracer:
                try:
                    tracer.go_direct()
                    out = model(*inputs)
                finally:
                    tracer.direct = False
            tracer.model_outputs(out)
        finally:
            tracer.unwrap(wrapped)
            for m, flag in flags:
                _set_training(m, flag)
            for t, old in marked:
                if old is None:
                    t.__dict__.pop(ATTR, None)
                else:
                    setattr(t, ATTR, old)
            for t in tracer.annotated:
                t.__dict__.pop(ATTR, None)
        return self

    def _new_op(self, op, kind, count):
        node = Node(op, f"{kind}#{len(self.nodes)}", kind, count)
        self.nodes.append(node)
        return node

    def _layer_node(self, module):
        node = self.module_to_node.get(module)
        if node is None:
            kind = layer_kind(module)
            node = Node(module, self._names.get(id(module), type(module).__name__), kind,
                        getattr(module, KINDS[kind].count))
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
        if fname not in PRUNE_FUNCTIONS:
            raise PruningError(f"unknown prune function {pruning_fn!r}")
        side, types = PRUNE_FUNCTIONS[fname]
        if not isinstance(module, types):
            raise PruningError(f"{fname} cannot prune a {type(module).__name__}")
        node = self.module_to_node.get(module)
        if node is None:
            raise PruningError(f"{type(module).__name__} {self._names.get(id(module), '')!r} was not "
                               "reached by the forward pass that built the dependency graph")
        return Planner(self).plan(node, side, list(idxs))
