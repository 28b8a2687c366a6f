"""The Horovod manager and the Horovod loop extension, on recording fakes (single process)."""
import logging
import sys
import types

import pytest

from ferrox.profiler import Device
from velmo.core.loop.extension import EventSubscriber, MaxSteps
from velmo.framework import distributed, hvdlink
from velmo.framework.distributed import HorovodManager
from velmo.framework.hvdlink import HorovodExtension, _TorchHorovodManager, torch_horovod_manager
from velmo.framework.loophooks import TorchLRScheduler
from velmo.zexceptions import HorovodImportError

from support.fakes import DistOptimizer, FakeHvd, FakeLoop, Recorder, install_horovod
from support.runs import run_python

LOGGER = "velmo.framework.hvdlink"
IMPORT_FAILED = "Importing horovod.torch failed"


@pytest.fixture
def log():
    return []


@pytest.fixture
def hvd(monkeypatch, log):
    return install_horovod(monkeypatch, FakeHvd(log))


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


# What loading binds, and in which order: tests/test_load_surface.py.
def test_classes_and_members():
    assert _TorchHorovodManager.__mro__[:2] == (_TorchHorovodManager, HorovodManager)
    assert HorovodExtension.__mro__[:2] == (HorovodExtension, EventSubscriber)
    assert _TorchHorovodManager._TorchHorovodManager__instanced is False
    assert [n for n in vars(_TorchHorovodManager) if not n.startswith("__")] == [
        "_TorchHorovodManager__instanced", "_initialize", "broadcast_from_master",
        "mutate_training_loop", "get_hvd"]
    assert HorovodExtension.fixed_horovod is False


def test_loading_does_not_touch_horovod():
    out = run_python("""
        import sys
        sys.modules["horovod"] = None
        from velmo.framework import feedwrap, hvdlink
        assert "velmo.framework.loophooks" in sys.modules
        assert not [m for m in sys.modules if m.startswith("horovod.")]
        print(type(hvdlink.torch_horovod_manager).__name__)
    """)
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


def rewrite_loop(log, **kwargs):
    """A loop before the Horovod rewrite; its extension lookups are logged."""
    return FakeLoop(log, log_lookups=True, **kwargs)


def test_mutate_training_loop_calls_in_order_with_exact_arguments(hvd, debug_log):
    log = debug_log
    sched_ext = TorchLRScheduler(native_scheduler="old")
    loop = rewrite_loop(log, extensions=[sched_ext])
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
    loop = rewrite_loop(log, lrs=lrs)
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
    loop = rewrite_loop(log, extensions=[sched_ext])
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
    loop = rewrite_loop(log, extensions=[sched_ext])
    torch_horovod_manager.mutate_training_loop(loop, None)
    assert sched_ext.native_scheduler == "old"


@pytest.mark.parametrize("optimize, error", [(0, AssertionError), (1, RuntimeError)])
def test_factory_without_scheduler_extension_fails_before_changing_the_loop(hvd, log, monkeypatch,
                                                                              optimize, error):
    loop = rewrite_loop(log)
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
    loop = rewrite_loop(log)
    loop.main_split = Recorder(log, "main_split", mutate_for_horovod=result)
    with pytest.raises(error, match="unpack"):
        torch_horovod_manager.mutate_training_loop(loop)
    assert [c[0] for c in log] == ["main_split.mutate_for_horovod"]
    assert loop.optimizer.native_optimizer is loop.native_optimizer


def test_without_horovod_the_loop_is_not_touched_and_nothing_is_logged(no_horovod, log, caplog):
    loop = rewrite_loop(log)
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(HorovodImportError):
        torch_horovod_manager.mutate_training_loop(loop, Factory(log))
    assert log == [] and caplog.records == []


def test_failure_after_the_split_change_keeps_it(hvd, log):
    hvd.fail["DistributedOptimizer"] = RuntimeError("no wrap")
    loop = rewrite_loop(log)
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


def ext_loop(log, *, handles=2, max_steps=None, **kwargs):
    """A rewritten loop as the Horovod extension sees it."""
    return FakeLoop(log, handles=handles, extensions=[] if max_steps is None else [max_steps], **kwargs)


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
    loop = ext_loop(log)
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
    loop = ext_loop(log, epoch_nb=3)
    attach(loop).event_do(event=event)
    assert [c[0] for c in log] == expected
    assert loop.warmups() == []
    if event == "before_epoch":
        assert log[1] == ("sampler.set_epoch", (3,), {})
    if event == "after_training":
        assert log[1:] == [("log", "Clearing all_reduce backward hooks"),
                           ("handle.remove", (0,), {}), ("handle.remove", (1,), {})]


def test_after_training_with_no_hooks_logs_only(counted_hvd, log, caplog):
    loop = ext_loop(log, handles=0)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        attach(loop).event_do("after_training")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.DEBUG, "Clearing all_reduce backward hooks")]


def test_without_warmup_before_training_still_broadcasts(counted_hvd, log):
    loop = ext_loop(log)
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
    loop = ext_loop(log, batches=batches, max_steps=max_steps)
    attach(loop).event_do("before_training")
    (warmup,) = loop.warmups()
    assert warmup.recovery_epoch_time == epochs and type(warmup.recovery_epoch_time) is int
    assert warmup.total_iterations == epochs * batches


def test_empty_shard_warmup_ends_at_the_first_event(counted_hvd, log):
    loop = ext_loop(log, batches=0, max_steps=MaxSteps(10, is_epoch_based=False))
    attach(loop).event_do("before_training")
    (warmup,) = loop.warmups()
    warmup.event_do("before_iteration")
    assert warmup._done and [g["lr"] for g in loop.optimizer.native_optimizer.param_groups] == [0.4, 0.1]


def test_each_group_warms_up_to_its_own_rate(counted_hvd, log):
    loop = ext_loop(log, lrs=(0.4, 0.1), batches=4)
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
    loop = ext_loop(log)
    ext = attach(loop)
    ext.event_do("before_training")
    ext.event_do("at_reloading")
    ext.event_do("before_training")
    assert len(loop.warmups()) == 2


def test_warmup_added_before_a_failing_broadcast_stays(counted_hvd, log):
    counted_hvd.fail["broadcast_parameters"] = RuntimeError("peer lost")
    loop = ext_loop(log)
    with pytest.raises(RuntimeError, match="peer lost"):
        attach(loop).event_do("before_training")
    assert len(loop.warmups()) == 1


def test_step_based_run_without_horovod_split_fails_at_lookup(counted_hvd, log):
    loop = ext_loop(log, max_steps=MaxSteps(100, is_epoch_based=False))
    loop.data_splits = {"train": loop.main_split}
    with pytest.raises(KeyError):
        attach(loop).event_do("before_training")
    assert loop.warmups() == []


@pytest.mark.parametrize("event", ["before_training", "before_epoch", "after_training", "at_reloading", "x"])
def test_every_event_needs_horovod_first(no_horovod, log, event):
    loop = ext_loop(log)
    with pytest.raises(HorovodImportError, match=IMPORT_FAILED):
        attach(loop).event_do(event)
    assert log == [] and loop.warmups() == []


def test_properties_are_read_anew_and_read_only(log):
    loop = ext_loop(log)
    ext = attach(loop)
    assert ext.hvd_optimizer is loop.optimizer.native_optimizer
    assert ext.hvd_sampler is loop.main_split.native_dl.sampler
    loop.optimizer.native_optimizer = "other"
    loop.main_split = types.SimpleNamespace(native_dl=types.SimpleNamespace(sampler="other sampler"))
    assert ext.hvd_optimizer == "other" and ext.hvd_sampler == "other sampler"
    for name in ("hvd_optimizer", "hvd_sampler"):
        with pytest.raises(AttributeError):
            setattr(ext, name, None)
