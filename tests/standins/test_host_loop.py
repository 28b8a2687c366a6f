"""The host's loop making with pre- and post-make callbacks, the distillation loss and the
weight-averaged model inside the training loop, and the host's training runs; driven by small
fakes of the backend's classes."""
import io

import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from ferrox.profiler import Device
from velmo.core.loop.extension import EventSubscriber, MaxSteps
from velmo.core.loop.helper import ExtensionsInjection, PreMakeCallback
from velmo.core.loop.loop import TrainingLoop, averaged_module_copy, make_training_loop
from velmo.framework.framework import EvalModelNativeTrainer, Framework
from velmo.framework.functions import KnowledgeDistillation
from velmo.framework.model import Model
from velmo.framework.nn import NN, NativeOptimizerFactory
from velmo.training.training import Trainer, is_internal

from support.fakes import PlainOptimizer


class SGDFactory(NativeOptimizerFactory):
    def __init__(self, lr, log):
        self.lr, self.log = lr, log

    def make(self, native_model):
        self.log.append(("optimizer made over", native_model))
        return torch.optim.SGD(native_model.parameters(), lr=self.lr)


class FakeNN(NN):
    def __init__(self, log):
        super().__init__()
        self.log = log

    @property
    def loop_optimizer_cls(self):
        return PlainOptimizer

    def native_optimizer_factory_from_dict(self, param_dict):
        return SGDFactory(param_dict["lr"], self.log)


class MoveToCopy(PreMakeCallback):
    """Replaces the model's module, as a device cast may, and records what it was given."""

    def __init__(self, log):
        self.log = log

    def __call__(self, params, model):
        self.log.append(("pre-make", dict(params)))
        model.native_model = averaged_module_copy(model.native_model).requires_grad_(True)


class Recorder(EventSubscriber):
    def __init__(self, log):
        super().__init__(before_training=True, after_training=True)
        self.log = log

    def event_do(self, event):
        self.log.append((event, self.main_loop))


class Post:
    def __init__(self, log):
        self.log = log

    def __call__(self, loop):
        self.log.append(("post-make", loop))


def blobs(n, seed, features=4):
    g = torch.Generator().manual_seed(seed)
    y = torch.randint(0, 2, (n,), generator=g)
    x = torch.randn(n, features, generator=g) + (y.float() * 2 - 1).unsqueeze(1) * 1.5
    return TensorDataset(x, y)


def splits(batches=4, val=True):
    out = {"train": DataLoader(blobs(8 * batches, 1), batch_size=8)}
    if val:
        out["val"] = DataLoader(blobs(64, 2), batch_size=32)
    return out


class AveragingEMA(EvalModelNativeTrainer):
    """A plain weight average in place of the backend's: records its calls."""

    def __init__(self, model, decay=0.5):
        self.model, self.decay, self.calls, self.updates = model, decay, [], 0

    def update(self, interval, interval_nb, training_model):
        self.calls.append((interval, interval_nb))
        if interval == "iteration":
            self.updates += 1
            with torch.no_grad():
                train_state = training_model.state_dict()
                for key, value in self.model.state_dict().items():
                    value.mul_(self.decay).add_((1 - self.decay) * train_state[key])

    def dump_native_info(self):
        return {"updates": self.updates, "decay": self.decay}

    def load_native_info(self, dumped_state):
        self.__dict__.update(dumped_state)


class SoftTargetLoss(KnowledgeDistillation):
    """A distillation loss in place of the backend's: records what the loop hands it."""

    calls = None

    def __call__(self, student, batch):
        x, y = batch
        self.calls.append((student, x.shape, y.shape, self.device))
        with torch.no_grad():
            teacher_logits = self.teacher.native_model(x)
        logits = student(x)
        kd = -(torch.softmax(teacher_logits / self.tau, 1)
               * torch.log_softmax(logits / self.tau, 1)).sum(1).mean() * self.tau ** 2
        return {"kd_loss": self.alpha * kd,
                "task_loss": (1 - self.alpha) * torch.nn.functional.cross_entropy(logits, y)}


def test_make_runs_pre_make_callbacks_before_the_optimiser_and_post_make_on_the_loop():
    torch.manual_seed(0)
    log = []
    model = Model(torch.nn.Linear(4, 2))
    original = model.native_model
    recorder = Recorder(log)
    loop = make_training_loop(
        model, FakeNN(log), {"lr": 0.1}, torch.nn.CrossEntropyLoss(), splits(),
        epochs=2, device=Device.CPU, verbose=False,
        pre_make_callbacks=(MoveToCopy(log), MoveToCopy(log)),
        post_make_callbacks=(Post(log), ExtensionsInjection(recorder)))
    moved = model.native_model
    assert moved is not original
    assert log[:3] == [("pre-make", {"device": Device.CPU}), ("pre-make", {"device": Device.CPU}),
                       ("optimizer made over", moved)]
    assert log[3:] == [("post-make", loop)]
    # the optimiser steps the module the callbacks left in place
    assert loop.optimizer.native_optimizer.param_groups[0]["params"][0] is moved.weight
    assert recorder.main_loop is loop and loop.get_extension(MaxSteps).max_value == 2
    before = moved.weight.detach().clone()
    loop.run()
    assert [event for event, _ in log[4:]] == ["before_training", "after_training"]
    assert not torch.equal(moved.weight, before) and torch.equal(original.weight, original.weight)


def test_extensions_injection_adds_every_extension_in_order():
    loop = TrainingLoop(Model(torch.nn.Linear(4, 2)), None, torch.nn.CrossEntropyLoss(), splits())
    first, second = Recorder([]), MaxSteps(1)
    ExtensionsInjection(first, second)(loop)
    assert loop.extensions == [first, second] and first.main_loop is loop
    assert loop.event_publisher.is_subscribed(first, "before_training")


def test_distillation_loss_gets_the_student_module_and_the_batch_and_its_terms_are_summed():
    torch.manual_seed(0)
    teacher_native = torch.nn.Linear(4, 2)
    teacher = Model(teacher_native)
    # a teacher that already separates the blobs
    trained = make_training_loop(teacher, FakeNN([]), {"lr": 0.5}, torch.nn.CrossEntropyLoss(),
                                 splits(), epochs=5, verbose=False)
    trained.run()
    loss = SoftTargetLoss(teacher, tau=2.0, alpha=0.7)
    loss.calls = []
    student = Model(torch.nn.Linear(4, 2))
    seen = []

    class Spy(PlainOptimizer):
        def optimize_step(self, step):
            super().optimize_step(step)
            seen.append(step.loss_dict)

    loop = TrainingLoop(student, Spy(torch.optim.SGD(student.native_model.parameters(), lr=0.5)),
                        loss, splits(), extensions=[MaxSteps(4)], verbose=False)
    history = loop.run()
    assert loop.loss_function is loss
    assert loss.calls[0] == (student.native_model, torch.Size([8, 4]), torch.Size([8]), Device.CPU)
    assert len(loss.calls) == 16
    assert all(set(d) == {"loss", "kd_loss", "task_loss"} for d in seen)
    assert all(d["loss"] == pytest.approx(d["kd_loss"] + d["task_loss"], rel=1e-6) for d in seen)
    assert history[-1]["loss"] < history[0]["loss"] and history[-1]["accuracy"] > 0.9


def test_ema_is_updated_after_each_step_and_epoch_evaluated_and_checkpointed(tmp_path):
    torch.manual_seed(0)
    model = Model(torch.nn.Linear(4, 2))
    out = io.StringIO()
    loop = make_training_loop(model, FakeNN([]), {"lr": 0.5}, torch.nn.CrossEntropyLoss(),
                              splits(batches=3), epochs=2, ema_cls=AveragingEMA,
                              ema_kwargs={"decay": 0.5}, stream=out)
    ema = loop.ema
    assert ema.model is not model.native_model
    assert torch.equal(ema.model.weight, model.native_model.weight)
    history = loop.run()
    assert ema.calls == [("iteration", 0), ("iteration", 1), ("iteration", 2), ("epoch", 0),
                         ("iteration", 3), ("iteration", 4), ("iteration", 5), ("epoch", 1)]
    assert all(0.0 <= record["ema_accuracy"] <= 1.0 for record in history)
    assert not torch.equal(ema.model.weight, model.native_model.weight)
    assert "ema accuracy" in out.getvalue()

    loop.save_checkpoint(tmp_path / "ckpt.pt")
    fresh = make_training_loop(Model(torch.nn.Linear(4, 2)), FakeNN([]), {"lr": 0.5},
                               torch.nn.CrossEntropyLoss(), splits(batches=3), epochs=3,
                               ema_cls=AveragingEMA, verbose=False)
    fresh.load_checkpoint(tmp_path / "ckpt.pt")
    assert fresh.ema.updates == 6 and fresh.ema.decay == 0.5
    assert torch.equal(fresh.ema.model.weight, ema.model.weight)
    fresh.run()
    assert fresh.ema.calls == [("iteration", 6), ("iteration", 7), ("iteration", 8), ("epoch", 2)]


def test_a_loop_without_ema_records_no_ema_accuracy():
    loop = make_training_loop(Model(torch.nn.Linear(4, 2)), FakeNN([]), {"lr": 0.1},
                              torch.nn.CrossEntropyLoss(), splits(), epochs=1, verbose=False)
    assert loop.ema is None and "ema_accuracy" not in loop.run()[0]
    assert "ema" not in loop.dump_state()


def test_averaged_copy_holds_the_state_without_hooks_or_gradients():
    module = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.BatchNorm2d(2))
    calls = []
    handle = module[0].register_forward_hook(lambda m, i, o: calls.append("fwd"))
    module[1].register_forward_pre_hook(lambda m, i: calls.append("pre"))
    copy = averaged_module_copy(module)
    for (name, a), (_, b) in zip(module.state_dict().items(), copy.state_dict().items()):
        assert torch.equal(a, b) and a.data_ptr() != b.data_ptr(), name
    assert not any(p.requires_grad for p in copy.parameters())
    copy(torch.randn(1, 1, 5, 5))
    assert calls == []
    module(torch.randn(1, 1, 5, 5))
    assert calls == ["fwd", "pre"]   # the original keeps its hooks
    handle.remove()
    module(torch.randn(1, 1, 5, 5))
    assert calls == ["fwd", "pre", "pre"]


class FakeFramework(Framework):
    """A backend facade in place of the real one: its callbacks record the loop's making."""

    def __init__(self, log):
        super().__init__()
        self.log = log

    def create_nn(self, config):
        self.log.append(("create_nn", config))
        return FakeNN(self.log)

    @property
    def ema_cls(self):
        return AveragingEMA

    def get_default_trainer_pre_make_callbacks(self):
        return (MoveToCopy(self.log),)

    def get_default_trainer_post_make_callbacks(self):
        return (Post(self.log),)


def test_trainer_makes_its_loop_through_the_framework_and_is_internal():
    torch.manual_seed(0)
    log = []
    model = Model(torch.nn.Linear(4, 2))
    trainer = Trainer(FakeFramework(log), model, splits(), {"lr": 0.5},
                      torch.nn.CrossEntropyLoss(), epochs=2, ema={"decay": 0.9}, config="cfg",
                      verbose=False)
    assert is_internal(trainer) and trainer.loop is None
    history = trainer.train()
    loop = trainer.loop
    assert [entry[0] for entry in log] == ["create_nn", "pre-make", "optimizer made over",
                                           "post-make"]
    assert log[0] == ("create_nn", "cfg") and log[-1] == ("post-make", loop)
    assert isinstance(loop.ema, AveragingEMA) and loop.ema.decay == 0.9
    assert len(history) == 2 and is_internal(loop)


@pytest.mark.parametrize("trainer", [None, object(), "trainer", lambda model: model])
def test_anything_else_is_not_an_internal_trainer(trainer):
    assert is_internal(trainer) is False
