"""The stand-in host training loop: event order, run length, reload, and real training."""
import io

import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from velmo.core.loop.extension import EventSubscriber, MaxSteps
from velmo.core.loop.loop import TrainingLoop
from velmo.framework.model import Model

from support.fakes import PlainOptimizer

ALL_EVENTS = dict(before_training=True, before_epoch=True, before_iteration=True,
                  after_training=True, at_reloading=True)


class Recorder(EventSubscriber):
    def __init__(self, log, tag="rec", **flags):
        super().__init__(**(flags or ALL_EVENTS))
        self.log, self.tag = log, tag

    def setup(self):
        self.log.append((self.tag, "setup", None, None))

    def event_do(self, event):
        self.log.append((self.tag, event, self.current_epoch_nb, self.current_iteration_nb))


def blobs(n, seed):
    g = torch.Generator().manual_seed(seed)
    y = torch.randint(0, 2, (n,), generator=g)
    x = torch.randn(n, 4, generator=g) + (y.float() * 2 - 1).unsqueeze(1) * 1.5
    return TensorDataset(x, y)


def make_loop(batches=3, extensions=(), lr=0.1, val=False, **kwargs):
    torch.manual_seed(0)
    native = torch.nn.Linear(4, 2)
    splits = {"train": DataLoader(blobs(8 * batches, 1), batch_size=8)}
    if val:
        splits["val"] = DataLoader(blobs(64, 2), batch_size=32)
    optimizer = PlainOptimizer(torch.optim.SGD(native.parameters(), lr=lr))
    return TrainingLoop(Model(native), optimizer, torch.nn.CrossEntropyLoss(), splits,
                        extensions=extensions, **kwargs)


def test_events_reach_subscribers_in_order_with_loop_counters():
    log = []
    loop = make_loop(extensions=[Recorder(log), MaxSteps(2),
                                 Recorder(log, "it", before_iteration=True)], verbose=False)
    loop.run()
    bi = "before_iteration"
    assert [e for e in log if e[0] == "rec"] == [
        ("rec", "setup", None, None), ("rec", "before_training", 0, 0),
        ("rec", "before_epoch", 0, 0), ("rec", bi, 0, 0), ("rec", bi, 0, 1), ("rec", bi, 0, 2),
        ("rec", "before_epoch", 1, 3), ("rec", bi, 1, 3), ("rec", bi, 1, 4), ("rec", bi, 1, 5),
        ("rec", "after_training", 2, 6)]
    # a subscriber hears only its own events, after the earlier subscriber
    assert [e[1] for e in log if e[0] == "it"] == ["setup"] + [bi] * 6
    assert log.index(("it", bi, 0, 0)) == log.index(("rec", bi, 0, 0)) + 1


def test_subscribers_may_unsubscribe_and_add_during_an_event():
    log = []

    class Switcher(Recorder):
        def event_do(self, event):
            super().event_do(event)
            if self.current_iteration_nb == 1:
                self.unsubscribe(self.main_loop.event_publisher)
                late.unsubscribe(self.main_loop.event_publisher)
                self.main_loop.add_extension(Recorder(log, "new", before_iteration=True))

    switcher = Switcher(log, "switch", before_iteration=True)
    late = Recorder(log, "late", before_iteration=True)
    make_loop(extensions=[switcher, late, MaxSteps(1)], verbose=False).run()
    seen = {tag: [e[3] for e in log if e[0] == tag and e[1] == "before_iteration"]
            for tag in ("switch", "late", "new")}
    # removed during iteration 1: "late" misses it; added then: "new" starts at iteration 2
    assert seen == {"switch": [0, 1], "late": [0], "new": [2]}


@pytest.mark.parametrize("max_steps, iterations, epochs", [
    (None, 15, 5),                   # default run length: 5 epochs of 3 batches
    (MaxSteps(2), 6, 2),
    (MaxSteps(5, is_epoch_based=False), 5, 2),   # stops inside the second epoch
])
def test_run_length(max_steps, iterations, epochs):
    loop = make_loop(extensions=[max_steps] if max_steps else [], verbose=False)
    loop.run()
    assert (loop.iteration_nb, loop.epoch_nb, len(loop.history)) == (iterations, epochs, epochs)


def test_reload_restores_counters_and_weights_then_publishes_at_reloading(tmp_path):
    loop = make_loop(extensions=[MaxSteps(2)], verbose=False)
    loop.run()
    loop.save_checkpoint(tmp_path / "ckpt.pt")
    log = []
    fresh = make_loop(extensions=[Recorder(log), MaxSteps(3)], lr=0.5, verbose=False)
    fresh.load_checkpoint(tmp_path / "ckpt.pt")
    assert log == [("rec", "at_reloading", 2, 6)]
    assert torch.equal(fresh.model.native_model.weight, loop.model.native_model.weight)
    assert fresh.optimizer.native_optimizer.param_groups[0]["lr"] == 0.1
    fresh.run()   # continues with the third epoch only
    assert [e[2] for e in log if e[1] == "before_epoch"] == [2]


def test_trains_a_small_model_to_a_falling_loss_and_reports_progress():
    out = io.StringIO()
    loop = make_loop(batches=8, extensions=[MaxSteps(6)], val=True, stream=out)
    history = loop.run()
    losses = [record["loss"] for record in history]
    assert losses[-1] < 0.5 * losses[0]
    assert all(later <= earlier for earlier, later in zip(losses, losses[1:]))
    assert history[-1]["accuracy"] > 0.9
    text = out.getvalue()
    assert "epoch 6/6" in text and "epoch 6: 100%" in text and "8/8" in text
    assert "accuracy" in text and "lr 0.1" in text
