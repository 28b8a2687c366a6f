"""The host training loop: epochs over the main split, loop events for the extensions,
evaluation, learning-rate scheduling, an optional weight-averaged model, distillation losses and
checkpoints; and `make_training_loop`, which makes a loop with a framework's callbacks."""
import copy
import sys

import torch
from tqdm import tqdm

from ferrox.profiler import Device
from ferrox.torch_profiler.feedwrap import TorchDataLoader, split_batch
from ferrox.torch_profiler.torch_inference import get_accuracy, to_device
from velmo import zlogger
from velmo.core.loop.base_extension import EVENTS, SubscriberExtension
from velmo.core.loop.extension import AbstractLRScheduler, MaxSteps
from velmo.framework.distributed import HorovodThreadCode, on_horovod_thread_code
from velmo.framework.functions import KnowledgeDistillation

logger = zlogger.getLogger(__name__)

DEFAULT_EPOCHS = 5   # run length of a loop without a MaxSteps extension


class EventPublisher:
    """Delivers loop events to the extensions subscribed to them, in subscription order."""

    def __init__(self):
        self._subscribers = {event: [] for event in EVENTS}

    def subscribe(self, subscriber, events):
        for event in events:
            if not any(s is subscriber for s in self._subscribers[event]):
                self._subscribers[event].append(subscriber)

    def unsubscribe(self, subscriber):
        for event, subscribers in self._subscribers.items():
            self._subscribers[event] = [s for s in subscribers if s is not subscriber]

    def is_subscribed(self, subscriber, event):
        return any(s is subscriber for s in self._subscribers[event])

    def publish(self, event):
        # Walk a snapshot: a subscriber may add extensions or unsubscribe during the event.
        # One added now first hears the next event; one removed now hears nothing more.
        for subscriber in list(self._subscribers[event]):
            if self.is_subscribed(subscriber, event):
                subscriber.event_do(event)


class LossFunction:
    """Wraps a loss callable (outputs, targets) -> loss tensor for the loop."""

    def __init__(self, native_loss):
        self.native_loss = native_loss

    def to_device(self, device):
        if isinstance(self.native_loss, torch.nn.Module):
            to_device(device, self.native_loss)

    def __call__(self, outputs, targets):
        return self.native_loss(outputs, targets)


class TrainingStep:
    """One batch of training, run by the loop optimiser's `optimize_step(step)`."""

    def __init__(self, loop, batch):
        self.loop = loop
        inputs, targets = split_batch(batch)
        moved = to_device(loop.device, *inputs, targets)
        moved = moved if isinstance(moved, tuple) else (moved,)
        self.inputs, self.targets = moved[:-1], moved[-1]
        self.outputs = None
        self.loss_dict = {}

    def compute(self):
        """Forward pass and loss; fills `loss_dict` with one-element tensors ("loss", and the
        terms of a distillation loss under their own names)."""
        native_model = self.loop.model.native_model
        loss_function = self.loop.loss_function
        if isinstance(loss_function, KnowledgeDistillation):
            # The distillation loss runs student and teacher itself on one (inputs, targets) pair.
            x = self.inputs[0] if len(self.inputs) == 1 else self.inputs
            terms = loss_function(native_model, (x, self.targets))
            loss = sum(terms.values())
            self.loss_dict = {"loss": loss.detach().reshape(1)}
            self.loss_dict.update((name, value.detach().reshape(1)) for name, value in terms.items())
            return loss
        self.outputs = native_model(*self.inputs)
        loss = loss_function(self.outputs, self.targets)
        self.loss_dict = {"loss": loss.detach().reshape(1)}
        return loss


class TrainingLoop:
    """Trains `model` (a host model wrapper) with a loop optimiser over `data_splits`.

    `data_splits` maps split names to data-loader wrappers (plain loaders are wrapped);
    `main_split` names the training split and `eval_split` the split whose accuracy is
    reported and given to an eval-based scheduler. `loss_function` is a callable
    (outputs, targets) or a `KnowledgeDistillation`, which is called with the training module and
    the batch and whose terms are summed. `ema` is an optional `EvalModelNativeTrainer`: after
    every optimiser step it gets `update("iteration", iteration_nb, module)`, at the end of every
    epoch `update("epoch", epoch_nb, module)`; its module's accuracy is reported as
    "ema_accuracy", and it is part of the checkpoints.
    """

    def __init__(self, model, optimizer, loss_function, data_splits, main_split="train",
                 eval_split="val", device=Device.CPU, extensions=(), verbose=True, stream=None,
                 ema=None):
        self.model = model
        self.optimizer = optimizer
        self.loss_function = (loss_function if hasattr(loss_function, "to_device")
                              else LossFunction(loss_function))
        self.data_splits = {name: dl if hasattr(dl, "native_dl") else TorchDataLoader(dl)
                            for name, dl in data_splits.items()}
        self._main_split_name = main_split
        self.eval_split = eval_split
        self.device = device
        self.verbose = verbose
        self.stream = stream
        self.ema = ema
        self.event_publisher = EventPublisher()
        self.extensions = []
        self.epoch_nb = 0       # index of the current epoch
        self.iteration_nb = 0   # index of the current iteration over the whole run
        self.history = []       # one record per finished epoch
        self._stop = False
        for extension in extensions:
            self.add_extension(extension)

    # Splits and extensions

    @property
    def main_split(self):
        return self.data_splits[self._main_split_name]

    def change_main_split(self, loader, name):
        self.data_splits[name] = loader
        self._main_split_name = name

    def add_extension(self, extension):
        extension.main_loop = self
        self.extensions.append(extension)
        if isinstance(extension, SubscriberExtension):
            self.event_publisher.subscribe(extension, extension.subscribed_events)

    def get_extension(self, instance_type):
        return next((e for e in self.extensions if isinstance(e, instance_type)), None)

    # Running

    def run(self):
        """Train until the run length is reached; returns the per-epoch history."""
        if len(self.main_split) == 0:
            raise RuntimeError("the main split has no batches")
        self._stop = False
        if self.ema is not None:
            to_device(self.device, self.ema.model)
        for extension in list(self.extensions):
            extension.setup()
        self.event_publisher.publish("before_training")
        while not self._stop and not self._length_reached():
            self._run_epoch()
        self.event_publisher.publish("after_training")
        return self.history

    def _run_length(self):
        max_steps = self.get_extension(MaxSteps)
        if max_steps is None:
            return DEFAULT_EPOCHS, True
        return max_steps.max_value, max_steps.is_epoch_based

    def _length_reached(self):
        max_value, is_epoch_based = self._run_length()
        return (self.epoch_nb if is_epoch_based else self.iteration_nb) >= max_value

    def _run_epoch(self):
        self.event_publisher.publish("before_epoch")
        self.model.native_model.train()
        split = self.main_split
        losses = []
        bar = tqdm(total=len(split), desc=f"epoch {self.epoch_nb + 1}", unit="batch",
                   file=self.stream or sys.stdout, disable=not self._printing(), leave=True)
        try:
            for batch in split:
                if self._length_reached():   # step-based run ending inside the epoch
                    break
                self.event_publisher.publish("before_iteration")
                step = TrainingStep(self, batch)
                self.optimizer.optimize_step(step)
                losses.append(float(step.loss_dict["loss"]))
                if self.ema is not None:
                    self.ema.update("iteration", self.iteration_nb, self.model.native_model)
                self.iteration_nb += 1
                bar.set_postfix(loss=f"{losses[-1]:.4f}", refresh=False)
                bar.update(1)
        finally:
            bar.close()
        if self.ema is not None:
            self.ema.update("epoch", self.epoch_nb, self.model.native_model)
        evaluating = self.eval_split in self.data_splits
        accuracy = self.evaluate() if evaluating else None
        record = {"epoch": self.epoch_nb,
                  "loss": sum(losses) / len(losses) if losses else float("nan"),
                  "accuracy": accuracy}
        if self.ema is not None:
            record["ema_accuracy"] = self.evaluate(module=self.ema.model) if evaluating else None
        record["lr"] = self._step_scheduler(accuracy)
        self.history.append(record)
        self._print_epoch(record)
        self.epoch_nb += 1

    def evaluate(self, split_name=None, module=None):
        """Top-1 accuracy on a split (default: the evaluation split) of the model, or of another
        module such as the weight-averaged one."""
        split = self.data_splits[split_name or self.eval_split]
        return get_accuracy(self.model.native_model if module is None else module, split,
                            device=self.device)

    def _step_scheduler(self, accuracy):
        """Step the scheduler extension unless muted; return the learning rate now in force."""
        lr = None
        scheduler = self.get_extension(AbstractLRScheduler)
        if scheduler is not None and not scheduler.muted:
            if scheduler.eval_based:
                metric = accuracy if accuracy is not None else self.evaluate(self._main_split_name)
                lr = scheduler._step_lr(metric)
            else:
                lr = scheduler._step_lr()
            if scheduler.vanish_lr is not None and lr is not None and lr < scheduler.vanish_lr:
                logger.info("learning rate %g below %g: stopping", lr, scheduler.vanish_lr)
                self._stop = True
        if lr is None:
            lr = self.optimizer.native_optimizer.param_groups[0]["lr"]
        return lr

    # Checkpoints

    def dump_state(self):
        state = {"epoch_nb": self.epoch_nb, "iteration_nb": self.iteration_nb,
                 "model": self._model_state(), "optimizer": self.optimizer.dump_native_info()}
        scheduler = self.get_extension(AbstractLRScheduler)
        if scheduler is not None and scheduler.native_scheduler is not None:
            state["scheduler"] = scheduler.dump_native_info()
        if self.ema is not None:
            # the averaged module's tensors travel beside the object's own counters
            state["ema"] = self.ema.dump_native_info()
            state["ema_model"] = self.ema.model.state_dict()
        if hasattr(self.main_split, "checkpoint_hash"):
            state["data"] = self.main_split.checkpoint_hash()
        return state

    def load_state(self, state):
        if hasattr(self.model, "load_native_info"):
            self.model.load_native_info(state["model"])
        else:
            self.model.native_model.load_state_dict(state["model"])
        self.optimizer.load_native_info(state["optimizer"])
        scheduler = self.get_extension(AbstractLRScheduler)
        if scheduler is not None and "scheduler" in state:
            scheduler.load_native_info(state["scheduler"])
        if self.ema is not None and "ema" in state:
            self.ema.model.load_state_dict(state["ema_model"])
            self.ema.load_native_info(state["ema"])
        if "data" in state and hasattr(self.main_split, "checkpoint_hash") \
                and state["data"] != self.main_split.checkpoint_hash():
            logger.warning("checkpoint was written for other data (%s)", state["data"])
        self.epoch_nb = state["epoch_nb"]
        self.iteration_nb = state["iteration_nb"]
        self.event_publisher.publish("at_reloading")

    def save_checkpoint(self, path):
        torch.save(self.dump_state(), path)

    def load_checkpoint(self, path):
        self.load_state(torch.load(path))

    def _model_state(self):
        if hasattr(self.model, "dump_native_info"):
            return self.model.dump_native_info()
        return self.model.native_model.state_dict()

    # Progress output (only by the master of a Horovod run)

    def _printing(self):
        return self.verbose and not on_horovod_thread_code(HorovodThreadCode.WORKER)

    def _write(self, text):
        stream = self.stream or sys.stdout
        stream.write(text)
        stream.flush()

    def _print_epoch(self, record):
        if not self._printing():
            return
        max_value, is_epoch_based = self._run_length()
        epoch = f"{record['epoch'] + 1}/{max_value}" if is_epoch_based else str(record["epoch"] + 1)
        accuracy = "-" if record["accuracy"] is None else f"{record['accuracy']:.4f}"
        ema = ""
        if "ema_accuracy" in record:
            ema = "  ema accuracy " + ("-" if record["ema_accuracy"] is None
                                       else f"{record['ema_accuracy']:.4f}")
        self._write(f"epoch {epoch}  loss {record['loss']:.4f}  accuracy {accuracy}{ema}"
                    f"  lr {record['lr']:.3g}\n")
        if self._stop:
            self._write("learning rate vanished: stopping\n")


def averaged_module_copy(module):
    """A copy of `module` to hold a weight average: the same structure, parameters and buffers,
    without the forward hooks of the original (those belong to the training module) and without
    gradients."""
    # Each hook table copies as a new empty one, so the hooks themselves are never copied.
    memo = {}
    for submodule in module.modules():
        for table in (submodule._forward_hooks, submodule._forward_pre_hooks):
            memo[id(table)] = type(table)()
    averaged = copy.deepcopy(module, memo)
    for parameter in averaged.parameters():
        parameter.requires_grad_(False)
    return averaged


def make_training_loop(model, nn, optimizer_dict, loss_function, data_splits, *,
                       scheduler_dict=None, epochs=None, device=Device.CPU, extensions=(),
                       ema_cls=None, ema_kwargs=None, pre_make_callbacks=(),
                       post_make_callbacks=(), **loop_kwargs):
    """Make a training loop for `model` (a host model) with the network object `nn`:

    1. each pre-make callback is called with `({"device": device}, model)`, in order; it may
       replace `model.native_model` (by the module moved to the device, say);
    2. the loop optimiser is made from `optimizer_dict` over `model.native_model` as it is now,
       and the scheduler extension from `scheduler_dict` (when given);
    3. with `ema_cls`, the weight-averaged model `ema_cls(copy, **ema_kwargs)` over a copy of
       the module (`averaged_module_copy`);
    4. the loop, with the scheduler, `MaxSteps(epochs)` (when given) and `extensions`;
    5. each post-make callback is called with the loop, in order.
    """
    params = {"device": device}
    for callback in pre_make_callbacks:
        callback(params, model)
    optimizer = nn.make_loop_optimizer(model.native_model, optimizer_dict)
    own_extensions = []
    if scheduler_dict is not None:
        own_extensions.append(nn.make_loop_scheduler(optimizer.native_optimizer, scheduler_dict))
    if epochs is not None:
        own_extensions.append(MaxSteps(epochs))
    ema = None
    if ema_cls is not None:
        ema = ema_cls(averaged_module_copy(model.native_model), **(ema_kwargs or {}))
    loop = TrainingLoop(model, optimizer, loss_function, data_splits, device=device,
                        extensions=[*own_extensions, *extensions], ema=ema, **loop_kwargs)
    for callback in post_make_callbacks:
        callback(loop)
    return loop
