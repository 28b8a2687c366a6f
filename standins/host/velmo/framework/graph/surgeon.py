"""Host bases of the graph surgeon, which removes channels from a model's layers, and of the
session that makes surgeons for a model.

The host drives a surgeon through `cache()`, `prune_channels(layer, idxs)` and `release_cache()`;
`prune_channels` answers 0 when it pruned and 1 when it did nothing.
"""


class GraphSurgeon:
    """Removes channels from the layers of `model`, whose example inputs are `model_args`."""

    def __init__(self, model, model_args):
        self.model = model
        self.model_args = model_args

    def cache(self):
        """Keep the model's dependency graph for the following prunings."""
        raise NotImplementedError

    def release_cache(self):
        """Drop the kept dependency graph."""
        raise NotImplementedError

    def prune_channels(self, layer, idxs):
        """Remove the channels `idxs` from `layer` and every layer that depends on them."""
        raise NotImplementedError


class GraphSurgeonSession:
    """Makes the graph surgeon of a backend for a model."""

    def make_graph_surgeon(self, model, model_args):
        raise NotImplementedError
