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
cannot see into, channel-mixing reshapes and reductions, the model's inputs and outputs), and
plans that would change a parameter or buffer with a use outside its layer's own call (another
module holding the same tensor, an operation reading it, the model's result), make
`get_pruning_plan` raise `PruningError` before anything changes; `PruningPlan.exec` checks every
item before it changes any module.
"""
import torch
from torch import nn

from . import structured  # noqa: F401  (the prune functions, reachable from here too)
from .kinds import (KINDS, PRUNE_FUNCTIONS, Kind, Node, _ConcatOP, _ElementWiseOP, _InputOP, _OpaqueOP,
                    _OutputOP, _SplitOP, _ViewOP, layer_kind, prunable, standard_forward, unprunable_reason)
from .plan import Dependency, PruningPlan
from .planner import Planner
from .semantics import PASSTHROUGH_MODULES, tensors_in
from .structured import PruningError
from .tracer import ATTR, _Frame, _Tracer, paths_in

__all__ = ["DependencyGraph", "PruningPlan", "Dependency", "Node", "Kind", "KINDS", "PruningError",
           "_ViewOP", "_ConcatOP", "_SplitOP", "_ElementWiseOP", "_InputOP", "_OutputOP", "_OpaqueOP",
           "_UnknownOP"]

_UnknownOP = _OpaqueOP      # the name of opaque operations in earlier releases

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


_MODULE_INTERNALS = frozenset(nn.Module().__dict__)    # torch.nn's own entries of a module's __dict__
_SCALARS = frozenset((int, float, str, bool, type(None)))


def _drop_annotation(v):
    tv = type(v)
    if tv is tuple or tv is list:
        for x in v:
            if type(x) not in _SCALARS:
                _drop_annotation(x)
    elif tv is dict:
        for x in v.values():
            if type(x) not in _SCALARS:
                _drop_annotation(x)
    elif isinstance(v, torch._C._TensorBase):
        d = v.__dict__
        if ATTR in d:
            del d[ATTR]


def _drop_annotations(modules):
    """Removes the trace annotation from every tensor that the modules hold as attributes
    (directly or in lists, tuples and dicts): a value the model keeps from the traced pass keeps
    no reference to the graph. (Parameters and buffers written in the pass are the tracer's
    `annotated`.)"""
    for m in modules:
        for k, v in m.__dict__.items():
            if k not in _MODULE_INTERNALS and type(v) not in _SCALARS:
                _drop_annotation(v)


class DependencyGraph:
    """Channel dependencies of one model, built from one forward pass (`build_dependency`).

    `uses` maps id(tensor) of a layer's parameter or buffer to (tensor, [what else uses it]) for
    every use outside the layer's own call that the pass met.
    """

    def __init__(self):
        self.model = None
        self.module_to_node = {}
        self.nodes = []
        self.uses = {}
        self._names = {}

    # -- building
    def build_dependency(self, model, example_inputs, **_ignored):
        """Runs `model` once on `example_inputs` (a tensor or a tuple of tensors) and records the
        channel dependencies of every layer that the pass reaches. Returns the graph."""
        self.model = model
        self.module_to_node = {}
        self.nodes = []
        self.uses = {}
        self._names = names = {}
        owners, foreign = {}, {}
        flags, layers, passthrough, framed = [], [], [], []
        for name, m in _named_modules(model):
            names[id(m)] = name or type(m).__name__
            flags.append((m, m.training))
            params, buffers = m._parameters, m._buffers
            if params or buffers:
                own = [t for t in (*params.values(), *buffers.values()) if t is not None]
                table = owners if prunable(m) else foreign
                for t in own:
                    i = id(t)
                    if i in owners:
                        self._add_tie(t, owners[i], m)
                    elif i in foreign:
                        self._add_tie(t, foreign[i], m)
                    table[i] = m
                if table is owners:
                    if own:
                        layers.append(m)
                        continue
            if not standard_forward(m):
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
            _drop_annotations(m for m, _ in flags)
        return self

    def _add_tie(self, t, first, module):
        """Records that tensor `t` is held in more than one place: by `first` (already met) and
        by `module`, possibly under two names of one module."""
        places = []
        for m in dict.fromkeys((first, module)):
            prefix = self._names.get(id(m), "")
            prefix = "" if m is self.model else prefix + "."
            places += [prefix + key for key, v in (*m._parameters.items(), *m._buffers.items()) if v is t]
        for place in places:
            self._add_use(t, f"is also {place}")

    def _add_use(self, t, what):
        """Records that parameter or buffer `t` of a layer is used outside that layer's own call
        (`what`: a phrase such as "is also used by matmul in the model (Net)")."""
        entry = self.uses.get(id(t))
        if entry is None or entry[0] is not t:
            entry = self.uses[id(t)] = (t, [])
        if what not in entry[1]:
            entry[1].append(what)

    def uses_of(self, t, holder=None):
        """What uses parameter or buffer `t` outside its layer's own call (a list of phrases),
        leaving out `holder` (the qualified name under which the caller holds it)."""
        entry = self.uses.get(id(t))
        if entry is None or entry[0] is not t:
            return []
        return [u for u in entry[1] if u != f"is also {holder}"] if holder else list(entry[1])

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
            raise PruningError(self._not_a_node(module))
        if isinstance(idxs, (str, bytes)) or not hasattr(idxs, "__iter__"):
            raise PruningError(f"{fname}: channel indices must be a sequence of integers, got {idxs!r}")
        return Planner(self).plan(node, side, list(idxs))

    def _not_a_node(self, module):
        """Why `module` has no node: a layer the prune functions cannot handle completely, or
        one that no call of the traced pass reached."""
        what = f"{type(module).__name__} {self._names.get(id(module), '')!r}"
        reason = unprunable_reason(module)
        if reason is not None:
            return f"{what} cannot be pruned: {reason}"
        text = f"{what} was not reached by the forward pass that built the dependency graph"
        used = [f"its {key} {use}" for key, t in module._parameters.items() if t is not None
                for use in self.uses_of(t)]
        return text + (f" ({'; '.join(used)})" if used else "")
