"""Fakes of what the backend talks to: call recorders, Horovod's PyTorch module and the host
training loop. Each records what is done to it, in order, as (name, args, kwargs) rows of a shared
list, so a test can check the exact sequence of calls across several fakes.

    log = []
    hvd = install_horovod(monkeypatch, FakeHvd(log, size=4, rank=3))
    loop = FakeLoop(log, lrs=(0.4, 0.1))
    ...
    assert log == [("hvd.size", (), {}), ("loop.add_extension", (ext,), {})]
"""
import sys
import types
from pathlib import Path

from velmo.framework.nn import LoopOptimizer

HOROVOD_STANDIN = Path(__file__).resolve().parents[2] / "standins" / "horovod"


class Recorder:
    """An object whose every method call `name.attr(*args, **kwargs)` is appended to `log` and
    returns `results.get(attr)`. Rows are (name.attr, args, kwargs), or with `short` (name.attr,
    args) when no keyword was given."""

    def __init__(self, log, name, short=False, **results):
        self._log, self._name, self._short, self._results = log, name, short, results

    def __getattr__(self, attr):
        def call(*args, **kwargs):
            key = f"{self._name}.{attr}"
            self._log.append((key, args) if self._short and not kwargs else (key, args, kwargs))
            return self._results.get(attr)
        return call


class CallLog:
    """Calls made on named fakes, in order: log.calls == [("model.train", ()), ...]."""

    def __init__(self):
        self.calls = []

    def fake(self, name, **returns):
        return Recorder(self.calls, name, short=True, **returns)

    def names(self):
        return [c[0] for c in self.calls]


# ---- Horovod -----------------------------------------------------------------------------------


class DistOptimizer:
    """What hvd.DistributedOptimizer returns: its own copies of the wrapped optimiser's groups,
    and the handles of its all-reduce hooks."""

    def __init__(self, wrapped, handles=()):
        self.wrapped = wrapped
        self.param_groups = [dict(group) for group in wrapped.param_groups]
        self.bw_hook_handles = list(handles)


class Handle:
    """A hook handle whose remove() is logged as ("handle.remove", (i,), {})."""

    def __init__(self, log, i):
        self.log, self.i = log, i

    def remove(self):
        self.log.append(("handle.remove", (self.i,), {}))


class FakeHvd(types.ModuleType):
    """horovod.torch that records every call into `log` as ("hvd.<name>", args, kwargs).
    `fail[name] = error` makes that call raise after it is logged."""

    def __init__(self, log=None, size=2, rank=1, local_rank=1):
        super().__init__("horovod.torch")
        self.log = [] if log is None else log
        self._size, self._rank, self._local_rank = size, rank, local_rank
        self.Compression = types.SimpleNamespace(none=object(), fp16=object())
        self.fail = {}

    def _call(self, name, args, kwargs, result=None):
        self.log.append((f"hvd.{name}", args, kwargs))
        if name in self.fail:
            raise self.fail[name]
        return result

    def calls(self):
        """The names of the calls made, in order."""
        return [row[0][len("hvd."):] for row in self.log if row[0].startswith("hvd.")]

    def init(self, *args, **kwargs):
        return self._call("init", args, kwargs)

    def rank(self):
        return self._call("rank", (), {}, self._rank)

    def local_rank(self):
        return self._call("local_rank", (), {}, self._local_rank)

    def size(self):
        return self._call("size", (), {}, self._size)

    def broadcast_object(self, *args, **kwargs):
        return self._call("broadcast_object", args, kwargs, ("from rank 0", args[0]))

    def broadcast_parameters(self, *args, **kwargs):
        return self._call("broadcast_parameters", args, kwargs)

    def broadcast_optimizer_state(self, *args, **kwargs):
        return self._call("broadcast_optimizer_state", args, kwargs)

    def DistributedOptimizer(self, *args, **kwargs):
        self._call("DistributedOptimizer", args, kwargs)
        return DistOptimizer(args[0])


def install_horovod(monkeypatch, fake):
    """Makes `import horovod.torch` give `fake` for the rest of the test."""
    monkeypatch.setitem(sys.modules, "horovod", types.ModuleType("horovod"))
    monkeypatch.setitem(sys.modules, "horovod.torch", fake)
    return fake


def remove_horovod(monkeypatch):
    """Makes `import horovod.torch` fail for the rest of the test (the stand-in off the path)."""
    monkeypatch.setattr(sys, "path", [p for p in sys.path if Path(p or ".").resolve() != HOROVOD_STANDIN])
    for name in [m for m in sys.modules if m == "horovod" or m.startswith("horovod.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "horovod", None)


# ---- the host training loop --------------------------------------------------------------------


class PlainOptimizer(LoopOptimizer):
    """A loop optimiser in plain Python: zero_grad, backward, step; the losses as numbers."""

    def optimize_step(self, step):
        self.native_optimizer.zero_grad()
        step.compute().backward()
        self.native_optimizer.step()
        step.loss_dict = {name: value.item() for name, value in step.loss_dict.items()}

    def dump_native_info(self):
        return self.native_optimizer.state_dict()

    def load_native_info(self, native_state):
        self.native_optimizer.load_state_dict(native_state)
        return self


class Publisher:
    """The loop's event publisher: unsubscribe(s) is kept in `unsubscribed` and logged."""

    def __init__(self, log):
        self.log, self.unsubscribed = log, []

    def unsubscribe(self, subscriber):
        self.unsubscribed.append(subscriber)
        self.log.append(("unsubscribe", (subscriber,), {}))


class FakeSplit:
    """A data split of `batches` batches whose loader has a recording sampler; mutate_for_horovod()
    is logged and returns `shard_result`."""

    def __init__(self, log, batches, shard_result):
        self.log, self.batches, self.shard_result = log, batches, shard_result
        self.native_dl = types.SimpleNamespace(sampler=Recorder(log, "sampler"))

    def __len__(self):
        return self.batches

    def mutate_for_horovod(self, *args, **kwargs):
        self.log.append(("main_split.mutate_for_horovod", args, kwargs))
        return self.shard_result


class FakeNativeModel:
    """The loop's native model: named_parameters() is logged, state_dict() is not."""

    def __init__(self, log, named, state):
        self.log, self._named, self._state = log, named, state

    def named_parameters(self, *args, **kwargs):
        self.log.append(("native_model.named_parameters", args, kwargs))
        return self._named

    def state_dict(self):
        return self._state


class FakeLoop:
    """The members of the host training loop that the loop extensions and the Horovod rewrite use.

    - optimiser: `native_optimizer` with one group per rate in `lrs`; with `handles` the loop's
      optimiser is already a DistOptimizer over it with that many hook handles.
    - data: `main_split` (a FakeSplit of `batches` batches, also under "train" and "__horovod__"
      in `data_splits`); its mutate_for_horovod() gives `shard_result`, by default
      (`sharded`, `sampler`).
    - model: `model.native_model` (named_parameters() gives `named`, state_dict() gives `state`).
    - extensions: get_extension(type) gives the first of `extensions` of that type and notes the
      type in `lookups` (and in `log` with `log_lookups`); add_extension() and change_main_split()
      are logged, add_extension() sets the extension's `main_loop`.
    - counters `iteration_nb`, `epoch_nb`; `event_publisher` a Publisher.
    """

    def __init__(self, log=None, lrs=(0.4, 0.1), *, batches=100, extensions=(), iteration_nb=0, epoch_nb=0,
                 shard_result=None, handles=None, log_lookups=False):
        self.log = [] if log is None else log
        self.log_lookups = log_lookups
        self.lookups = []
        self.native_optimizer = types.SimpleNamespace(param_groups=[{"lr": lr} for lr in lrs])
        optimizer = self.native_optimizer
        if handles is not None:
            optimizer = DistOptimizer(self.native_optimizer, [Handle(self.log, i) for i in range(handles)])
        self.optimizer = types.SimpleNamespace(native_optimizer=optimizer)
        self.sharded, self.sampler = object(), object()
        self.main_split = FakeSplit(self.log, batches, shard_result or (self.sharded, self.sampler))
        self.data_splits = {"train": self.main_split, "__horovod__": self.main_split}
        self.named = iter([("w", None)])
        self.state = {"weight": "tensor"}
        self.model = types.SimpleNamespace(native_model=FakeNativeModel(self.log, self.named, self.state))
        self.extensions = list(extensions)
        self.iteration_nb, self.epoch_nb = iteration_nb, epoch_nb
        self.event_publisher = Publisher(self.log)

    def get_extension(self, instance_type):
        self.lookups.append(instance_type)
        if self.log_lookups:
            self.log.append(("loop.get_extension", (instance_type,), {}))
        return next((e for e in self.extensions if isinstance(e, instance_type)), None)

    def add_extension(self, extension):
        self.log.append(("loop.add_extension", (extension,), {}))
        extension.main_loop = self
        self.extensions.append(extension)

    def change_main_split(self, *args, **kwargs):
        self.log.append(("loop.change_main_split", args, kwargs))

    @property
    def groups(self):
        return self.optimizer.native_optimizer.param_groups

    def lrs(self):
        return [group["lr"] for group in self.groups]

    def warmups(self):
        from velmo.framework.loophooks import WarmupLR
        return [e for e in self.extensions if isinstance(e, WarmupLR)]
