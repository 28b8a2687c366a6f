"""Host model base and the container layer of its layer tree."""


class LayerGroup:
    """An ordered group of layers (a module with children); `model` is the owning model."""

    def __init__(self):
        self.model = None
        self.meta = {}
        self._layers = []

    def append(self, layer):
        self._layers.append(layer)

    def __iter__(self):
        return iter(self._layers)

    def __len__(self):
        return len(self._layers)

    def __getitem__(self, index):
        return self._layers[index]


def leaf_layers(group):
    """The leaf layers (every layer that is not a group) of the layer tree under `group`, depth
    first, in tree order."""
    pending = [iter(group)]
    while pending:
        layer = next(pending[-1], None)
        if layer is None:
            pending.pop()
        elif isinstance(layer, LayerGroup):
            pending.append(iter(layer))
        else:
            yield layer


class Model:
    """A model of the framework, bound to the backend's module in `native_model`.

    A backend names its graph-parser class in `_graph_parsing_cls`; the model holds one parser
    of that class in `graph_parser`. The layer tree under `layer_group` is filled by the backend
    (`_parse_native`, or by hand).
    """

    _graph_parsing_cls = None

    def __init__(self, native_model, name=None):
        self.native_model = native_model
        self.name = name if name is not None else type(native_model).__name__
        self.layer_group = LayerGroup()
        self.layer_group.model = self
        parsing_cls = type(self)._graph_parsing_cls
        self.graph_parser = parsing_cls() if parsing_cls is not None else None

    def flat_view(self):
        """The leaf layers of the layer tree (every layer that is not a group), depth first."""
        return list(leaf_layers(self.layer_group))

    def prepare_quantization_export(self):
        """Turn every quantised leaf layer into its export form (through its quantisation stub)."""
        for layer in self.flat_view():
            stub = layer.__quantized__()
            if stub is not None:
                stub.prepare_for_export()

    def __repr__(self):
        return f"<{type(self).__name__} {self.name}>"
