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


class Model:
    """A model of the framework, bound to the backend's module in `native_model`."""

    def __init__(self, native_model, name=None):
        self.native_model = native_model
        self.name = name if name is not None else type(native_model).__name__
        self.layer_group = LayerGroup()
        self.layer_group.model = self

    def __repr__(self):
        return f"<{type(self).__name__} {self.name}>"
