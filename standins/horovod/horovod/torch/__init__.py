"""PyTorch binding of the Horovod stand-in.

Backed by ``torch.distributed`` with the gloo backend: one process per worker on this machine,
started by ``python -m horovod.run``.  The launcher passes each worker its place in the run
through the environment variables below; a process started without them is a single worker
(rank 0 of 1), for which every collective is the identity.
"""

import atexit
import collections
import collections.abc
import contextlib
import datetime
import os
import time

import torch
import torch.distributed as dist

__all__ = [
    "init", "shutdown", "is_initialized", "rank", "local_rank", "size", "local_size",
    "allreduce", "allreduce_", "allreduce_async_", "poll", "synchronize",
    "broadcast", "broadcast_", "broadcast_object", "broadcast_parameters",
    "broadcast_optimizer_state", "barrier", "DistributedOptimizer", "Compression",
    "Average", "Sum", "Min", "Max", "Product",
]

# Environment of a worker, set by horovod.run.
RANK_ENV = "HOROVOD_RANK"
SIZE_ENV = "HOROVOD_SIZE"
LOCAL_RANK_ENV = "HOROVOD_LOCAL_RANK"
LOCAL_SIZE_ENV = "HOROVOD_LOCAL_SIZE"
MASTER_ADDR_ENV = "HOROVOD_MASTER_ADDR"
MASTER_PORT_ENV = "HOROVOD_MASTER_PORT"
# Seconds allowed for the rendezvous and for each collective (default 300).
TIMEOUT_ENV = "HOROVOD_TIMEOUT"


class _ReduceOp:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "horovod.torch." + self.name


Average = _ReduceOp("Average")
Sum = _ReduceOp("Sum")
Min = _ReduceOp("Min")
Max = _ReduceOp("Max")
Product = _ReduceOp("Product")

_DIST_OPS = {
    Average: dist.ReduceOp.SUM,
    Sum: dist.ReduceOp.SUM,
    Min: dist.ReduceOp.MIN,
    Max: dist.ReduceOp.MAX,
    Product: dist.ReduceOp.PRODUCT,
}

# dtypes gloo carries as they are; others go over the wire as bytes (broadcast) or widened
# (reductions).
_GLOO_DTYPES = frozenset({torch.float16, torch.float32, torch.float64, torch.uint8, torch.int8,
                          torch.int32, torch.int64})
_REDUCE_WIDENED = {torch.bfloat16: torch.float32, torch.int16: torch.int32}


class _State:
    def __init__(self):
        self.initialized = False
        self.rank = 0
        self.size = 1
        self.local_rank = 0
        self.local_size = 1
        self.owns_group = False
        self.settle_at_exit = False


_state = _State()


def _env_int(name, default=None):
    value = os.environ.get(name)
    if value is None:
        if default is None:
            raise ValueError(f"Horovod environment is incomplete: {name} is not set")
        return default
    try:
        return int(value)
    except ValueError:
        raise ValueError(f"Horovod environment variable {name} is not an integer: {value!r}") from None


def init():
    """Joins the run described by the environment; a process without it is a single worker.

    Calling it again once initialised does nothing.
    """
    if _state.initialized:
        return
    if RANK_ENV in os.environ or SIZE_ENV in os.environ:
        world_rank = _env_int(RANK_ENV)
        world_size = _env_int(SIZE_ENV)
        if world_size < 1 or not 0 <= world_rank < world_size:
            raise ValueError(f"Horovod rank {world_rank} is not in a run of {world_size} workers")
        node_rank = _env_int(LOCAL_RANK_ENV, world_rank)
        node_size = _env_int(LOCAL_SIZE_ENV, world_size)
    else:
        world_rank, world_size, node_rank, node_size = 0, 1, 0, 1

    owns_group = False
    if world_size > 1:
        if dist.is_initialized():
            if dist.get_world_size() != world_size or dist.get_rank() != world_rank:
                raise RuntimeError("torch.distributed is already initialised with another layout "
                                   f"(rank {dist.get_rank()} of {dist.get_world_size()})")
        else:
            addr = os.environ.get(MASTER_ADDR_ENV, "127.0.0.1")
            port = _env_int(MASTER_PORT_ENV)
            timeout = float(os.environ.get(TIMEOUT_ENV, "300"))
            dist.init_process_group(
                "gloo", init_method=f"tcp://{addr}:{port}", rank=world_rank,
                world_size=world_size, timeout=datetime.timedelta(seconds=timeout))
            owns_group = True
            if not _state.settle_at_exit:
                atexit.register(_let_gloo_threads_settle)
                _state.settle_at_exit = True

    _state.rank, _state.size = world_rank, world_size
    _state.local_rank, _state.local_size = node_rank, node_size
    _state.owns_group = owns_group
    _state.initialized = True


def _let_gloo_threads_settle():
    # A gloo worker thread drops its reference to a finished collective (and so possibly the
    # last reference to a tensor with a Python object) just after the caller's wait() returns.
    # Doing that during interpreter finalization aborts the process; release the GIL briefly
    # so that it happens before.
    time.sleep(0.1)


def shutdown():
    """Leaves the run; `init()` may be called again afterwards."""
    if _state.owns_group and dist.is_initialized():
        _let_gloo_threads_settle()
        dist.destroy_process_group()
    settle_at_exit = _state.settle_at_exit
    _state.__init__()
    _state.settle_at_exit = settle_at_exit


def is_initialized():
    return _state.initialized


def _check_initialized():
    if not _state.initialized:
        raise ValueError("Horovod has not been initialized; call horovod.torch.init() first")


def rank():
    _check_initialized()
    return _state.rank


def local_rank():
    _check_initialized()
    return _state.local_rank


def size():
    _check_initialized()
    return _state.size


def local_size():
    _check_initialized()
    return _state.local_size


def barrier():
    _check_initialized()
    if _state.size > 1:
        dist.barrier()


# ---------------------------------------------------------------------------------------------
# Compression

class Compressor:
    """Turns a tensor into what goes over the wire (`compress`) and back (`decompress`)."""

    @staticmethod
    def compress(tensor):
        return tensor, None

    @staticmethod
    def decompress(tensor, ctx):
        return tensor


class NoneCompressor(Compressor):
    pass


class FP16Compressor(Compressor):
    @staticmethod
    def compress(tensor):
        if tensor.dtype.is_floating_point and tensor.dtype != torch.float16:
            return tensor.to(torch.float16), tensor.dtype
        return tensor, None

    @staticmethod
    def decompress(tensor, ctx):
        return tensor if ctx is None else tensor.to(ctx)


class Compression:
    none = NoneCompressor
    fp16 = FP16Compressor


# ---------------------------------------------------------------------------------------------
# Tensor collectives

def _resolve_op(average, op):
    if average is not None and op is not None:
        raise ValueError("allreduce takes either 'average' or 'op', not both")
    if op is None:
        op = Average if average is None or average else Sum
    if op not in _DIST_OPS:
        raise ValueError(f"unsupported reduction op {op!r}")
    return op


def _divide_(tensor, divisor):
    if tensor.dtype.is_floating_point or tensor.is_complex():
        tensor.div_(divisor)
    else:
        tensor.copy_(torch.div(tensor, divisor, rounding_mode="floor"))


class _Handle:
    """An all-reduce in flight; `wait()` completes it and returns the reduced tensor."""

    def __init__(self, work, finish):
        self._work = work
        self._finish = finish
        self._done = False
        self._result = None

    def poll(self):
        return self._done or self._work is None or self._work.is_completed()

    def wait(self):
        if not self._done:
            if self._work is not None:
                self._work.wait()
            with torch.no_grad():
                self._result = self._finish()
            self._done = True
            self._finish = None
        return self._result


def _start_allreduce_(tensor, op, compression=Compression.none):
    """Starts reducing `tensor` in place across the workers; returns a `_Handle`."""
    with torch.no_grad():
        packed, ctx = compression.compress(tensor)
        wire = packed
        if wire.dtype not in _GLOO_DTYPES or not wire.is_contiguous():
            wide = _REDUCE_WIDENED.get(wire.dtype, wire.dtype)
            if wide not in _GLOO_DTYPES:
                raise TypeError(f"allreduce does not support tensors of dtype {wire.dtype}")
            wire = wire.to(wide, memory_format=torch.contiguous_format, copy=True)
        work = None
        if _state.size > 1:
            work = dist.all_reduce(wire, op=_DIST_OPS[op], async_op=True)

    def finish():
        if wire is not packed:
            packed.copy_(wire)
        out = compression.decompress(packed, ctx)
        if op is Average and _state.size > 1:
            _divide_(out, _state.size)
        if out is not tensor:
            tensor.copy_(out)
        return tensor

    return _Handle(work, finish)


class _AllreduceFunction(torch.autograd.Function):
    """Differentiable out-of-place all-reduce (Sum or Average): the gradient is reduced alike."""

    @staticmethod
    def forward(ctx, tensor, op, compression):
        ctx.op = op
        ctx.compression = compression
        return _start_allreduce_(tensor.clone(), op, compression).wait()

    @staticmethod
    def backward(ctx, grad):
        return _start_allreduce_(grad.clone(), ctx.op, ctx.compression).wait(), None, None


def allreduce(tensor, average=None, name=None, compression=Compression.none, op=None):
    """Returns a new tensor: the reduction (by default the average) of `tensor` over all workers."""
    _check_initialized()
    op = _resolve_op(average, op)
    if tensor.requires_grad and torch.is_grad_enabled() and op in (Average, Sum):
        return _AllreduceFunction.apply(tensor, op, compression)
    return _start_allreduce_(tensor.detach().clone(), op, compression).wait()


def allreduce_async_(tensor, average=None, name=None, op=None):
    """Starts an in-place all-reduce; finish it with `synchronize(handle)`."""
    _check_initialized()
    return _start_allreduce_(tensor, _resolve_op(average, op))


def allreduce_(tensor, average=None, name=None, op=None):
    """Reduces `tensor` in place over all workers and returns it."""
    return synchronize(allreduce_async_(tensor, average=average, name=name, op=op))


def poll(handle):
    return handle.poll()


def synchronize(handle):
    return handle.wait()


def _broadcast_tensor_(tensor, root_rank):
    if _state.size == 1 or tensor.numel() == 0:
        return tensor
    with torch.no_grad():
        buf = tensor if tensor.is_contiguous() else tensor.contiguous()
        wire = buf if buf.dtype in _GLOO_DTYPES else buf.reshape(-1).view(torch.uint8)
        dist.broadcast(wire, src=root_rank)
        if buf is not tensor:
            tensor.copy_(buf)
    return tensor


def broadcast_(tensor, root_rank, name=None):
    """Overwrites `tensor` in place with root's and returns it."""
    _check_initialized()
    return _broadcast_tensor_(tensor, root_rank)


def broadcast(tensor, root_rank, name=None):
    """Returns a new tensor holding root's value of `tensor`."""
    _check_initialized()
    return _broadcast_tensor_(tensor.detach().clone(), root_rank)


def broadcast_object(obj, root_rank=0, name=None):
    """Returns root's `obj` on every worker (root gets its own object back)."""
    _check_initialized()
    if _state.size == 1:
        return obj
    box = [obj if _state.rank == root_rank else None]
    dist.broadcast_object_list(box, src=root_rank)
    return box[0]


def broadcast_parameters(params, root_rank):
    """Overwrites every worker's tensors in place with root's.

    `params` is a state dict (a mapping of names to tensors) or a sequence of (name, tensor)
    pairs; the tensors go out sorted by name so that all workers agree on the order. A plain
    sequence of tensors is broadcast in its own order. None values are skipped.
    """
    _check_initialized()
    if isinstance(params, collections.abc.Mapping):
        items = sorted(params.items(), key=lambda item: str(item[0]))
    else:
        items = list(params)
        if all(isinstance(item, tuple) and len(item) == 2 for item in items):
            items = sorted(items, key=lambda item: str(item[0]))
        elif all(item is None or isinstance(item, torch.Tensor) for item in items):
            items = [(str(i), t) for i, t in enumerate(items)]
        else:
            raise ValueError("broadcast_parameters expects a state dict or a sequence of "
                             "(name, tensor) pairs")
    for name, tensor in items:
        if tensor is None:
            continue
        if not isinstance(tensor, torch.Tensor):
            raise TypeError(f"broadcast_parameters: '{name}' is a {type(tensor).__name__}, "
                            "not a tensor")
        _broadcast_tensor_(tensor, root_rank)


def broadcast_optimizer_state(optimizer, root_rank=0):
    """Makes every worker's optimiser state and hyper-parameters equal to root's, in place.

    Parameter-group entries other than "params" take root's values (entries that root lacks are
    dropped). Per-parameter state takes root's: existing tensors of the same shape and dtype are
    overwritten in place, other entries replaced; a parameter without state on root loses its
    state everywhere, so an optimiser that has not stepped yet on root ends up empty on all
    workers.
    """
    _check_initialized()
    if _state.size == 1:
        return
    groups = optimizer.param_groups
    params = [p for group in groups for p in group["params"]]
    payload = None
    if _state.rank == root_rank:
        payload = {
            "groups": [{k: v for k, v in group.items() if k != "params"} for group in groups],
            "counts": [len(group["params"]) for group in groups],
            "state": [dict(optimizer.state[p]) if p in optimizer.state else None for p in params],
        }
    payload = broadcast_object(payload, root_rank=root_rank)
    if _state.rank == root_rank:
        return
    if payload["counts"] != [len(group["params"]) for group in groups]:
        raise ValueError("broadcast_optimizer_state: the parameter groups of rank "
                         f"{_state.rank} ({[len(g['params']) for g in groups]} parameters) do not "
                         f"match those of root rank {root_rank} ({payload['counts']})")
    for group, hyper in zip(groups, payload["groups"]):
        for key in [k for k in group if k != "params" and k not in hyper]:
            del group[key]
        group.update(hyper)
    with torch.no_grad():
        for p, root_state in zip(params, payload["state"]):
            if root_state is None:
                optimizer.state.pop(p, None)
                continue
            local = optimizer.state[p]
            for key in [k for k in local if k not in root_state]:
                del local[key]
            for key, value in root_state.items():
                current = local.get(key)
                if isinstance(value, torch.Tensor):
                    value = value.to(p.device)
                    if (isinstance(current, torch.Tensor) and current.shape == value.shape
                            and current.dtype == value.dtype):
                        current.copy_(value)
                        continue
                local[key] = value


# ---------------------------------------------------------------------------------------------
# Distributed optimiser

class _HookHandle:
    """Handle of one parameter's all-reduce hook; `remove()` stops reducing that parameter."""

    def __init__(self, optimizer, param, handle):
        self._optimizer = optimizer
        self._key = id(param)
        self._handle = handle

    def remove(self):
        if self._handle is not None:
            self._handle.remove()
            self._handle = None
            self._optimizer._hvd_active.discard(self._key)


class _DistributedOptimizerMixin:
    """Gradient all-reduce placed in front of a PyTorch optimiser class."""

    def _hvd_setup(self, named_parameters, compression, backward_passes_per_step, op):
        params = []
        seen = set()
        for group in self.param_groups:
            for p in group["params"]:
                if id(p) not in seen:
                    seen.add(id(p))
                    params.append(p)
        self._hvd_names = _parameter_names(named_parameters, params)
        self._hvd_compression = compression
        self._hvd_passes = backward_passes_per_step
        self._hvd_op = op
        self._hvd_params = [p for p in params if p.requires_grad]
        self._hvd_active = set()
        self._hvd_counts = collections.Counter()
        self._hvd_pending = {}
        self._hvd_should_synchronize = True
        self._grad_accs = []
        self.bw_hook_handles = []
        for p in self._hvd_params:
            grad_acc = p.expand_as(p).grad_fn.next_functions[0][0]
            handle = grad_acc.register_hook(self._hvd_make_hook(p))
            self._grad_accs.append(grad_acc)
            self._hvd_active.add(id(p))
            self.bw_hook_handles.append(_HookHandle(self, p, handle))

    def _hvd_make_hook(self, p):
        def hook(*_):
            self._hvd_gradient_ready(p)
        return hook

    def _hvd_gradient_ready(self, p):
        key = id(p)
        if key not in self._hvd_active or p.grad is None:
            return
        if key in self._hvd_pending:
            raise RuntimeError(
                f"the gradient of '{self._hvd_names[key]}' was computed more than "
                f"backward_passes_per_step ({self._hvd_passes}) times before step(); call step(), "
                "synchronize() or zero_grad() in between")
        self._hvd_counts[key] += 1
        if self._hvd_counts[key] >= self._hvd_passes:
            self._hvd_launch(p)

    def _hvd_launch(self, p):
        if p.grad.is_sparse:
            raise TypeError(f"sparse gradient of '{self._hvd_names[id(p)]}' is not supported")
        self._hvd_pending[id(p)] = _start_allreduce_(p.grad, self._hvd_op, self._hvd_compression)

    def synchronize(self):
        """Completes the all-reduce of every gradient computed since the last step."""
        for p in self._hvd_params:
            key = id(p)
            # Fewer backward passes than backward_passes_per_step: reduce what there is.
            if (key in self._hvd_active and key not in self._hvd_pending
                    and self._hvd_counts[key] > 0 and p.grad is not None):
                self._hvd_launch(p)
        for handle in self._hvd_pending.values():
            handle.wait()
        self._hvd_pending.clear()
        self._hvd_counts.clear()

    @contextlib.contextmanager
    def skip_synchronize(self):
        """For a `step()` after an explicit `synchronize()` (e.g. with gradient clipping between)."""
        self._hvd_should_synchronize = False
        try:
            yield
        finally:
            self._hvd_should_synchronize = True

    def step(self, closure=None):
        if self._hvd_should_synchronize:
            self.synchronize()
        if closure is None:
            return super().step()
        return super().step(closure)

    def zero_grad(self, *args, **kwargs):
        for handle in self._hvd_pending.values():
            handle.wait()
        self._hvd_pending.clear()
        self._hvd_counts.clear()
        return super().zero_grad(*args, **kwargs)


def _parameter_names(named_parameters, params):
    if named_parameters is None:
        return {id(p): f"allreduce.noname.{i}" for i, p in enumerate(params)}
    named = list(named_parameters)
    if not all(isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], torch.Tensor)
               for item in named):
        raise ValueError("named_parameters should be a sequence of (name, parameter) pairs, "
                         "as given by model.named_parameters()")
    counts = collections.Counter(name for name, _ in named)
    duplicates = sorted(str(name) for name, n in counts.items() if n > 1)
    if duplicates:
        raise ValueError(f"named_parameters has duplicate names: {', '.join(duplicates)}")
    names = {}
    for name, p in named:
        names.setdefault(id(p), name)
    unnamed = [i for i, p in enumerate(params) if id(p) not in names]
    if unnamed:
        raise ValueError(f"named_parameters was given, but {len(unnamed)} of the optimizer's "
                         f"parameters are not in it (positions {unnamed})")
    return names


_distributed_classes = {}


def _distributed_class(base):
    cls = _distributed_classes.get(base)
    if cls is None:
        bases = (base,) if issubclass(base, _DistributedOptimizerMixin) \
            else (_DistributedOptimizerMixin, base)
        cls = type(base.__name__, bases, {"__module__": __name__, "__qualname__": base.__qualname__})
        _distributed_classes[base] = cls
    return cls


def DistributedOptimizer(optimizer, named_parameters=None, compression=Compression.none,
                         backward_passes_per_step=1, op=Average):
    """Wraps `optimizer` so that gradients are averaged (or summed) over all workers.

    The result is an instance of a subclass of the optimiser's class that shares its parameter
    groups and state. A hook per parameter starts the gradient's all-reduce as soon as the
    backward pass has produced it (after `backward_passes_per_step` passes); `step()` waits for
    all of them before updating. The hook handles are in `bw_hook_handles`. Wrapping a
    distributed optimiser again moves the all-reduce to the new wrapper.
    """
    _check_initialized()
    if isinstance(backward_passes_per_step, bool) or not isinstance(backward_passes_per_step, int) \
            or backward_passes_per_step < 1:
        raise ValueError("backward_passes_per_step must be a positive integer, "
                         f"not {backward_passes_per_step!r}")
    if op not in (Average, Sum):
        raise ValueError(f"DistributedOptimizer supports op=Average or op=Sum, not {op!r}")
    if isinstance(optimizer, _DistributedOptimizerMixin):
        optimizer.synchronize()
        for handle in optimizer.bw_hook_handles:
            handle.remove()
    cls = _distributed_class(type(optimizer))
    wrapped = cls.__new__(cls)
    # Instance-level method overrides (such as the step counter an LR scheduler installs) are
    # bound to the wrapped optimiser and would bypass the all-reduce: leave them behind.
    wrapped.__dict__.update({k: v for k, v in optimizer.__dict__.items()
                             if not callable(getattr(type(optimizer), k, None))})
    with torch.enable_grad():
        wrapped._hvd_setup(named_parameters, compression, backward_passes_per_step, op)
    return wrapped
