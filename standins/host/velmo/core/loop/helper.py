"""Callbacks with which a framework takes part in making a training loop.

A loop is made in three steps (see `velmo.core.loop.loop.make_training_loop`): the pre-make
callbacks run with the run's parameters and the model before anything that depends on the model
(the optimiser above all) exists; then the optimiser, the scheduler and the loop are made; then
the post-make callbacks run on the finished loop.
"""


class PreMakeCallback:
    """Called as `callback(params, model)` before the loop's optimiser is made. `params` maps
    parameter names to values ("device": the run's `Device`); `model` is the host model, whose
    `native_model` the callback may replace (for example by the module moved to the device)."""

    def __call__(self, params, model):
        raise NotImplementedError


class PostMakeCallback:
    """Called as `callback(loop)` once the training loop is made."""

    def __call__(self, loop):
        raise NotImplementedError


class ExtensionsInjection(PostMakeCallback):
    """Adds the given loop extensions, in order, to the loop it is applied to. The extensions are
    the very objects given here, so one injection serves one loop."""

    def __init__(self, *extensions):
        self.extensions = extensions

    def __call__(self, loop):
        for extension in self.extensions:
            loop.add_extension(extension)
