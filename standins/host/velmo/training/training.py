"""The host's own training runs.

A `Trainer` describes one training run of a model through a framework: it makes the network
object, runs the framework's pre-make callbacks, makes the loop optimiser, the scheduler, the
optional weight-averaged model and the training loop, runs the framework's post-make callbacks,
and trains. Code that prepares a run before its loop exists (a quantisation primitive arming its
initialisation, for instance) receives the trainer and hands it back.
"""
from ferrox.profiler import Device
from velmo.core.loop.loop import TrainingLoop, make_training_loop


class Trainer:
    """One training run of `model` (a host model) through `framework` (initialised).

    `data_splits` maps split names to loaders ("train" trains, "val" is evaluated);
    `optimizer_dict` and `scheduler_dict` configure the backend's factories; `loss_function` is a
    loss callable (outputs, targets) or a distillation loss; `ema` gives the keyword arguments of
    the framework's weight-averaged model (`{}` for its defaults) or None for none.
    """

    def __init__(self, framework, model, data_splits, optimizer_dict, loss_function,
                 epochs=None, scheduler_dict=None, device=Device.CPU, extensions=(), ema=None,
                 config=None, **loop_kwargs):
        self.framework = framework
        self.model = model
        self.data_splits = data_splits
        self.optimizer_dict = optimizer_dict
        self.loss_function = loss_function
        self.epochs = epochs
        self.scheduler_dict = scheduler_dict
        self.device = device
        self.extensions = list(extensions)
        self.ema = ema
        self.config = config
        self.loop_kwargs = loop_kwargs
        self.loop = None

    def make_loop(self):
        """Make the training loop (kept in `loop`) with the framework's callbacks."""
        framework = self.framework
        self.loop = make_training_loop(
            self.model, framework.create_nn(self.config), self.optimizer_dict, self.loss_function,
            self.data_splits, scheduler_dict=self.scheduler_dict, epochs=self.epochs,
            device=self.device, extensions=self.extensions,
            ema_cls=None if self.ema is None else framework.ema_cls, ema_kwargs=self.ema,
            pre_make_callbacks=framework.get_default_trainer_pre_make_callbacks(),
            post_make_callbacks=framework.get_default_trainer_post_make_callbacks(),
            **self.loop_kwargs)
        return self.loop

    def train(self):
        """Make a new loop and run it; returns the loop's per-epoch history."""
        return self.make_loop().run()


def is_internal(trainer):
    """Whether `trainer` is one of the host's own training runs (a `Trainer` or a host
    `TrainingLoop`), as opposed to a training procedure of the user's own."""
    return isinstance(trainer, (Trainer, TrainingLoop))
