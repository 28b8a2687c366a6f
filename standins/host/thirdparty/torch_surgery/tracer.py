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
  record each, with the tracer off inside them; their input is followed whether it is passed by
  position or by keyword;
- every module whose forward is not torch.nn's own (user modules, scripted modules, layers with
  a forward of their own) as a frame: what runs inside is recorded operation by operation, and a
  tensor output that no recorded operation produced makes the call an opaque node;
- any other torch.nn module by the operations its forward runs.

A layer's parameters and buffers are constants to the operations that read them, but every use
outside the layer's own call (an operation, another module holding the same tensor, the model's
result) is recorded in the graph's `uses`, so that plans changing them can be refused.
"""
import inspect

import torch
from torch import nn
from torch.overrides import _pop_mode, _push_mode
from torch._C import _set_torch_function_mode, _len_torch_function_stack

from .kinds import _InputOP, _OpaqueOP, _OutputOP
from .semantics import ATTR, RULE_METHODS, WRITES, Rules, fname, indexing, leading_positional, paths_in, tensors_in
from .structured import _CONV

Tensor = torch.Tensor
_QUIET_TYPES = (int, float, bool, complex, torch.Size, type(None), str, torch.dtype, torch.device)

_FIRST_PARAMETER = {}   # module class -> name of its forward's first argument after self


def first_parameter(cls):
    name = _FIRST_PARAMETER.get(cls)
    if name is None:
        try:
            params = list(inspect.signature(cls.forward).parameters)
        except (TypeError, ValueError):
            params = []
        name = _FIRST_PARAMETER[cls] = params[1] if len(params) > 1 else ""
    return name


class _Frame:
    """A module call whose forward the tracer follows operation by operation."""
    __slots__ = ("name", "args", "kwargs", "start")

    def __init__(self, name, args, kwargs, start):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.start = start      # index into the tracer's list of produced nodes


class _Tracer(Rules, torch.overrides.TorchFunctionMode):
    """Records, for every tensor computed from the inputs, the node producing its channels."""

    def __init__(self, graph, owners, foreign, names, root, modules):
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
        self.root = root            # the model
        self.modules = modules      # the model's modules, for `preexisting`
        self.annotated = []         # tensors not made by the pass that got an annotation
        self.op = None              # the operation or module call being recorded (for `uses`)
        self.indexing = None        # torch.Tensor's own __getitem__ while the pass runs, if any

    # ------------------------------------------------------------------ mode switching
    def go_direct(self):
        """When this mode is the only one, PyTorch's operations call it without the mode stack's
        Python wrapper (the stack stays as it is for the operations written in Python)."""
        if _len_torch_function_stack() == 1:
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
        i = id(t)
        if i in self.owners or i in self.foreign:   # a parameter or buffer written in place
            self.annotated.append(t)

    def source(self, t, level=None, user=None):
        """The annotation (token, node, channel dim) of a tensor an operation consumes; node None
        for a constant. A tensor that no recorded operation produced and that is no parameter,
        buffer or module attribute gets an opaque node of the module call it appears in. A
        layer's parameter or buffer is recorded as used by `user` (a phrase; by default the
        operation being recorded)."""
        ann = getattr(t, ATTR, None)
        if ann is not None and ann[0] is self.token:
            return ann
        if self.made_before(t):
            if id(t) in self.owners:
                self.graph._add_use(t, self.user_text() if user is None else user)
            return self.constant
        if level is None:
            level = len(self.frames) - 1
        node = self._opaque_in_frame(level, "uses a tensor that no operation the dependency graph "
                                            "follows produced (C++ code, a scripted function or an extension)")
        ann = self.constant if node is None else (self.token, node, 1 if t.dim() > 1 else 0)
        setattr(t, ATTR, ann)
        self.annotated.append(t)
        return ann

    def user_text(self):
        """What uses a layer's tensor: the operation or module call being recorded."""
        op = self.op
        if isinstance(op, nn.Module):
            return f"is also the input of {self.layer_name(op)}"
        return f"is also used by {fname(op)} in {self.where()}"

    def made_before(self, t):
        """Whether `t` existed before the pass: a parameter, a buffer, or a tensor that a module
        holds as a plain attribute (directly or in a list, tuple or dict)."""
        i = id(t)
        if i in self.owners or i in self.foreign:
            return True
        if self.preexisting is None:
            self.preexisting = self._module_attribute_tensors()
        return i in self.preexisting

    def _module_attribute_tensors(self):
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
        """Marks every tensor output of `func` with one opaque node fed by `srcs` (an operation
        that returns no tensor, such as `stride()`, has nothing to mark)."""
        outs = tensors_in(out)
        if not outs:
            return
        first = outs[0]
        count = first.shape[1 if first.dim() > 1 else 0] if first.dim() else 1
        node = self.opaque(f"{fname(func)} in {self.where()}", why, [n for _, n, _ in srcs], count)
        for o in outs:
            self.mark(o, node, 1 if o.dim() > 1 else 0)

    def _frame_nodes(self, level):
        """Nodes whose values a module call could read: its arguments and what it produced."""
        frame = self.frames[level]
        nodes = []
        for t in tensors_in((frame.args, frame.kwargs)):
            ann = getattr(t, ATTR, None)
            if ann is None or ann[0] is not self.token:
                if level == 0:
                    continue
                ann = self.source(t, level - 1, f"is also an argument of {frame.name}")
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
        `forward`, which the module's call runs instead of its class's forward), and indexing
        with one index through `indexing` (PyTorch calls no torch function mode for `x[i]` and
        `x[a:b]`); returns what `unwrap` needs to put every module back."""
        wrapped = []
        self.indexing = Tensor.__dict__.get("__getitem__", False)
        Tensor.__getitem__ = indexing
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

    def unwrap(self, wrapped):
        for m, own in wrapped:
            if own is None:
                m.__dict__.pop("forward", None)
            else:
                m.__dict__["forward"] = own
        if self.indexing is not None:
            if self.indexing is False:
                del Tensor.__getitem__
            else:
                Tensor.__getitem__ = self.indexing
            self.indexing = None

    def _layer_forward(self, module, forward):
        # The mode is off while torch.nn's own forward runs. No user code runs there, so a
        # direct mode is switched off without touching the mode stack. The switches are written
        # out here: these wrappers run for every layer call of the pass.
        back = self.channel_from_end(module)
        first = first_parameter(type(module))

        def recording_forward(*args, **kwargs):
            direct = self.direct
            if direct:
                _set_torch_function_mode(None)
            else:
                _pop_mode()
            try:
                out = forward(module, *args, **kwargs)
                if isinstance(out, Tensor):
                    self.after_layer(module, back, args[0] if args else kwargs.get(first), out)
            finally:
                if direct:
                    _set_torch_function_mode(self)
                else:
                    _push_mode(self)
            return out
        return recording_forward

    def _passthrough_forward(self, module, forward, trailing):
        first = first_parameter(type(module))

        def recording_forward(*args, **kwargs):
            direct = self.direct
            if direct:
                _set_torch_function_mode(None)
            else:
                _pop_mode()
            try:
                out = forward(module, *args, **kwargs)
                if kwargs and not args and len(kwargs) == 1 and first in kwargs:
                    args, kwargs = (kwargs[first],), {}
                self.after_passthrough(module, trailing, args, kwargs, out)
            finally:
                if direct:
                    _set_torch_function_mode(self)
                else:
                    _push_mode(self)
            return out
        return recording_forward

    def _framed_forward(self, module, forward):
        qualified = "the model" if module is self.root else self.names.get(id(module), "")
        name = f"{qualified} ({type(module).__name__})"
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

    def after_layer(self, module, back, x, out):
        """Records a call of layer `module` on `x` (suspended; `out` is a tensor; `back` as
        `channel_from_end` gives it)."""
        graph = self.graph
        node = graph.module_to_node.get(module) or graph._layer_node(module)
        if isinstance(x, Tensor):
            self.op = module
            self.link_layer_input(node, module, x, back)
        setattr(out, ATTR, (self.token, node, 1 if back is None else out.dim() - back))
        self.produced.append(node)

    @staticmethod
    def channel_from_end(module):
        """Where a layer's tensors hold their channels: counted from the last dimension (1 for a
        linear layer, the spatial dimensions plus 1 for a convolution), or None for dimension 1
        (a batch norm)."""
        if isinstance(module, nn.Linear):
            return 1
        if isinstance(module, _CONV):
            return len(module.kernel_size) + 1
        return None

    def link_layer_input(self, node, module, x, back):
        """Links the node of layer input `x` to the layer's node (`back` as `channel_from_end`
        gives it): a constant input gets a constant node, channels elsewhere than where the layer
        reads them an opaque one."""
        ann = getattr(x, ATTR, None)
        if ann is None or ann[0] is not self.token:
            ann = self.source(x)
        src = ann[1]
        want = 1 if back is None else x.dim() - back
        if src is None:
            src = self.graph._new_op(_InputOP(f"a constant tensor that {node.name} consumes"), "constant",
                                     x.shape[want] if 0 <= want < x.dim() else 1)
        else:
            if ann[2] != want:
                unk = self.opaque(f"{node.name} ({type(module).__name__})",
                                  f"reads dimension {want} as channels, the channels are in dimension {ann[2]}",
                                  [src], x.shape[want] if 0 <= want < x.dim() else 1)
                src = unk
        self.graph._link(src, node)

    def after_passthrough(self, module, trailing, inputs, kwargs, out):
        """Records a call of a parameter-free module that keeps channels where they are
        (suspended): element-wise (`trailing` 0), or working on the last `trailing` dimensions
        (None: all but the first two)."""
        if kwargs or len(inputs) != 1 or not isinstance(inputs[0], Tensor):
            self.op = module
            return self._unlisted(module, inputs, kwargs, out)
        x = inputs[0]
        ann = getattr(x, ATTR, None)
        if ann is None or ann[0] is not self.token:
            self.op = module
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
        token = self.token
        if isinstance(out, Tensor):
            ann = getattr(out, ATTR, None)
            if ann is not None and ann[0] is token:
                return          # the common case, written out: one tensor the pass produced
        unseen = []
        for o in tensors_in(out):
            ann = getattr(o, ATTR, None)
            if ann is None or ann[0] is not token:
                unseen.append(o)
        if not unseen:
            return
        self.suspend()
        try:
            unseen = [o for o in unseen if not self.made_before(o)]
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
            ann = self.source(o, 0, f"is also the model's {path}, which its caller receives")
            if ann[1] is None:
                continue
            node = self.graph._new_op(_OutputOP(f"the model's {path}"), "output",
                                      o.shape[ann[2]] if 0 <= ann[2] < o.dim() else 1)
            self.graph._link(ann[1], node)

    # ------------------------------------------------------------------ operations
    def _record(self, func, args, kwargs):
        out = func(*args, **kwargs)
        self.op = func
        if out is None:
            if func in WRITES:
                self._setitem(func, args, kwargs, out, None)
            return out
        if isinstance(out, _QUIET_TYPES):
            return out
        rule = RULE_METHODS.get(func)
        if rule is None:
            self._unlisted(func, args, kwargs, out)
            return out
        if kwargs and not args:
            # the rules read the tensor an operation works on by position
            args, kwargs = leading_positional(kwargs)
            if not args:
                self._unlisted(func, args, kwargs, out)
                return out
        rule[0](self, func, args, kwargs, out, rule[1])
        return out
