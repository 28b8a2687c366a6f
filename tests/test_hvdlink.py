"""The Horovod manager and the Horovod loop extension, on recording fakes (single process)."""
import logging
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from ferrox.profiler import Device
from velmo.core.loop.extension import EventSubscriber, MaxSteps
from velmo.framework import distributed, hvdlink
from velmo.framework.distributed import HorovodManager
from velmo.framework.hvdlink import HorovodExtension, _TorchHorovodManager, torch_horovod_manager
from velmo.framework.loophooks import TorchLRScheduler, WarmupLR
from velmo.zexceptions import HorovodImportError

ROOT = Path(__file__).resolve().parent.parent
LOGGER = "velmo.framework.hvdlink"
IMPORT_FAILED = "Importing horovod.torch failed"


class FakeHvd(types.ModuleType):
    """horovod.torch that records every call into `log` (shared with the fake loop)."""

    def __init__(self, log, size=2, rank=1, local_rank=1):
        super().__init__("horovod.torch")
        self.log = log
        self._size, self._rank, self._local_rank = size, rank, local_rank
        self.Compression = types.SimpleNamespace(none=object(), fp16=object())
        self.fail = {}

    def _call(self, name, args, kwargs, result=None):
        self.log.append((f"hvd.{name}", args, kwargs))
        if name in self.fail:
            raise self.fail[name]
        return result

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


class DistOptimizer:
    """Distributed optimiser: its own copies of the wrapped optimiser's groups."""

    def __init__(self, wrapped, handles=()):
        self.wrapped = wrapped
        self.param_groups = [dict(group) for group in wrapped.param_groups]
        self.bw_hook_handles = list(handles)


@pytest.fixture
def log():
    return []


@pytest.fixture
def hvd(monkeypatch, log):
    fake = FakeHvd(log)
    monkeypatch.setitem(sys.modules, "horovod", types.ModuleType("horovod"))
    monkeypatch.setitem(sys.modules, "horovod.torch", fake)
    return fake


@pytest.fixture
def debug_log(log):
    """hvdlink's log records, appended to the shared call log as ("log", message)."""
    class Handler(logging.Handler):
        def emit(self, record):
            log.append(("log", record.getMessage()))

    logger = logging.getLogger(LOGGER)
    handler, level = Handler(logging.DEBUG), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield log
    logger.removeHandler(handler)
    logger.setLevel(level)


# ---------------------------------------------------------------------------------------------
# Module load and get_hvd


def test_module_names_and_classes():
    assert hvdlink.WarmupLR is WarmupLR and hvdlink.TorchLRScheduler is TorchLRScheduler
    assert hvdlink.HorovodManager is HorovodManager and hvdlink.HorovodImportError is HorovodImportError
    assert hvdlink.MaxSteps is MaxSteps and hvdlink.EventSubscriber is EventSubscriber
    assert hvdlink.Device is Device and hvdlink.torch is sys.modules["torch"]
    assert hvdlink.logger.name == LOGGER
    assert _TorchHorovodManager.__mro__[:2] == (_TorchHorovodManager, HorovodManager)
    assert HorovodExtension.__mro__[:2] == (HorovodExtension, EventSubscriber)
    for cls in (_TorchHorovodManager, HorovodExtension):
        assert (cls.__module__, cls.__qualname__) == (LOGGER, cls.__name__)
    assert type(torch_horovod_manager) is _TorchHorovodManager
    assert _TorchHorovodManager._TorchHorovodManager__instanced is False
    assert [n for n in vars(_TorchHorovodManager) if not n.startswith("__")] == [
        "_TorchHorovodManager__instanced", "_initialize", "broadcast_from_master",
        "mutate_training_loop", "get_hvd"]
    assert HorovodExtension.fixed_horovod is False


def test_loading_does_not_touch_horovod():
    code = textwrap.dedent("""
        import sys
        sys.modules["horovod"] = None
        from velmo.framework import feedwrap, hvdlink
        assert "velmo.framework.loophooks" in sys.modules
        assert not [m for m in sys.modules if m.startswith("horovod.")]
        print(type(hvdlink.torch_horovod_manager).__name__)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(hvdlink.__file__).parents[2]), str(ROOT / "standins" / "host")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120, check=False)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "_TorchHorovodManager"


def test_get_hvd_imports_on_every_call(hvd, monkeypatch):
    assert torch_horovod_manager.get_hvd() is hvd
    assert _TorchHorovodManager.get_hvd() is hvd
    other = FakeHvd([])
    monkeypatch.setitem(sys.modules, "horovod.torch", other)
    assert torch_horovod_manager.get_hvd() is other


def test_get_hvd_without_horovod(no_horovod):
    with pytest.raises(HorovodImportError) as info:
        torch_horovod_manager.get_hvd()
    assert info.value.args == (IMPORT_FAILED,)
    assert isinstance(info.value.__context__, ImportError)


def test_get_hvd_keeps_the_import_failure_as_context_inside_a_callers_except_block(no_horovod):
    try:
        raise KeyError("the caller's own error")
    except KeyError:
        with pytest.raises(HorovodImportError) as info:
            torch_horovod_manager.get_hvd()
    assert isinstance(info.value.__context__, ImportError)
    assert "horovod" in str(info.value.__context__)


def test_get_hvd_passes_other_import_errors_unchanged(tmp_path, monkeypatch, no_horovod):
    package = tmp_path / "horovod"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "torch.py").write_text("raise RuntimeError('broken binding')\n")
    monkeypatch.delitem(sys.modules, "horovod")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(RuntimeError, match="broken binding"):
        torch_horovod_manager.get_hvd()
    for name in [m for m in sys.modules if m == "horovod" or m.startswith("horovod.")]:
        monkeypatch.delitem(sys.modules, name)


@pytest.mark.parametrize("call", [
    lambda m: m._initialize(),
    lambda m: m.broadcast_from_master({"a": 1}, "n"),
    lambda m: m.mutate_training_loop(types.SimpleNamespace()),
])
def test_every_operation_needs_horovod(no_horovod, call):
    with pytest.raises(HorovodImportError, match=IMPORT_FAILED):
        call(torch_horovod_manager)


# ---------------------------------------------------------------------------------------------
# _initialize and broadcast_from_master


@pytest.mark.parametrize("device, expected", [
    (Device.CPU, ["hvd.init", "hvd.rank", "hvd.local_rank", "hvd.size"]),
    ("something else", ["hvd.init", "hvd.rank", "hvd.local_rank", "hvd.size"]),
    (Device.GPU, ["hvd.init", "hvd.local_rank", "cuda.set_device", "hvd.rank", "hvd.local_rank",
                  "hvd.size"]),
])
def test_initialize(hvd, log, monkeypatch, device, expected):
    monkeypatch.setattr(hvdlink.torch.cuda, "set_device", lambda i: log.append(("cuda.set_device", (i,), {})))
    hvd._size, hvd._rank, hvd._local_rank = 4, 3, 1
    manager = _TorchHorovodManager(device=device)
    assert manager._initialize() is None
    assert [c[0] for c in log] == expected
    if device == Device.GPU:
        assert ("cuda.set_device", (1,), {}) in log
    assert manager._ranks == (3, 1) and type(manager._ranks) is tuple
    assert manager._size == 4
    # through the host base class (which also sets the process's thread code: restored after)
    monkeypatch.setattr(distributed, "_thread_code", distributed._thread_code)
    log.clear()
    manager.initialize()
    assert (manager.rank, manager.local_rank, manager.size) == (3, 1, 4)


def test_initialize_writes_nothing_when_init_fails(hvd):
    hvd.fail["init"] = RuntimeError("no rendezvous")
    manager = _TorchHorovodManager()
    with pytest.raises(RuntimeError, match="no rendezvous"):
        manager._initialize()
    assert (manager._ranks, manager._size) == ((0, 0), 1)


@pytest.mark.parametrize("kwargs", [{}, {"by_name": True}])
def test_broadcast_from_master_is_rooted_at_rank_0(hvd, log, kwargs):
    obj = {"epoch": 3}
    if kwargs:
        result = torch_horovod_manager.broadcast_from_master(name="ckpt", obj=obj)
    else:
        result = torch_horovod_manager.broadcast_from_master(obj, "ckpt")
    assert log == [("hvd.broadcast_object", (obj,), {"root_rank": 0, "name": "ckpt"})]
    assert result == ("from rank 0", obj) and result[1] is obj


@pytest.mark.parametrize("call", [
    lambda m: m.broadcast_from_master({}),
    lambda m: m.broadcast_from_master({}, "n", 0),
    lambda m: m._initialize(1),
    lambda m: m.mutate_training_loop(),
    lambda m: m.mutate_training_loop(None, None, None),
    lambda m: m.mutate_training_loop(loop=None, factory=None),
    lambda m: m.get_hvd(1),
])
def test_manager_wrong_arguments_raise_type_error(hvd, call):
    with pytest.raises(TypeError):
        call(torch_horovod_manager)


# ---------------------------------------------------------------------------------------------
# mutate_training_loop


class Recorder:
    def __init__(self, log, name, **results):
        self._log, self._name, self._results = log, name, results

    def __getattr__(self, attr):
        def call(*args, **kwargs):
            self._log.append((f"{self._name}.{attr}", args, kwargs))
            return self._results.get(attr)
        return call


class Scheduler:
    def __init__(self, optimizer, base_lrs=None):
        self.optimizer = optimizer
        if base_lrs is not None:
            self.base_lrs = list(base_lrs)


class BrokenBaseLrs(Scheduler):
    @property
    def base_lrs(self):
        raise RuntimeError("unreadable")


class Factory:
    def __init__(self, log, scheduler_cls=Scheduler, base_lrs=(0.4, 0.1), truth=True):
        self.log, self.scheduler_cls, self.base_lrs, self.truth = log, scheduler_cls, base_lrs, truth
        self.made = []

    def __bool__(self):
        return self.truth

    def make(self, *args, **kwargs):
        self.log.append(("factory.make", args, kwargs))
        self.made.append(self.scheduler_cls(*args, self.base_lrs) if self.base_lrs is not None
                         else self.scheduler_cls(*args))
        return self.made[-1]


class FakeLoop:
    def __init__(self, log, lrs=(0.4, 0.1), extensions=(), shard_result=None):
        self.log = log
        self.sharded = object()
        self.sampler = object()
        self.main_split = Recorder(log, "main_split",
                                   mutate_for_horovod=shard_result or (self.sharded, self.sampler))
        self.data_splits = {"train": self.main_split}
        self.native_optimizer = types.SimpleNamespace(param_groups=[{"lr": lr} for lr in lrs])
        self.optimizer = types.SimpleNamespace(native_optimizer=self.native_optimizer)
        self.named = iter([("w", None)])
        self.model = types.SimpleNamespace(native_model=Recorder(log, "native_model", named_parameters=self.named))
        self.extensions = list(extensions)

    def get_extension(self, instance_type):
        self.log.append(("loop.get_extension", (instance_type,), {}))
        return next((e for e in self.extensions if isinstance(e, instance_type)), None)

    def change_main_split(self, *args, **kwargs):
        self.log.append(("loop.change_main_split", args, kwargs))

    def add_extension(self, *args, **kwargs):
        self.log.append(("loop.add_extension", args, kwargs))
        self.extensions.append(args[0])


def test_mutate_training_loop_calls_in_order_with_exact_arguments(hvd, debug_log):
    log = debug_log
    sched_ext = TorchLRScheduler(native_scheduler="old")
    loop = FakeLoop(log, extensions=[sched_ext])
    factory = Factory(log)
    assert torch_horovod_manager.mutate_training_loop(loop, factory) is loop

    hvd_optimizer = loop.optimizer.native_optimizer
    assert isinstance(hvd_optimizer, DistOptimizer) and hvd_optimizer.wrapped is loop.native_optimizer
    added = log[-1][1][0]
    assert log == [
        ("log", "Mutating training loop for horovod"),
        ("main_split.mutate_for_horovod", (), {}),
        ("loop.get_extension", (TorchLRScheduler,), {}),
        ("loop.change_main_split", (loop.sharded, "__horovod__"), {}),
        ("native_model.named_parameters", (), {}),
        ("hvd.DistributedOptimizer", (loop.native_optimizer,),
         {"compression": hvd.Compression.none, "named_parameters": loop.named}),
        ("factory.make", (hvd_optimizer,), {}),
        ("hvd.size", (), {}), ("hvd.size", (), {}),    # one per base rate
        ("hvd.size", (), {}), ("hvd.size", (), {}),    # one per parameter group
        ("loop.add_extension", (added,), {}),
    ]
    assert sched_ext.native_scheduler is factory.made[0]
    assert sched_ext.native_scheduler.base_lrs == [0.8, 0.2]
    # the distributed optimiser's groups are scaled, the wrapped optimiser's copies are not
    assert [g["lr"] for g in hvd_optimizer.param_groups] == [0.8, 0.2]
    assert [g["lr"] for g in loop.native_optimizer.param_groups] == [0.4, 0.1]
    assert type(added) is HorovodExtension and added.use_warmup is True


@pytest.mark.parametrize("size, lrs, expected", [
    (1, [0.4, 0.1], [0.4, 0.1]),
    (4, [0.4, 0.1, 0.25], [1.6, 0.4, 1.0]),
    (3, [0.1], [0.1 * 3]),
])
def test_learning_rates_are_multiplied_by_the_worker_count(hvd, log, size, lrs, expected):
    hvd._size = size
    loop = FakeLoop(log, lrs=lrs)
    torch_horovod_manager.mutate_training_loop(loop)
    assert [g["lr"] for g in loop.optimizer.native_optimizer.param_groups] == expected
    assert "loop.get_extension" not in [c[0] for c in log]   # no factory: extension not looked up
    assert type(loop.extensions[-1]) is HorovodExtension


@pytest.mark.parametrize("factory_kwargs, expected_base_lrs", [
    ({}, [0.8, 0.2]),
    ({"truth": False}, [0.8, 0.2]),                          # false but not None: still used
    ({"base_lrs": None}, None),                              # no base_lrs: installed unscaled
    ({"scheduler_cls": BrokenBaseLrs, "base_lrs": None}, None),  # unreadable counts as none
])
def test_scheduler_factory_forms(hvd, log, factory_kwargs, expected_base_lrs):
    sched_ext = TorchLRScheduler(native_scheduler="old")
    loop = FakeLoop(log, extensions=[sched_ext])
    factory = Factory(log, **factory_kwargs)
    torch_horovod_manager.mutate_training_loop(loop, scheduler_factory=factory)
    assert sched_ext.native_scheduler is factory.made[0]
    if expected_base_lrs is not None:
        assert sched_ext.native_scheduler.base_lrs == expected_base_lrs
    else:
        assert "base_lrs" not in vars(sched_ext.native_scheduler)
    assert [g["lr"] for g in loop.optimizer.native_optimizer.param_groups] == [0.8, 0.2]


def test_without_factory_the_scheduler_extension_is_untouched(hvd, log):
    sched_ext = TorchLRScheduler(native_scheduler="old")
    loop = FakeLoop(log, extensions=[sched_ext])
    torch_horovod_manager.mutate_training_loop(loop, None)
    assert sched_ext.native_scheduler == "old"


@pytest.mark.parametrize("optimize, error", [(0, AssertionError), (1, RuntimeError)])
def test_factory_without_scheduler_extension_fails_before_changing_the_loop(hvd, log, monkeypatch,
                                                                              optimize, error):
    loop = FakeLoop(log)
    factory = Factory(log)
    with monkeypatch.context() as m, pytest.raises(error) as info:
        m.setattr(sys, "flags", types.SimpleNamespace(optimize=optimize))
        torch_horovod_manager.mutate_training_loop(loop, factory)
    if error is AssertionError:
        assert info.value.args == ()
    assert [c[0] for c in log] == ["main_split.mutate_for_horovod", "loop.get_extension"]
    assert loop.optimizer.native_optimizer is loop.native_optimizer
    assert [g["lr"] for g in loop.native_optimizer.param_groups] == [0.4, 0.1]
    assert factory.made == [] and loop.extensions == []


@pytest.mark.parametrize("result, error", [
    ((1, 2, 3), ValueError),
    ((1,), ValueError),
    (iter([]), ValueError),
    (7, TypeError),
])
def test_shard_result_must_unpack_into_two(hvd, log, result, error):
    loop = FakeLoop(log)
    loop.main_split = Recorder(log, "main_split", mutate_for_horovod=result)
    with pytest.raises(error, match="unpack"):
        torch_horovod_manager.mutate_training_loop(loop)
    assert [c[0] for c in log] == ["main_split.mutate_for_horovod"]
    assert loop.optimizer.native_optimizer is loop.native_optimizer


def test_without_horovod_the_loop_is_not_touched_and_nothing_is_logged(no_horovod, log, caplog):
    loop = FakeLoop(log)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(HorovodImportError):
        torch_horovod_manager.mutate_training_loop(loop, Factory(log))
    assert log == [] and caplog.records == []


def test_failure_after_the_split_change_keeps_it(hvd, log):
    hvd.fail["DistributedOptimizer"] = RuntimeError("no wrap")
    loop = FakeLoop(log)
    with pytest.raises(RuntimeError, match="no wrap"):
        torch_horovod_manager.mutate_training_loop(loop)
    assert "loop.change_main_split" in [c[0] for c in log]
    assert loop.optimizer.native_optimizer is loop.native_optimizer


# ---------------------------------------------------------------------------------------------
# HorovodExtension


def test_extension_construction():
    ext = HorovodExtension()
    assert ext.subscribed_events == ("before_training", "before_epoch", "after_training", "at_reloading")
    assert ext.use_warmup is True
    assert HorovodExtension(False).use_warmup is False
    assert HorovodExtension(use_warmup=0).use_warmup == 0


@pytest.mark.parametrize("call", [
    lambda: HorovodExtension(True, 1),
    lambda: HorovodExtension(warmup=True),
    lambda: HorovodExtension().event_do(),
    lambda: HorovodExtension().event_do("before_epoch", 1),
    lambda: HorovodExtension().event_do(name="before_epoch"),
])
def test_extension_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


class Handle:
    def __init__(self, log, i):
        self.log, self.i = log, i

    def remove(self):
        self.log.append(("handle.remove", (self.i,), {}))


class ExtLoop:
    """A rewritten loop as the extension sees it."""

    def __init__(self, log, lrs=(0.4, 0.1), batches=100, max_steps=None, epoch_nb=0, handles=2):
        self.log = log
        self.state = {"weight": "tensor"}
        self.model = types.SimpleNamespace(native_model=types.SimpleNamespace(state_dict=lambda: self.state))
        groups = types.SimpleNamespace(param_groups=[{"lr": lr} for lr in lrs])
        self.optimizer = types.SimpleNamespace(
            native_optimizer=DistOptimizer(groups, [Handle(log, i) for i in range(handles)]))
        sampler = Recorder(log, "sampler")
        self.main_split = SplitWithLen(batches, sampler)
        self.data_splits = {"__horovod__": self.main_split}
        self.extensions = [] if max_steps is None else [max_steps]
        self.epoch_nb = epoch_nb
        self.iteration_nb = 0
        self.event_publisher = types.SimpleNamespace(unsubscribe=lambda s: log.append(("unsubscribe", (s,), {})))

    def get_extension(self, instance_type):
        return next((e for e in self.extensions if isinstance(e, instance_type)), None)

    def add_extension(self, extension):
        self.log.append(("loop.add_extension", (extension,), {}))
        extension.main_loop = self
        self.extensions.append(extension)

    def warmups(self):
        return [e for e in self.extensions if isinstance(e, WarmupLR)]


class SplitWithLen:
    def __init__(self, batches, sampler):
        self.batches = batches
        self.native_dl = types.SimpleNamespace(sampler=sampler)

    def __len__(self):
        return self.batches


def attach(loop, use_warmup=True):
    ext = HorovodExtension(use_warmup)
    ext.main_loop = loop
    return ext


@pytest.fixture
def counted_hvd(hvd, log, monkeypatch):
    """hvdlink's manager replaced by one that records get_hvd."""
    class Manager:
        def get_hvd(self):
            log.append(("get_hvd", (), {}))
            return hvd
    monkeypatch.setattr(hvdlink, "torch_horovod_manager", Manager())
    return hvd


def test_before_training_adds_warmup_then_broadcasts(counted_hvd, log):
    loop = ExtLoop(log)
    ext = attach(loop)
    assert ext.event_do("before_training") is None
    (warmup,) = loop.warmups()
    opt = loop.optimizer.native_optimizer
    assert log == [
        ("get_hvd", (), {}),
        ("loop.add_extension", (warmup,), {}),
        ("hvd.broadcast_parameters", (loop.state,), {"root_rank": 0}),
        ("hvd.broadcast_optimizer_state", (opt,), {"root_rank": 0}),
    ]
    assert warmup.total_iterations == 500   # set up: 5 epochs of 100 batches
    assert warmup.main_loop is loop


@pytest.mark.parametrize("event, expected", [
    ("at_reloading", ["get_hvd", "hvd.broadcast_parameters", "hvd.broadcast_optimizer_state"]),
    ("before_epoch", ["get_hvd", "sampler.set_epoch"]),
    ("after_training", ["get_hvd", "log", "handle.remove", "handle.remove"]),
    ("before_iteration", ["get_hvd"]),
    ("unknown", ["get_hvd"]),
])
def test_other_events(counted_hvd, debug_log, event, expected):
    log = debug_log
    loop = ExtLoop(log, epoch_nb=3)
    attach(loop).event_do(event=event)
    assert [c[0] for c in log] == expected
    assert loop.warmups() == []
    if event == "before_epoch":
        assert log[1] == ("sampler.set_epoch", (3,), {})
    if event == "after_training":
        assert log[1:] == [("log", "Clearing all_reduce backward hooks"),
                           ("handle.remove", (0,), {}), ("handle.remove", (1,), {})]


def test_after_training_with_no_hooks_logs_only(counted_hvd, log, caplog):
    loop = ExtLoop(log, handles=0)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        attach(loop).event_do("after_training")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.DEBUG, "Clearing all_reduce backward hooks")]


def test_without_warmup_before_training_still_broadcasts(counted_hvd, log):
    loop = ExtLoop(log)
    attach(loop, use_warmup=False).event_do("before_training")
    assert [c[0] for c in log] == ["get_hvd", "hvd.broadcast_parameters", "hvd.broadcast_optimizer_state"]
    assert loop.warmups() == []


@pytest.mark.parametrize("max_steps, batches, epochs", [
    (None, 100, 5),
    (MaxSteps(5), 100, 1),
    (MaxSteps(6), 100, 5),
    (MaxSteps(5.5), 100, 5),
    (MaxSteps(600, is_epoch_based=False), 100, 5),
    (MaxSteps(599, is_epoch_based=False), 100, 1),
    (MaxSteps(500, is_epoch_based=False), 100, 1),
    (MaxSteps(601, is_epoch_based=False), 100, 5),
    (MaxSteps(600, is_epoch_based=False), 0, 1),   # empty shard: short window, no ZeroDivisionError
])
def test_warmup_length(counted_hvd, log, max_steps, batches, epochs):
    loop = ExtLoop(log, batches=batches, max_steps=max_steps)
    attach(loop).event_do("before_training")
    (warmup,) = loop.warmups()
    assert warmup.recovery_epoch_time == epochs and type(warmup.recovery_epoch_time) is int
    assert warmup.total_iterations == epochs * batches


def test_empty_shard_warmup_ends_at_the_first_event(counted_hvd, log):
    loop = ExtLoop(log, batches=0, max_steps=MaxSteps(10, is_epoch_based=False))
    attach(loop).event_do("before_training")
    (warmup,) = loop.warmups()
    warmup.event_do("before_iteration")
    assert warmup._done and [g["lr"] for g in loop.optimizer.native_optimizer.param_groups] == [0.4, 0.1]


def test_each_group_warms_up_to_its_own_rate(counted_hvd, log):
    loop = ExtLoop(log, lrs=(0.4, 0.1), batches=4)
    attach(loop).event_do("before_training")
    (warmup,) = loop.warmups()
    assert warmup.target_lr == [0.4, 0.1] and warmup._pgroup_target_lr == [0.4, 0.1]
    groups = loop.optimizer.native_optimizer.param_groups
    seen = []
    for n in range(20):
        loop.iteration_nb = n
        warmup.event_do("before_iteration")
        seen.append([g["lr"] for g in groups])
        if warmup._done:
            break
    assert seen[0] == [0.4 / 20, 0.1 / 20]
    assert seen[-1] == [0.4, 0.1] and len(seen) == 20


def test_second_training_start_adds_a_second_warmup(counted_hvd, log):
    loop = ExtLoop(log)
    ext = attach(loop)
    ext.event_do("before_training")
    ext.event_do("at_reloading")
    ext.event_do("before_training")
    assert len(loop.warmups()) == 2


def test_warmup_added_before_a_failing_broadcast_stays(counted_hvd, log):
    counted_hvd.fail["broadcast_parameters"] = RuntimeError("peer lost")
    loop = ExtLoop(log)
    with pytest.raises(RuntimeError, match="peer lost"):
        attach(loop).event_do("before_training")
    assert len(loop.warmups()) == 1


def test_step_based_run_without_horovod_split_fails_at_lookup(counted_hvd, log):
    loop = ExtLoop(log, max_steps=MaxSteps(100, is_epoch_based=False))
    loop.data_splits = {"train": loop.main_split}
    with pytest.raises(KeyError):
        attach(loop).event_do("before_training")
    assert loop.warmups() == []


@pytest.mark.parametrize("event", ["before_training", "before_epoch", "after_training", "at_reloading", "x"])
def test_every_event_needs_horovod_first(no_horovod, log, event):
    loop = ExtLoop(log)
    with pytest.raises(HorovodImportError, match=IMPORT_FAILED):
        attach(loop).event_do(event)
    assert log == [] and loop.warmups() == []


def test_properties_are_read_anew_and_read_only(log):
    loop = ExtLoop(log)
    ext = attach(loop)
    assert ext.hvd_optimizer is loop.optimizer.native_optimizer
    assert ext.hvd_sampler is loop.main_split.native_dl.sampler
    loop.optimizer.native_optimizer = "other"
    loop.main_split = SplitWithLen(1, "other sampler")
    assert ext.hvd_optimizer == "other" and ext.hvd_sampler == "other sampler"
    for name in ("hvd_optimizer", "hvd_sampler"):
        with pytest.raises(AttributeError):
            setattr(ext, name, None)
