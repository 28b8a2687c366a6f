"""Recording one forward pass: which node of the dependency graph produces the channels of every
tensor the model computes.

Every tensor the pass computes carries an annotation (trace token, node, channel dimension); a
tensor without channel dependence (made from constants, parameters or buffers only) carries the
node None. A tensor that a recorded operation consumes although no recorded operation produced
it, and that is no model input, parameter, buffer or module attribute, was made where the tracer
cannot see (C++ code, a scripted function, an extension): it gets an opaque node, linked from the
values of the module call it appeared in. Module calls are recorded three ways:
- layers (convolutions, linear layers, batch norms running torch.nn's own forward) and
  parameter-free modules that keep channels where they are (activations, pooling, dropout) as one
  record each, with the tracer off inside them;
- every module whose forward is not torch.nn's own (user modules, scripted modules, layers with
  a forward of their own) as a frame: what runs inside is recorded operation by operation, and a
  tensor output that no recorded operation produced makes the call an opaque node;
- any other torch.nn module by the operations its forward runs.
"""
import operator

import torch
from torch import nn

from .kinds import (_ConcatOP, _ElementWiseOP, _InputOP, _OpaqueOP, _OutputOP, _SplitCall, _SplitOP,
                    _ViewOP)
from .semantics import RULES, WRITES, arg, dims_of, implicit_softmax_dim, reduce_dims
from .structured import _BATCHNORM, _CONV

Tensor = torch.Tensor
ATTR = "_torch_surgery_value"   # tensor attribute holding (trace token, node, channel dim)
_QUIET_TYPES = (int, float, bool, complex, torch.Size, type(None), str, torch.dtype, torch.device)

try:
    from torch.overrides import _pop_mode, _push_mode
    from torch._C import _set_torch_function_mode, _len_torch_function_stack
except ImportError:         # another release of PyTorch: every operation goes through the mode stack
    _pop_mode = _push_mode = None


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


class _Frame:
    """A module call whose forward the tracer follows operation by operation."""
    __slots__ = ("name", "args", "kwargs", "start")

    def __init__(self, name, args, kwargs, start):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.start = start      # index into the tracer's list of produced nodes


class _Tracer(torch.overrides.TorchFunctionMode):
    """Records, for every tensor computed from the inputs, the node producing its channels."""

    def __init__(self, graph, owners, foreign, names):
        super().__init__()
        self.direct = False         # set as PyTorch's active mode itself, not through the mode stack
        self.graph = graph
        self.owners = owners        # id(param or buffer) -> prunable module
        self.foreign = foreign      # id(param or buffer) -> the module (without prune function) holding it
        self.names = names          # id(module) -> qualified name
        self.token = object()
        self.constant = (self.token, None, -1)
        self.produced = []          # nodes of the values produced, in order (frames start in it)
        self.frames = []
        self.preexisting = None     # ids of tensors held as module attributes (made on demand)
        self.modules = ()           # the model's modules, for `preexisting`
        self.annotated = []         # tensors not made by the pass that got an annotation

    # ------------------------------------------------------------------ mode switching
    def go_direct(self):
        """When this mode is the only one, PyTorch's operations call it without the mode stack's
        Python wrapper (the stack stays as it is for the operations written in Python)."""
        if _pop_mode is not None and _len_torch_function_stack() == 1:
            self.direct = True
            _set_torch_function_mode(self)

    def suspend(self):
        if self.direct:
            _set_torch_function_mode(None)
        else:
            _pop_mode()

    def resume(self):
        if self.direct:
            _set_torch_function_mode(self)
        else:
            _push_mode(self)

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

    # ------------------------------------------------------------------ annotations
    def mark(self, t, node, cdim):
        setattr(t, ATTR, (self.token, node, cdim))
        self.produced.append(node)

    def source(self, t, level=None):
        """The annotation (token, node, channel dim) of a tensor an operation consumes; node None
        for a constant. A tensor that no recorded operation produced and that is no parameter,
        buffer or module attribute gets an opaque node of the module call it appears in."""
        ann = getattr(t, ATTR, None)
        if ann is not None and ann[0] is self.token:
            return ann
        i = id(t)
        if i in self.owners or i in self.foreign:
            return self.constant
        if self.preexisting is None:
            self.preexisting = self._module_attribute_tensors()
        if i in self.preexisting:
            return self.constant
        if level is None:
            level = len(self.frames) - 1
        node = self._opaque_in_frame(level, "uses a tensor that no operation the dependency graph "
                                            "follows produced (C++ code, a scripted function or an extension)")
        ann = self.constant if node is None else (self.token, node, 1 if t.dim() > 1 else 0)
        setattr(t, ATTR, ann)
        self.annotated.append(t)
        return ann

    def _module_attribute_tensors(self):
        """Ids of the tensors that the model's modules hold as plain attributes (directly or in a
        list, tuple or dict): constants made before the pass."""
        ids = set()
        for m in self.modules:
            for v in m.__dict__.values():
                if isinstance(v, Tensor):
                    ids.add(id(v))
                elif isinstance(v, (tuple, list, dict)) and not isinstance(v, nn.Module):
                    for t in tensors_in(v):
                        ids.add(id(t))
        return ids

    def inputs(self, args, kwargs):
        """(graph inputs [(tensor, node, cdim)], constant tensors) of an operation's arguments."""
        srcs, consts = [], []
        for a in (*args, *kwargs.values()) if kwargs else args:
            if isinstance(a, Tensor):
                self._take(a, srcs, consts)
            elif isinstance(a, (tuple, list)):
                for b in a:
                    if isinstance(b, Tensor):
                        self._take(b, srcs, consts)
        return srcs, consts

    def _take(self, t, srcs, consts):
        ann = getattr(t, ATTR, None)
        if ann is None or ann[0] is not self.token:
            ann = self.source(t)
        if ann[1] is None:
            consts.append(t)
        else:
            srcs.append((t, ann[1], ann[2]))

    def constant_outputs(self, out):
        owners, foreign, const = self.owners, self.foreign, self.constant
        for o in tensors_in(out):
            if id(o) not in owners and id(o) not in foreign:
                setattr(o, ATTR, const)

    # ------------------------------------------------------------------ opaque nodes
    def where(self):
        return self.frames[-1].name if self.frames else "the model"

    def opaque(self, name, reason, nodes, count):
        node = self.graph._new_op(_OpaqueOP(reason), "opaque", count)
        node.name = name
        for n in dict.fromkeys(nodes):
            self.graph._link(n, node)
        return node

    def opaque_outputs(self, func, srcs, out, why):
        """Marks every tensor output of `func` with one opaque node fed by `srcs`."""
        outs = tensors_in(out)
        count = 1
        if outs and outs[0].dim():
            count = outs[0].shape[1 if outs[0].dim() > 1 else 0]
        node = self.opaque(f"{fname(func)} in {self.where()}", why, [n for _, n, _ in srcs], count)
        for o in outs:
            self.mark(o, node, 1 if o.dim() > 1 else 0)
        return True

    def _frame_nodes(self, level):
        """Nodes whose values a module call could read: its arguments and what it produced."""
        frame = self.frames[level]
        nodes = []
        for t in tensors_in((frame.args, frame.kwargs)):
            ann = getattr(t, ATTR, None)
            if ann is None or ann[0] is not self.token:
                if level == 0:
                    continue
                ann = self.source(t, level - 1)
            if ann[1] is not None:
                nodes.append(ann[1])
        nodes.extend(self.produced[frame.start:])
        return nodes

    def _opaque_in_frame(self, level, reason):
        """An opaque node fed by what a module call could read, or None when it could read no
        value that carries channels (what it made is then a constant)."""
        nodes = self._frame_nodes(level)
        if not nodes:
            return None
        return self.opaque(self.frames[level].name, reason, nodes, 1)

    # ------------------------------------------------------------------ module calls
    def wrap(self, layers, passthrough, framed):
        """Routes each call of these modules through a recording wrapper (an instance attribute
        `forward`, which the module's call runs instead of its class's forward); returns what
        `unwrap` needs to put every module back."""
        wrapped = []
        if _pop_mode is None:
            return wrapped
        for m in layers:
            m.__dict__["forward"] = self._layer_forward(m, type(m).forward)
            wrapped.append((m, None))
        for m, k in passthrough:
            m.__dict__["forward"] = self._passthrough_forward(m, type(m).forward, k)
            wrapped.append((m, None))
        for m in framed:
            own = m.__dict__.get("forward")
            m.__dict__["forward"] = self._framed_forward(m, m.forward)
            wrapped.append((m, own))
        return wrapped

    @staticmethod
    def unwrap(wrapped):
        for m, own in wrapped:
            if own is None:
                m.__dict__.pop("forward", None)
            else:
                m.__dict__["forward"] = own

    def _layer_forward(self, module, forward):
        # The mode is off while torch.nn's own forward runs. No user code runs there, so a
        # direct mode is switched off without touching the mode stack.
        def recording_forward(*args, **kwargs):
            self.suspend()
            try:
                out = forward(module, *args, **kwargs)
                if isinstance(out, Tensor):
                    self.after_layer(module, args, out)
            finally:
                self.resume()
            return out
        return recording_forward

    def _passthrough_forward(self, module, forward, trailing):
        def recording_forward(*args, **kwargs):
            self.suspend()
            try:
                out = forward(module, *args, **kwargs)
                self.after_passthrough(module, trailing, args, out)
            finally:
                self.resume()
            return out
        return recording_forward

    def _framed_forward(self, module, forward):
        name = f"{self.names.get(id(module), type(module).__name__)} ({type(module).__name__})"
        frames = self.frames

        def framed_forward(*args, **kwargs):
            frame = _Frame(name, args, kwargs, len(self.produced))
            frames.append(frame)
            try:
                out = forward(*args, **kwargs)
            finally:
                frames.pop()
            self.after_frame(frame, out)
            return out
        return framed_forward

    def after_layer(self, module, inputs, out):
        """Records a call of layer `module` (suspended; `out` is a tensor)."""
        graph = self.graph
        node = graph.module_to_node.get(module) or graph._layer_node(module)
        x = inputs[0] if inputs else None
        if isinstance(x, Tensor):
            self.link_layer_input(node, module, x)
        self.mark(out, node, self.layer_cdim(module, out))

    @staticmethod
    def layer_cdim(module, t):
        """The channel dimension of a layer's input or output tensor `t`."""
        if isinstance(module, nn.Linear):
            return t.dim() - 1
        if isinstance(module, _CONV):
            return t.dim() - len(module.kernel_size) - 1
        return 1

    def link_layer_input(self, node, module, x):
        ann = getattr(x, ATTR, None)
        if ann is None or ann[0] is not self.token:
            ann = self.source(x)
        src = ann[1]
        if src is None:
            src = self.graph._new_op(_InputOP(f"a constant tensor that {node.name} consumes"), "constant",
                                     x.shape[self.layer_cdim(module, x)] if x.dim() else 1)
        else:
            want = self.layer_cdim(module, x)
            if ann[2] != want:
                unk = self.opaque(f"{node.name} ({type(module).__name__})",
                                  f"reads dimension {want} as channels, the channels are in dimension {ann[2]}",
                                  [src], x.shape[want] if 0 <= want < x.dim() else 1)
                src = unk
        if src not in node.inputs:
            node.inputs.append(src)
        if node not in src.outputs:
            src.outputs.append(node)

    def after_passthrough(self, module, trailing, inputs, out):
        """Records a call of a parameter-free module that keeps channels where they are
        (suspended): element-wise (`trailing` 0), or working on the last `trailing` dimensions
        (None: all but the first two)."""
        if len(inputs) != 1 or not isinstance(inputs[0], Tensor):
            return self._unlisted(module, inputs, {}, out)
        x = inputs[0]
        ann = getattr(x, ATTR, None)
        if ann is None or ann[0] is not self.token:
            ann = self.source(x)
        if ann[1] is None:
            return self.constant_outputs(out)
        if trailing != 0:
            td = x.dim()
            k = td - 2 if trailing is None else trailing
            if ann[2] >= td - k:
                return self.opaque_outputs(module, [(x, ann[1], ann[2])], out,
                                           "pools or resamples the channel dimension")
        if isinstance(out, Tensor):
            if out is not x:
                setattr(out, ATTR, ann)
            return
        for o in tensors_in(out):
            if o is not x:
                setattr(o, ATTR, ann)

    def after_frame(self, frame, out):
        """After a followed module call: a tensor output that no recorded operation produced
        (the forward ran C++ code, or the module is scripted) makes the call an opaque node."""
        token, owners, foreign = self.token, self.owners, self.foreign
        unseen = []
        for o in tensors_in(out):
            ann = getattr(o, ATTR, None)
            if (ann is None or ann[0] is not token) and id(o) not in owners and id(o) not in foreign:
                unseen.append(o)
        if not unseen:
            return
        self.suspend()
        try:
            if self.preexisting is None:
                self.preexisting = self._module_attribute_tensors()
            unseen = [o for o in unseen if id(o) not in self.preexisting]
            if not unseen:
                return
            level = len(self.frames)
            self.frames.append(frame)
            try:
                node = self._opaque_in_frame(level, "its forward runs where the dependency graph cannot "
                                                    "follow (C++ code or a scripted module)")
            finally:
                self.frames.pop()
            for o in unseen:
                if node is None:
                    setattr(o, ATTR, self.constant)
                else:
                    setattr(o, ATTR, (token, node, 1 if o.dim() > 1 else 0))
                    self.produced.append(node)
                self.annotated.append(o)
        finally:
            self.resume()

    def model_outputs(self, out):
        """Links every value of the model's result to an output node (run with the mode off,
        the root frame still on the stack)."""
        for path, o in paths_in(out, "output"):
            ann = self.source(o, 0)
            if ann[1] is None:
                continue
            node = self.graph._new_op(_OutputOP(f"the model's {path}"), "output",
                                      o.shape[ann[2]] if 0 <= ann[2] < o.dim() else 1)
            self.graph._link(ann[1], node)

    # ------------------------------------------------------------------ operations
    def _record(self, func, args, kwargs):
        out = func(*args, **kwargs)
        if out is None:
            if func in WRITES:
                self._setitem(func, args, kwargs, out, None)
            return out
        if isinstance(out, _QUIET_TYPES):
            return out
        rule = _RULES.get(func)
        if rule is None:
            self._unlisted(func, args, kwargs, out)
        else:
            rule[0](self, func, args, kwargs, out, rule[1])
        return out

    def _unlisted(self, func, args, kwargs, out):
        """An operation without a rule: its outputs are opaque when it consumes a graph value."""
        srcs, consts = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        for k in consts:
            owner = self.foreign.get(id(k))
            if owner is not None:
                return self.opaque_outputs(func, srcs, out, self._foreign_text(owner))
        return self.opaque_outputs(func, srcs, out, "an operation whose effect on channels the "
                                                    "dependency graph does not know")

    def _foreign_text(self, module):
        return (f"uses parameters of {self.names.get(id(module), '')} ({type(module).__name__}), "
                "a layer without prune function")

    def _constant(self, func, args, kwargs, out, _):
        self.constant_outputs(out)

    # -- element-wise
    def _pointwise(self, func, args, kwargs, out, _):
        srcs, consts = self.inputs(args, kwargs)
        if not srcs:
            return self.constant_outputs(out)
        if isinstance(out, Tensor):
            # An operation in place on a view changes the tensor it views as well: a followed one
            # couples the same channels, and an opaque one consumes the view's channels, so
            # plans through the viewed tensor reach it either way.
            self.broadcast(func, srcs, consts, out)
        else:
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
                    owner = self.foreign.get(id(k))
                    why = self._foreign_text(owner) if owner is not None else \
                        "uses a constant tensor with per-channel values"
                    return self.opaque_outputs(func, srcs, o, why)
        if len(coupled) == 1:
            self.mark(o, coupled[0], co)
        else:
            node = self.graph._new_op(_ElementWiseOP(fname(func)), "elementwise", oshape[co])
            for n in coupled:
                self.graph._link(n, node)
            self.mark(o, node, co)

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
                owner = self.foreign.get(id(k))
                why = self._foreign_text(owner) if owner is not None else "uses per-channel values"
                return self.opaque_outputs(func, srcs, out, why)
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

    def _along(self, func, args, kwargs, out, spec):
        pos, key, default = spec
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
        for o in tensors_in(out):
            if o.dim() != td:
                self.opaque_outputs(func, [src], o, "changes the dimensions")
                continue
            self.mark(o, node, cd)

    def _trailing(self, func, args, kwargs, out, count):
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        td = t.dim()
        k = td - 2 if count is None else count
        if cd >= td - k:
            return self.opaque_outputs(func, [src], out, "pools or resamples the channel dimension")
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

    # -- layers called through their functions
    def _layer_call(self, func, args, kwargs, out, module, ok):
        if not ok or not isinstance(out, Tensor):
            srcs, consts = self.inputs(args, kwargs)
            if not srcs:
                return self.constant_outputs(out)
            return self.opaque_outputs(func, srcs, out, "uses a weight that is no layer's own")
        node = self.graph._layer_node(module)
        x = args[0]
        if isinstance(x, Tensor):
            self.link_layer_input(node, module, x)
        self.mark(out, node, self.layer_cdim(module, out))

    def _conv(self, func, args, kwargs, out, _):
        weight, bias = arg(args, kwargs, 1, "weight"), arg(args, kwargs, 2, "bias")
        module = self.owners.get(id(weight)) if weight is not None else None
        ok = isinstance(module, _CONV) and weight is module.weight and bias is module.bias
        self._layer_call(func, args, kwargs, out, module, ok)

    def _linear(self, func, args, kwargs, out, _):
        weight, bias = arg(args, kwargs, 1, "weight"), arg(args, kwargs, 2, "bias")
        module = self.owners.get(id(weight)) if weight is not None else None
        ok = isinstance(module, nn.Linear) and weight is module.weight and bias is module.bias
        if ok or self.owners.get(id(weight)) is not None:
            return self._layer_call(func, args, kwargs, out, module, ok)
        # a linear map by a constant: followed when it leaves the channels alone
        src = self._first_input(func, args, kwargs, out)
        if src is None:
            return
        t, node, cd = src
        if cd == t.dim() - 1:
            return self.opaque_outputs(func, [src], out, "contracts the channel dimension")
        self.mark(out, node, cd)

    def _batch_norm(self, func, args, kwargs, out, _):
        mean, var = arg(args, kwargs, 1, "running_mean"), arg(args, kwargs, 2, "running_var")
        weight, bias = arg(args, kwargs, 3, "weight"), arg(args, kwargs, 4, "bias")
        module = self.owners.get(id(weight)) if weight is not None else self.owners.get(id(mean))
        if isinstance(module, _BATCHNORM) and weight is module.weight and bias is module.bias \
                and mean is module.running_mean and var is module.running_var:
            return self._layer_call(func, args, kwargs, out, module, True)
        self._channelwise(func, args, kwargs, out, None)

    # -- shapes
    def _same_or_constant(self, func, args, kwargs, out):
        """The annotation of the first argument, when it is the only graph input."""
        return self._first_input(func, args, kwargs, out)

    def _view(self, func, args, kwargs, out, _):
        src = self._first_input(func, args[:1], {}, out) if args else None
        if src is None:
            if not args:
                self._unlisted(func, args, kwargs, out)
            return
        x, node, cd = src
        s, so = tuple(x.shape), tuple(out.shape)
        if s == so:
            return self.mark(out, node, cd)
        found = _reshape_channel(s, so, cd)
        if found is None:
            return self.opaque_outputs(func, [src], out, "reshapes across the channels")
        oc, block = found
        view = self.graph._new_op(_ViewOP(fname(func), block), "view", so[oc])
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
            oc, block = cd, _prod(s[cd + 1:end + 1])
        else:
            return self.opaque_outputs(func, [src], out, "flattens the channels together with the "
                                                         "dimensions before them")
        view = self.graph._new_op(_ViewOP(fname(func), block), "view", so[oc])
        self.graph._link(node, view)
        self.mark(out, view, oc)

    def _moved(self, func, args, kwargs, out, where):
        """Marks `out` with the first argument's node at `where(cd, ndim)`."""
        src = self._first_input(func, args[:1], {}, out)
        if src is None:
            return
        x, node, cd = src
        oc = where(cd, x.dim())
        if oc is None:
            return self.opaque_outputs(func, [src], out, "moves the channel dimension where the dependency "
                                                         "graph cannot tell")
        if isinstance(out, Tensor):
            return self.mark(out, node, oc)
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
        self._moved(func, args, kwargs, out, where)

    def _select(self, func, args, kwargs, out, _):
        def where(cd, nd):
            d = operator.index(arg(args, kwargs, 1, "dim")) % nd
            return None if d == cd else cd - (d < cd)
        self._moved(func, args, kwargs, out, where)

    def _unbind(self, func, args, kwargs, out, _):
        def where(cd, nd):
            d = operator.index(arg(args, kwargs, 1, "dim", 0)) % nd
            return None if d == cd else cd - (d < cd)
        self._moved(func, args, kwargs, out, where)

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
                    lambda cd, nd: None if cd in (dims_of(dims, nd) or {cd}) else cd)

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
        if oc is None:
            return self.opaque_outputs(func, srcs, out, "indexes the channel dimension")
        self.mark(out, node, oc)

    def _setitem(self, func, args, kwargs, out, _):
        x = args[0]
        srcs, _ = self.inputs(args, kwargs)
        if not srcs:
            return
        if isinstance(x, Tensor):
            node = self.opaque(f"{fname(func)} in {self.where()}", "writes into part of a tensor",
                               [n for _, n, _ in srcs], x.shape[1] if x.dim() > 1 else 1)
            setattr(x, ATTR, (self.token, node, 1 if x.dim() > 1 else 0))
            self.produced.append(node)

    def _matmul(self, func, args, kwargs, out, _, swap=False):
        if len(args) < 2:
            return self._unlisted(func, args, kwargs, out)
        a, b = (args[1], args[0]) if swap else (args[0], args[1])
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
        if len(set(coupled)) == 1:
            return self.mark(out, coupled[0], co)
        node = self.graph._new_op(_ElementWiseOP(fname(func)), "elementwise", out.shape[co])
        for n in dict.fromkeys(coupled):
            self.graph._link(n, node)
        self.mark(out, node, co)

    def _rmatmul(self, func, args, kwargs, out, _):
        self._matmul(func, args, kwargs, out, None, swap=True)

    # -- channel ranges
    def _cat(self, func, args, kwargs, out, _):
        tensors = arg(args, kwargs, 0, "tensors")
        dim = arg(args, kwargs, 1, "dim", 0)
        srcs, consts = self.inputs((tensors,), {})
        if not srcs:
            return self.constant_outputs(out)
        nd = out.dim()
        cds = {cd for _, _, cd in srcs}
        if nd == 0 or len(cds) != 1 or any(t.dim() != nd for t, _, _ in srcs):
            return self.opaque_outputs(func, srcs, out, "joins values whose channels lie in different dimensions")
        cd = cds.pop()
        if operator.index(dim) % nd != cd:
            # along another dimension: every input keeps its channels, which they share
            for k in consts:
                if k.dim() == nd and k.shape[cd] > 1:
                    return self.opaque_outputs(func, srcs, out, "joins the channels with a constant tensor's")
            return self.broadcast(func, srcs, [], out)
        node = self.graph._new_op(_ConcatOP(), "concat", out.shape[cd])
        for t in tensors:
            ann = self.source(t)
            if ann[1] is None:
                src = self.graph._new_op(_InputOP(f"a constant tensor that cat in {self.where()} joins"),
                                         "constant", t.shape[cd])
            else:
                src = ann[1]
            self.graph._link(src, node, repeat=True)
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
        nodes = list(dict.fromkeys(n for _, n, _ in srcs))
        if len(nodes) == 1:
            return self.mark(out, nodes[0], oc)
        node = self.graph._new_op(_ElementWiseOP(fname(func)), "elementwise", out.shape[oc])
        for n in nodes:
            self.graph._link(n, node)
        self.mark(out, node, oc)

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


# function -> (the tracer's method for its rule, the rule's parameter)
_RULES = {f: (getattr(_Tracer, "_" + rule), param) for f, (rule, param) in RULES.items()}


def _prod(values):
    p = 1
    for v in values:
        p *= v
    return p


def _reshape_channel(s, so, cd):
    """Where the channels of dimension `cd` of shape `s` are after a reshape to `so`:
    (dimension, block) when the dimensions before the channels hold the same elements (reshaped
    among themselves) and the channel dimension, merged with whole dimensions after it into
    blocks of `block` elements, is one dimension of `so`; else None."""
    before = _prod(s[:cd])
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
    """The output dimension of the channels of dimension `cd` after `x[index]`, or None when the
    index does not take the channel dimension whole (an integer, a slice with bounds, a tensor or
    list index) or uses advanced indexing."""
    items = index if isinstance(index, tuple) else (index,)
    if any(isinstance(i, (Tensor, list, bool)) for i in items):
        return None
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
                return out if full else None
            dim += 1
            out += 1
            continue
        try:
            operator.index(i)
        except TypeError:
            return None
        if dim == cd:
            return None
        dim += 1
    return out + (cd - dim)
