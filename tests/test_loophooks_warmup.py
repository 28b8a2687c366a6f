"""WarmupLR: linear learning-rate warm-up that mutes the scheduler extension while it runs."""
import logging
import sys
import types

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from velmo.core.loop.extension import EventSubscriber, MaxSteps
from velmo.framework.loophooks import TorchLRScheduler, WarmupLR

from support.fakes import FakeLoop

LOGGER = "velmo.framework.loophooks"


def warmup_on(loop, *args, **kwargs):
    warmup = WarmupLR(*args, **kwargs)
    warmup.main_loop = loop
    return warmup


def iterate(warmup, loop, first=0, limit=1000):
    """Sends before_iteration for n = first, first + 1, ... until the warm-up is done; returns
    the rates after each event."""
    seen = []
    for n in range(first, first + limit):
        loop.iteration_nb = n
        warmup.event_do("before_iteration")
        seen.append(loop.lrs())
        if warmup._done:
            return seen
    raise AssertionError("warm-up did not end")


def test_class_and_construction():
    assert WarmupLR.__mro__[:2] == (WarmupLR, EventSubscriber)
    warmup = WarmupLR()
    assert warmup.subscribed_events == ("before_iteration",)
    assert [(k, v) for k, v in vars(warmup).items() if k not in vars(EventSubscriber())] == [
        ("recovery_epoch_time", 1), ("target_lr", None), ("_pgroup_target_lr", []),
        ("total_iterations", None), ("_done", False), ("_scheduler_extension", None)]
    target = (0.3, 0.2)
    for warmup in (WarmupLR(2.5, target), WarmupLR(target_lr=target, recovery_epoch_time=2.5)):
        assert warmup.recovery_epoch_time == 2.5 and warmup.target_lr is target


@pytest.mark.parametrize("call", [
    lambda: WarmupLR(1, None, 3),
    lambda: WarmupLR(epochs=1),
    lambda: WarmupLR().setup(1),
    lambda: WarmupLR().event_do(),
    lambda: WarmupLR().event_do("before_iteration", 1),
    lambda: WarmupLR().event_do(name="before_iteration"),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("epochs", [float("nan"), float("inf"), -float("inf"), np.float64("nan"), -1, -0.5,
                                    10 ** 400, None, "1", 1j])
def test_a_length_that_is_not_a_finite_number_of_at_least_0_is_refused(epochs):
    # nan would train at a rate of nan, inf would keep the rate at 0 and the scheduler muted
    with pytest.raises(ValueError) as err:
        WarmupLR(epochs)
    assert str(err.value) == f"recovery_epoch_time must be a finite number of epochs of at least 0, got {epochs!r}"
    with pytest.raises(ValueError):
        WarmupLR(recovery_epoch_time=epochs, target_lr=0.1)


@pytest.mark.parametrize("epochs, total", [(0, 0), (0.0, 0.0), (0.5, 5.0), (2, 20), (np.int64(3), 30),
                                           (np.float32(1.5), 15.0), (True, 10)])
def test_finite_lengths_of_at_least_0_warm_up_as_before(epochs, total):
    loop = FakeLoop(lrs=[0.2], batches=10)
    warmup = warmup_on(loop, epochs)
    assert warmup.recovery_epoch_time is epochs
    warmup.setup()
    assert warmup.total_iterations == total
    seen = iterate(warmup, loop)
    assert len(seen) == max(1, int(np.ceil(total))) and seen[-1] == [0.2]


class LrList(list):
    pass


@pytest.mark.parametrize("target_lr, expected", [
    (None, [0.3, 0.2, 0.1]),                       # each group's own rate
    (0.5, [0.5, 0.5, 0.5]),                        # one value for every group
    ([0.6, 0.4], [0.6, 0.4]),                      # third group gets no target
    ([0.6, 0.4, 0.2, 0.9], [0.6, 0.4, 0.2]),       # fourth target unused
    ((0.6, 0.4, 0.2), [0.6, 0.4, 0.2]),            # a tuple is a list of targets
    (LrList([0.7, 0.6, 0.5]), [0.7, 0.6, 0.5]),    # so is a list subclass
])
def test_setup_fills_targets(target_lr, expected):
    loop = FakeLoop(lrs=[0.3, 0.2, 0.1], batches=40)
    warmup = warmup_on(loop, 2, target_lr)
    assert warmup.setup() is None
    assert warmup._pgroup_target_lr == expected
    assert warmup.total_iterations == 80
    assert loop.lrs() == [0.3, 0.2, 0.1]  # setup writes no rate


def test_other_sequences_are_one_value_for_every_group():
    loop = FakeLoop(lrs=[0.3, 0.2])
    target = np.array([0.6, 0.4])
    warmup = warmup_on(loop, 1, target)
    warmup.setup()
    assert len(warmup._pgroup_target_lr) == 2
    assert all(t is target for t in warmup._pgroup_target_lr)


@pytest.mark.parametrize("target_lr, after_second", [
    (None, [0.3, 0.2, 0.3, 0.2]),     # appended behind the first set
    ([0.6, 0.4], [0.6, 0.4, 0.6, 0.4]),
    (0.5, [0.5, 0.5]),                # rebuilt
])
def test_second_setup_keeps_first_targets_in_force(target_lr, after_second):
    loop = FakeLoop(lrs=[0.3, 0.2], batches=10)
    warmup = warmup_on(loop, 1, target_lr)
    warmup.setup()
    loop.main_split = [None] * 20
    warmup.setup()
    assert warmup._pgroup_target_lr == after_second
    assert warmup.total_iterations == 20
    iterate(warmup, loop)
    assert loop.lrs() == after_second[:2]


def test_worked_example_with_scheduler_and_exact_log(caplog):
    sched = TorchLRScheduler()
    loop = FakeLoop(lrs=[0.1, 0.01], batches=100, extensions=[sched])
    warmup = warmup_on(loop)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        warmup.setup()
        assert loop.lookups == [TorchLRScheduler]
        assert sched.muted is True and warmup._scheduler_extension is sched
        assert [r.getMessage() for r in caplog.records] == [f"Putting {sched} on mute"]
        seen = iterate(warmup, loop)
    assert len(seen) == 100
    for n in (0, 49, 98):
        assert seen[n] == [(n + 1) * 0.1 / 100, (n + 1) * 0.01 / 100]
    assert seen[0] == pytest.approx([0.001, 0.0001]) and seen[49] == pytest.approx([0.05, 0.005])
    assert seen[99] == [0.1, 0.01]
    assert loop.event_publisher.unsubscribed == [warmup]
    assert warmup._done is True
    assert sched.muted is False and warmup._scheduler_extension is sched
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.DEBUG, f"Putting {sched} on mute"),
        (logging.DEBUG, "Warmup done!"),
        (logging.DEBUG, f"Removing {sched} from mute")]
    assert all(r.name == LOGGER for r in caplog.records)


def test_rise_multiplies_before_dividing():
    # 3 * 0.1 / 7 differs from 3 / 7 * 0.1 in the last bit
    loop = FakeLoop(lrs=[0.1], batches=7)
    warmup = warmup_on(loop)
    warmup.setup()
    loop.iteration_nb = 2
    warmup.event_do("before_iteration")
    assert loop.lrs() == [3 * 0.1 / 7] and 3 * 0.1 / 7 != 3 / 7 * 0.1


def test_single_target_and_short_target_list_while_rising_and_at_the_end():
    loop = FakeLoop(lrs=[1.0, 1.0, 1.0], batches=4)
    warmup = warmup_on(loop, 1, [0.8, 0.4])
    warmup.setup()
    seen = iterate(warmup, loop)
    assert seen == [[(n + 1) * 0.8 / 4, (n + 1) * 0.4 / 4, 1.0] for n in range(3)] + [[0.8, 0.4, 1.0]]

    loop = FakeLoop(lrs=[1.0, 2.0, 3.0], batches=4)
    warmup = warmup_on(loop, 1, 0.4)
    warmup.setup()
    assert iterate(warmup, loop) == [[(n + 1) * 0.4 / 4] * 3 for n in range(3)] + [[0.4] * 3]


def test_without_scheduler_extension_nothing_is_muted(caplog):
    loop = FakeLoop(lrs=[0.2], batches=3)
    warmup = warmup_on(loop)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        warmup.setup()
        iterate(warmup, loop)
    assert warmup._scheduler_extension is None
    assert [r.getMessage() for r in caplog.records] == ["Warmup done!"]
    assert loop.lrs() == [0.2] and loop.event_publisher.unsubscribed == [warmup]


def test_events_before_setup_write_nothing():
    loop = FakeLoop(lrs=[0.2, 0.1])
    warmup = warmup_on(loop)
    for n in (0, 1, 5):
        loop.iteration_nb = n
        warmup.event_do("before_iteration")
    assert loop.lrs() == [0.2, 0.1] and not warmup._done and loop.event_publisher.unsubscribed == []


@pytest.mark.parametrize("epochs, batches, first, total, rising", [
    # the plain window ends at n + 1 == total
    (1, 4, 0, 4, [0.25, 0.5, 0.75]),
    # reload beyond the window: ends at the first event, no rate above the target
    (1, 4, 9, 4, []),
    (1, 4, 4, 4, []),
    # fractional window: 2.5 iterations
    (0.25, 10, 0, 2.5, [0.4, 0.8]),
    (1.5, 3, 0, 4.5, [1 / 4.5, 2 / 4.5, 3 / 4.5, 4 / 4.5]),
    # window of 0 (no epochs, or an empty main split): ends at the first event
    (0, 10, 0, 0, []),
    (1, 0, 0, 0, []),
    (0.0, 10, 3, 0.0, []),
])
def test_window_always_ends_and_never_overshoots(epochs, batches, first, total, rising):
    sched = TorchLRScheduler()
    loop = FakeLoop(lrs=[1.0, 0.5], batches=batches, extensions=[sched])
    warmup = warmup_on(loop, epochs, [2.0, 1.0])
    warmup.setup()
    assert warmup.total_iterations == total
    seen = iterate(warmup, loop, first=first)
    assert [s[0] / 2.0 for s in seen[:-1]] == pytest.approx(rising)
    assert all(a <= 2.0 and b <= 1.0 for a, b in seen)
    assert seen[-1] == [2.0, 1.0]
    assert sched.muted is False and loop.event_publisher.unsubscribed == [warmup]


@pytest.mark.assertions
@pytest.mark.parametrize("event", ["before_epoch", "before_training", "BEFORE_ITERATION"])
def test_contract_check_on_event_name(event):
    loop = FakeLoop(lrs=[0.2], batches=10)
    warmup = warmup_on(loop)
    warmup.setup()
    with pytest.raises(AssertionError) as info:
        warmup.event_do(event)
    assert info.value.args == ()
    assert loop.lrs() == [0.2]


@pytest.mark.assertions
def test_event_after_the_end_is_a_contract_violation():
    loop = FakeLoop(lrs=[0.2], batches=2)
    warmup = warmup_on(loop)
    warmup.setup()
    iterate(warmup, loop)
    with pytest.raises(AssertionError):
        warmup.event_do(event="before_iteration")


def test_contract_check_only_with_assertions_enabled(monkeypatch):
    loop = FakeLoop(lrs=[0.2], batches=2)
    warmup = warmup_on(loop)
    warmup.setup()
    monkeypatch.setattr(sys, "flags", types.SimpleNamespace(optimize=1))
    warmup.event_do("anything")  # handled as an iteration
    assert loop.lrs() == [0.1]


def test_errors_pass_through_and_keep_earlier_writes():
    loop = FakeLoop(lrs=[0.2], batches=2)
    loop.optimizer.native_optimizer.param_groups.append({"no lr": 1})
    warmup = warmup_on(loop)
    with pytest.raises(KeyError):
        warmup.setup()
    assert warmup._pgroup_target_lr == [0.2] and warmup.total_iterations is None


class RecordingOptimizer:
    def __init__(self, native_optimizer):
        self.native_optimizer = native_optimizer
        self.lrs = []

    def optimize_step(self, step):
        self.lrs.append([group["lr"] for group in self.native_optimizer.param_groups])
        self.native_optimizer.zero_grad()
        step.compute().backward()
        self.native_optimizer.step()


def test_in_a_host_loop_the_scheduler_is_muted_until_the_window_ends():
    from velmo.core.loop.loop import TrainingLoop
    from velmo.framework.model import Model

    torch.manual_seed(0)
    native = torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.Linear(4, 2))
    optimizer = torch.optim.SGD([{"params": native[0].parameters(), "lr": 0.4},
                                 {"params": native[1].parameters(), "lr": 0.2}])
    sched = TorchLRScheduler(torch.optim.lr_scheduler.StepLR(optimizer, step_size=1, gamma=0.5))
    data = DataLoader(TensorDataset(torch.randn(12, 4), torch.randint(0, 2, (12,))), batch_size=4)
    loop_opt = RecordingOptimizer(optimizer)
    # 3 batches per epoch, a window of 2 epochs, 3 epochs of training
    loop = TrainingLoop(Model(native), loop_opt, torch.nn.CrossEntropyLoss(), {"train": data},
                        extensions=[sched, MaxSteps(3), WarmupLR(2)], verbose=False)
    loop.run()
    rising = [[(n + 1) * 0.4 / 6, (n + 1) * 0.2 / 6] for n in range(5)]
    # epoch 0 ends muted (no scheduler step); the window ends at n = 5; epoch 1 ends with a step
    assert loop_opt.lrs == rising + [[0.4, 0.2], [0.2, 0.1], [0.2, 0.1], [0.2, 0.1]]
    assert [h["lr"] for h in loop.history] == [pytest.approx(0.4 / 6 * 3), 0.2, 0.1]
    assert not loop.event_publisher.is_subscribed(loop.get_extension(WarmupLR), "before_iteration")
