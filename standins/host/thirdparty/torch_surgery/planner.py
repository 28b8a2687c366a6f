"""Closing one pruning request over a dependency graph: the removed channels of every value and
of every layer input they reach."""
from collections import deque

from .kinds import KINDS
from .plan import Dependency, PruningPlan
from .structured import PruningError, channel_indices


class Planner:
    """Closes one request over the graph: the removed channels of every value and layer input.

    Channel counts are read from the current modules (once per plan), so a graph held across
    many prunes stays right.
    """

    def __init__(self, graph):
        self.graph = graph
        self.counts = {}
        self.offsets = {}
        self.out = {}        # node -> set of removed output channels
        self.inp = {}        # layer node -> set of removed input channels
        self.order = []      # (node, side) in the order first reached
        self.queue = deque()
        self.uses = bool(graph.uses)

    # -- current channel counts, read from the modules
    def count(self, node):
        c = self.counts.get(node)
        if c is None:
            kind = node.kind
            attr = KINDS[kind].count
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

    @staticmethod
    def in_count(node):
        return getattr(node.module, KINDS[node.kind].in_count)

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
            counts = self.counts
            for n in node.inputs:
                c = counts.get(n)
                if c is None:
                    attr = KINDS[n.kind].count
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
            handler = KINDS[kind].out_handler
        else:
            count = self.in_count(root)
            handler = KINDS[kind].in_handler or "prune_related_conv"
        try:
            idxs = channel_indices(idxs, handler)
            valid = all(0 <= i < count for i in idxs)
        except PruningError:
            valid = False
        if not valid or not idxs:
            # nothing to follow: the plan holds the request alone, which exec checks and refuses
            # (or, when empty, applies as a no-op)
            return PruningPlan([(Dependency(handler, root, count), idxs)])
        if kind == "grouped":
            self.refuse(root)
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
                dep = Dependency(KINDS[node.kind].out_handler, node, self.count(node))
            else:
                removed = self.inp[node]
                dep = Dependency(KINDS[node.kind].in_handler, node, self.in_count(node))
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
            kind = KINDS[node.kind]
            if kind.refused:
                self.refuse(node)
            if self.uses and kind.out_tensors:
                self.check_uses(node, kind.out_tensors)
            self.order.append((node, "out"))
        new = removed - have
        if new:
            have |= new
            self.queue.append(("v", node, new))

    def reach_input(self, node, removed, src=None):
        """`removed` channels of the value of `src` reach consumer `node` (src None: the layer
        input itself)."""
        self.queue.append(("i", node, (src, removed)))

    @staticmethod
    def refuse(node):
        """Raises the PruningError that says why channels cannot be removed through `node`."""
        kind = node.kind
        if kind == "grouped":
            m = node.module
            raise PruningError(f"{node.name} ({type(m).__name__}) has {m.groups} groups over "
                               f"{m.in_channels} input channels: its channels cannot be removed "
                               "consistently (only plain and depthwise convolutions can)")
        if kind == "input":
            raise PruningError(f"pruning would remove channels of {node.module.what}, "
                               "which the model's caller provides")
        if kind == "output":
            raise PruningError(f"pruning would remove channels of {node.module.what}, "
                               "which the model's caller receives")
        if kind == "constant":
            raise PruningError(f"pruning would remove channels of {node.module.what}, "
                               "which pruning cannot change")
        raise PruningError(f"pruning cannot follow channels through {node}")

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
                if self.uses:
                    self.check_uses(node, KINDS[kind].in_tensors)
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
            self.refuse(node)

    def check_uses(self, node, names):
        """Refuses a plan that would replace parameters or buffers `names` of layer `node` when
        one has another use: another module holding the same tensor, or an operation or result
        outside the layer's call."""
        m = node.module
        for name in names:
            t = m._parameters.get(name)
            if t is None:
                t = m._buffers.get(name)
            uses = self.graph.uses_of(t, f"{node.name}.{name}") if t is not None else ()
            if uses:
                more = f" (and {len(uses) - 1} more)" if len(uses) > 1 else ""
                raise PruningError(f"pruning would change {node.name}.{name}, which {uses[0]}{more}: "
                                   "that use would not follow the change")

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
