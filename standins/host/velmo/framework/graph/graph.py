"""Host operation graph of a model: the graph node and the base of a backend's graph parser.

A backend's parser returns a list of `Node` objects: one per operation that matters to the host
(weight-consuming operations and additions), linked producer to consumer.
"""


class Node:
    """One operation of a model's graph.

    `layer` is what the operation belongs to (a backend module, a marker text such as "Add", or,
    once linked, a layer object); `native_depth` is the operation's number in the backend's graph
    (the `uid` it was built with). `_inputs` holds the producers of the operation's inputs,
    `_outputs` its consumers.
    """

    def __init__(self, layer, uid):
        self.layer = layer
        self.native_depth = uid
        self._inputs = []
        self._outputs = []

    def add_input(self, node):
        """Record `node` as a producer of this node (and this node as a consumer of `node`)."""
        self._inputs.append(node)
        node._outputs.append(self)

    def __repr__(self):
        return f"<Node {self.native_depth} {self.layer!r}>"


class ModelGraphParser:
    """Builds the operation graph of a model wrapper's backend module."""

    def parse_model(self, model, args):
        """The nodes of `model.native_model` traced with the example inputs `args`."""
        return self._parse(model.native_model, args)

    def _parse(self, model, args):
        raise NotImplementedError
