"""Setup and TorchLRScheduler: the loop extensions that place the model and step the scheduler."""
import types

import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from ferrox.profiler import Device
from velmo.conductor import Task
from velmo.core.loop.extension import AbstractLRScheduler, EventSubscriber, MaxSteps
from velmo.framework import loophooks
from velmo.framework.loophooks import Setup, TorchLRScheduler


# What loading binds, and in which order: tests/test_load_surface.py.
def test_classes_are_host_subclasses():
    assert Setup.__mro__[:2] == (Setup, EventSubscriber)
    assert TorchLRScheduler.__mro__[:2] == (TorchLRScheduler, AbstractLRScheduler)


def test_setup_subscribes_to_training_and_epoch_starts():
    assert Setup().subscribed_events == ("before_training", "before_epoch")


def fake_loop(call_log, device=Device.CPU):
    return types.SimpleNamespace(model=call_log.fake("model"), loss_function=call_log.fake("loss"), device=device)


@pytest.mark.parametrize("event, expected", [
    ("before_training", [("model.to_device", (Device.CPU,)), ("loss.to_device", (Device.CPU,))]),
    ("before_epoch", [("model.train", ()), ("model.to_device", (Device.CPU,)), ("loss.to_device", (Device.CPU,))]),
    ("before_iteration", []),
    ("after_training", []),
    ("at_reloading", []),
    ("something else", []),
])
def test_setup_event_do(call_log, event, expected):
    setup = Setup()
    setup.main_loop = fake_loop(call_log)
    assert setup.event_do(event) is None
    assert call_log.calls == expected


def test_setup_event_compares_with_python_equality(call_log):
    class Name(str):
        def __eq__(self, other):  # equal to every event name
            return True
        __hash__ = str.__hash__

    setup = Setup()
    setup.main_loop = fake_loop(call_log)
    setup.event_do(Name("x"))
    assert call_log.names() == ["model.to_device", "loss.to_device", "model.train", "model.to_device", "loss.to_device"]


def test_setup_device_follows_the_loop_and_is_read_only(call_log):
    setup = Setup()
    setup.main_loop = fake_loop(call_log)
    assert setup.device == Device.CPU
    setup.main_loop.device = Device.GPU
    setup.event_do("before_training")
    assert call_log.calls == [("model.to_device", (Device.GPU,)), ("loss.to_device", (Device.GPU,))]
    with pytest.raises(AttributeError):
        setup.device = Device.CPU


@pytest.mark.parametrize("call", [
    lambda: Setup(1),
    lambda: Setup(before_training=True),
    lambda: Setup().event_do(),
    lambda: Setup().event_do("a", "b"),
    lambda: Setup().event_do(name="before_training"),
    lambda: TorchLRScheduler.get_default_scheduler_dict(Task.CLS, 2),
    lambda: TorchLRScheduler.get_default_scheduler_dict(kind=Task.CLS),
    lambda: TorchLRScheduler()._step_lr(1, 2),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


class RecordingScheduler:
    def __init__(self, optimizer):
        self.optimizer = optimizer
        self.steps = []
        self.loaded = None

    def step(self, *args):
        self.steps.append(args)
        for group in self.optimizer.param_groups:
            group["lr"] /= 2

    def state_dict(self):
        return {"steps": len(self.steps)}

    def load_state_dict(self, state):
        self.loaded = state


@pytest.fixture
def scheduler_ext():
    params = [torch.nn.Parameter(torch.zeros(1)), torch.nn.Parameter(torch.zeros(1))]
    optimizer = torch.optim.SGD([{"params": params[:1], "lr": 0.4}, {"params": params[1:], "lr": 0.1}])
    ext = TorchLRScheduler(RecordingScheduler(optimizer))
    ext.main_loop = types.SimpleNamespace(optimizer=types.SimpleNamespace(native_optimizer=optimizer))
    return ext


@pytest.mark.parametrize("args, kwargs, expected_step_args", [
    ((), {}, ()),
    ((None,), {}, ()),
    ((), {"scheduler_step_arg": None}, ()),
    ((0,), {}, (0,)),
    ((False,), {}, (False,)),
    ((0.75,), {}, (0.75,)),
    ((), {"scheduler_step_arg": []}, ([],)),
])
def test_step_lr_passes_any_argument_but_none(scheduler_ext, args, kwargs, expected_step_args):
    lr = scheduler_ext._step_lr(*args, **kwargs)
    assert scheduler_ext.native_scheduler.steps == [expected_step_args]
    assert lr == 0.2  # first group's rate, read after the step


def test_native_info_round_trip(scheduler_ext):
    scheduler_ext._step_lr()
    state = scheduler_ext.dump_native_info()
    assert state == {"steps": 1}
    assert scheduler_ext.load_native_info(state) is scheduler_ext.native_scheduler
    assert scheduler_ext.native_scheduler.loaded is state


CLS_DICT = {"factory": {"name": "ReduceLROnPlateau", "mode": "max", "patience": 10, "factor": 0.2},
            "eval_based": True, "vanish_lr": 1e-4}
OD_DICT = {"factory": {"name": "ReduceLROnPlateau", "mode": "max", "patience": 3, "factor": 0.1},
           "eval_based": True, "vanish_lr": 1e-6}


@pytest.mark.parametrize("args, expected", [
    ((), CLS_DICT),
    ((Task.CLS,), CLS_DICT),
    ((Task.OD,), OD_DICT),
    ((Task.SEG,), OD_DICT),
    ((Task.OTHER,), None),
    ((None,), None),
    (("CLS",), None),
])
def test_default_scheduler_dict(args, expected):
    result = TorchLRScheduler.get_default_scheduler_dict(*args)
    assert result == expected
    if expected is not None:
        assert list(result) == ["factory", "eval_based", "vanish_lr"]
        assert list(result["factory"]) == ["name", "mode", "patience", "factor"]
        assert type(result["factory"]["patience"]) is int and type(result["vanish_lr"]) is float


def test_default_scheduler_dicts_are_new_each_call():
    a, b = TorchLRScheduler.get_default_scheduler_dict(), TorchLRScheduler.get_default_scheduler_dict()
    assert a == b and a is not b and a["factory"] is not b["factory"]
    a["factory"]["patience"] = 99
    assert TorchLRScheduler.get_default_scheduler_dict()["factory"]["patience"] == 10
    # callable on an instance too
    assert TorchLRScheduler().get_default_scheduler_dict(Task.OD) == OD_DICT


def test_default_task_is_fixed_when_the_class_is_made_and_task_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(loophooks, "Task", types.SimpleNamespace(CLS="cls", OD="od", SEG="seg"))
    assert TorchLRScheduler.get_default_scheduler_dict() is None  # the stored Task.CLS is not "cls"
    assert TorchLRScheduler.get_default_scheduler_dict("cls") == CLS_DICT
    assert TorchLRScheduler.get_default_scheduler_dict("seg") == OD_DICT


def test_default_task_compares_with_task_on_the_left():
    class AnyTask:
        def __eq__(self, other):
            return other is Task.OD

    assert TorchLRScheduler.get_default_scheduler_dict(AnyTask()) == OD_DICT


def test_trains_a_real_model_through_the_host_loop():
    from velmo.core.loop.loop import TrainingLoop
    from velmo.framework.model import Model

    class Wrapper(Model):
        def to_device(self, device):
            self.native_model.cpu() if device == Device.CPU else self.native_model.cuda()

        def train(self):
            self.native_model.train()

    class LoopOptimizer:
        def __init__(self, native_optimizer):
            self.native_optimizer = native_optimizer

        def optimize_step(self, step):
            self.native_optimizer.zero_grad()
            step.compute().backward()
            self.native_optimizer.step()

    torch.manual_seed(0)
    x = torch.randn(256, 8)
    y = (x[:, 0] + x[:, 1] > 0).long()
    native = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 2))
    optimizer = torch.optim.SGD(native.parameters(), lr=0.2)
    factory = TorchLRScheduler.get_default_scheduler_dict(Task.CLS)["factory"]
    kwargs = {k: v for k, v in factory.items() if k != "name"}
    sched = TorchLRScheduler(getattr(torch.optim.lr_scheduler, factory["name"])(optimizer, **kwargs), eval_based=True)
    data = DataLoader(TensorDataset(x, y), batch_size=32, shuffle=True)
    loop = TrainingLoop(Wrapper(native), LoopOptimizer(optimizer), torch.nn.CrossEntropyLoss(),
                        {"train": data}, extensions=[Setup(), sched, MaxSteps(4)], verbose=False)
    history = loop.run()
    losses = [h["loss"] for h in history]
    assert losses[-1] < losses[0] * 0.7
