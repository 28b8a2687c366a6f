"""Data-parallel training over real worker processes (the gloo-backed Horovod stand-in).

Each run starts N workers of one script through the stand-in's launcher; every worker rewrites a
host training loop with `torch_horovod_manager.mutate_training_loop`, trains on its own shard
and prints what it saw. Runs are bounded by the launcher's time-out, which kills every worker.
"""
import os

import pytest

from support.runs import results, run_workers, worker_env

WORKER = '''
import hashlib, json, os, sys
import torch
from torch.utils.data import DataLoader, TensorDataset

from velmo.core.loop.extension import MaxSteps
from velmo.core.loop.loop import TrainingLoop
from velmo.framework.feedwrap import TorchDataLoader
from velmo.framework.hvdlink import HorovodExtension, torch_horovod_manager as manager
from velmo.framework.loophooks import TorchLRScheduler, WarmupLR
from velmo.framework.model import Model
from velmo.framework.nn import LoopOptimizer

from support.worker import digest, report

FAIL_RANK = int(os.environ.get("FAIL_RANK", "-1"))


def optimizer_state_digest(optimizer):
    return digest(optimizer.state[p]["momentum_buffer"]
                  for group in optimizer.param_groups for p in group["params"])


class RecordingOptimizer(LoopOptimizer):
    def __init__(self, native_optimizer, model):
        super().__init__(native_optimizer)
        self.model = model
        self.lrs, self.batches, self.params_at_first_step = [], [], None

    def optimize_step(self, step):
        if self.params_at_first_step is None:
            self.params_at_first_step = digest(self.model.parameters())
        self.lrs.append([group["lr"] for group in self.native_optimizer.param_groups])
        self.batches.append(digest(step.inputs))
        self.native_optimizer.zero_grad()
        step.compute().backward()
        self.native_optimizer.step()


class Factory:
    def make(self, optimizer):
        return torch.optim.lr_scheduler.LambdaLR(optimizer, lambda epoch: 0.5 ** epoch)


manager.initialize()
rank, size = manager.rank, manager.size
out = {"rank": rank, "size": size}
out["broadcast"] = manager.broadcast_from_master({"sender": rank, "items": [rank] * 3}, "probe")

N = 48
g = torch.Generator().manual_seed(123)
data = TensorDataset(torch.randn(N, 4, generator=g), torch.randint(0, 3, (N,), generator=g))
probe = TorchDataLoader(DataLoader(TensorDataset(torch.arange(N)), batch_size=5), None)
shard, _ = probe.mutate_for_horovod()
out["shard"] = [int(i) for (batch,) in shard for i in batch]

torch.manual_seed(rank)   # every worker starts from other weights
native = torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.Tanh(), torch.nn.Linear(8, 3))
out["initial"] = digest(native.parameters())
optimizer = torch.optim.SGD([{"params": native[0].parameters(), "lr": 0.1},
                             {"params": native[2].parameters(), "lr": 0.05}], momentum=0.9)
loop_optimizer = RecordingOptimizer(optimizer, native)
scheduler = TorchLRScheduler(Factory().make(optimizer))
batches = N // size // 4
loop = TrainingLoop(Model(native), loop_optimizer, torch.nn.CrossEntropyLoss(),
                    {"train": TorchDataLoader(DataLoader(data, batch_size=4), None)},
                    extensions=[scheduler, MaxSteps(2 * batches, is_epoch_based=False)], verbose=False)

if rank == FAIL_RANK:
    raise SystemExit("worker %d gives up before the rewrite" % rank)
assert manager.mutate_training_loop(loop, Factory()) is loop
out["split"] = [loop.main_split is loop.data_splits["__horovod__"], len(loop.main_split)]
out["base_lrs"] = scheduler.native_scheduler.base_lrs

loop.run()

out["extensions"] = [type(e).__name__ for e in loop.extensions]
out["after_broadcast"] = loop_optimizer.params_at_first_step
out["lrs"] = loop_optimizer.lrs
out["batches"] = loop_optimizer.batches
out["final_params"] = digest(native.parameters())
out["final_state"] = optimizer_state_digest(loop.optimizer.native_optimizer)
out["sampler_epoch"] = loop.main_split.native_dl.sampler.epoch

# after training the all-reduce hooks are gone: gradients stay local
native.zero_grad()
x, y = data[rank * 4:(rank + 1) * 4]
torch.nn.functional.cross_entropy(native(x), y).backward()
out["grad_after_training"] = digest(p.grad for p in native.parameters())
report(out)
'''


@pytest.fixture
def worker_script(tmp_path):
    path = tmp_path / "train_worker.py"
    path.write_text(WORKER)
    return path


@pytest.mark.parametrize("np", [2, 4])
def test_data_parallel_training(worker_script, np):
    run = run_workers(worker_script, np, timeout=90, env=worker_env())
    outs = results(run.outputs)
    assert [o["rank"] for o in outs] == list(range(np)) and {o["size"] for o in outs} == {np}

    # broadcast_from_master gives rank 0's object everywhere
    assert all(o["broadcast"] == {"sender": 0, "items": [0, 0, 0]} for o in outs)

    # the shards are disjoint and cover the data set
    shards = [o["shard"] for o in outs]
    assert sorted(sum(shards, [])) == list(range(48))
    assert all(len(s) == 48 // np for s in shards)

    batches = 48 // np // 4
    for o in outs:
        assert o["split"] == [True, batches]
        assert o["extensions"] == ["TorchLRScheduler", "MaxSteps", "HorovodExtension", "WarmupLR"]
        assert o["base_lrs"] == [0.1 * np, 0.05 * np]
        assert o["sampler_epoch"] == 1

    # rates scaled by the worker count, warmed up per group over one epoch, then scheduled
    targets = [0.1 * np, 0.05 * np]
    expected = [[(n + 1) * t / batches for t in targets] for n in range(batches - 1)]
    expected += [targets] + [[t * 0.5 for t in targets]] * batches
    assert all(o["lrs"] == expected for o in outs)

    # the workers start apart, are made equal to rank 0 at before_training and stay equal,
    # although each trains on its own batches
    assert len({o["initial"] for o in outs}) == np
    assert {o["after_broadcast"] for o in outs} == {outs[0]["initial"]}
    assert len({o["final_params"] for o in outs}) == 1
    assert len({o["final_state"] for o in outs}) == 1
    assert outs[0]["final_params"] != outs[0]["initial"]
    for step in range(2 * batches):
        assert len({o["batches"][step] for o in outs}) == np

    # after_training removed the all-reduce hooks
    assert len({o["grad_after_training"] for o in outs}) == np


def test_a_failing_worker_ends_the_run_with_a_clear_failure(worker_script):
    # rank 1 stops before the rewrite; the others wait in the first broadcast until killed
    run = run_workers(worker_script, 3, timeout=60, env=worker_env(FAIL_RANK="1"), check=False)
    assert run.returncode != 0 and run.failed_ranks[:1] == [1]
    assert "rank 1" in run.message
    assert "worker 1 gives up before the rewrite" in run.outputs[1]
    assert results(run.outputs) == [None, None, None]
    for pid in run.pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
