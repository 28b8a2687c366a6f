"""Loop extensions that backends subclass or that configure a run."""
import functools

from velmo.conductor import Task
from velmo.core.loop.base_extension import LoopExtension, SubscriberExtension


class EventSubscriber(SubscriberExtension):
    """Event subscriber that can read the loop's counters."""

    @property
    def current_iteration_nb(self):
        """Index of the current iteration over the whole run, from 0."""
        return self.main_loop.iteration_nb

    @property
    def current_epoch_nb(self):
        """Index of the current epoch, from 0."""
        return self.main_loop.epoch_nb


class AbstractLRScheduler(LoopExtension):
    """The loop's learning-rate scheduler extension.

    The loop calls `_step_lr()` after every epoch unless `muted`; when `eval_based` it passes
    the epoch's evaluation metric. Training stops once the rate falls below `vanish_lr`.
    """

    def __init__(self, native_scheduler=None, eval_based=False, vanish_lr=None):
        super().__init__()
        self.native_scheduler = native_scheduler
        self.eval_based = eval_based
        self.vanish_lr = vanish_lr
        self.muted = False

    def _step_lr(self, scheduler_step_arg=None):
        """Step the native scheduler; return the learning rate now in force."""
        raise NotImplementedError

    def dump_native_info(self):
        raise NotImplementedError

    def load_native_info(self, native_state):
        raise NotImplementedError

    @classmethod
    def get_default_scheduler_dict(cls, task=Task.CLS):
        """Default scheduler configuration for a task kind, or None."""
        raise NotImplementedError


class MaxSteps(LoopExtension):
    """Length of a run: `max_value` epochs when `is_epoch_based`, else `max_value` iterations."""

    def __init__(self, max_value, is_epoch_based=True):
        super().__init__()
        self.max_value = max_value
        self.is_epoch_based = is_epoch_based


def checkpoint_load_decorator(method):
    """Marks a method that restores an extension's state from a checkpoint."""
    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        return method(*args, **kwargs)
    wrapper.restores_checkpoint = True
    return wrapper
