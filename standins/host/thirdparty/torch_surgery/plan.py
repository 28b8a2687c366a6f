"""Pruning plans: the items that remove channels from one layer and from all its dependents."""
import torch
from torch import nn

from . import structured
from .kinds import HANDLER_COUNT, OP_HANDLERS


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
        if self.handler in OP_HANDLERS:
            return self.broken_node.module
        return getattr(structured, self.handler)(self.broken_node.module, idxs)

    def __str__(self):
        return f"{self.handler} on {self.broken_node}"

    __repr__ = __str__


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
            attr = HANDLER_COUNT.get(dep.handler)
            if attr is None:
                checked.append(idxs)
                continue
            module = dep.broken_node.module
            count = getattr(module, attr)
            if count != dep.count:
                raise structured.PruningError(
                    f"stale plan: {dep.broken_node} has {count} channels on the pruned side, "
                    f"{dep.count} when the plan was made")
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
