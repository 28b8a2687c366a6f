"""The Horovod stand-in (standins/horovod): horovod.torch over gloo and the horovod.run launcher."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support.runs import RESULT_PREFIX, describe, load_launcher, python_env, results, run_workers

HOROVOD_VARS = ("HOROVOD_RANK", "HOROVOD_SIZE", "HOROVOD_LOCAL_RANK", "HOROVOD_LOCAL_SIZE",
                "HOROVOD_MASTER_ADDR", "HOROVOD_MASTER_PORT")

COMMON = '''
import hashlib, json, os, subprocess, sys, time
from support.worker import digest, report
'''

TORCH_COMMON = COMMON + '''
import torch
import horovod.torch as hvd

def make_model(seed):
    torch.manual_seed(seed)
    return torch.nn.Sequential(torch.nn.Linear(5, 8), torch.nn.Tanh(),
                               torch.nn.Linear(8, 2)).double()

def batch(step, r):
    g = torch.Generator().manual_seed(1000 * step + r)
    return (torch.randn(6, 5, generator=g, dtype=torch.float64),
            torch.randn(6, 2, generator=g, dtype=torch.float64))

def loss_of(model, data):
    return torch.nn.functional.mse_loss(model(data[0]), data[1])

def state_digest(opt):
    tensors = []
    for group in opt.param_groups:
        for p in group["params"]:
            for key in sorted(opt.state.get(p, {})):
                value = opt.state[p][key]
                if isinstance(value, torch.Tensor):
                    tensors.append(value)
    return digest(tensors)
'''

MULTI_WORKER = TORCH_COMMON + '''
hvd.init()
hvd.init()
rank, size = hvd.rank(), hvd.size()
out = {"rank": rank, "size": size, "local_rank": hvd.local_rank()}

# Tensor collectives
x = torch.tensor([float(rank), 2.0 * rank + 1.0])
out["avg"] = hvd.allreduce(x).tolist()
out["sum"] = hvd.allreduce(x, average=False).tolist()
out["max"] = hvd.allreduce(x, op=hvd.Max).tolist()
out["x_unchanged"] = x.tolist()
y = (torch.arange(6.0).reshape(2, 3) * (rank + 1)).t()
hvd.allreduce_(y, op=hvd.Sum)
out["inplace_sum"] = y.tolist()
out["fp16_avg"] = hvd.allreduce(torch.full((3,), float(rank)),
                                compression=hvd.Compression.fp16).tolist()
out["int_avg"] = hvd.allreduce(torch.tensor([3 * rank])).tolist()
w = torch.ones(2, requires_grad=True)
hvd.allreduce(w * (rank + 1), op=hvd.Sum).sum().backward()
out["allreduce_grad"] = w.grad.tolist()

# Objects
out["obj"] = hvd.broadcast_object({"from": rank, "data": list(range(rank + 3))}, root_rank=0)
out["obj_last_root"] = hvd.broadcast_object(["r", rank], root_rank=size - 1, name="last")

# Parameters: every worker starts from its own weights
model = make_model(seed=rank)
hvd.broadcast_parameters(model.state_dict(), root_rank=0)
out["params_are_root"] = all(torch.equal(a, b) for a, b in
                             zip(model.state_dict().values(), make_model(0).state_dict().values()))
bn = torch.nn.BatchNorm1d(3)
bn.running_mean.fill_(rank)
bn.num_batches_tracked.fill_(10 + rank)
flags = torch.tensor([rank == 0, rank != 0])
half = torch.full((2,), rank, dtype=torch.bfloat16)
hvd.broadcast_parameters(list(bn.state_dict().items()) + [("flags", flags), ("half", half)], 0)
out["bn"] = [bn.running_mean.tolist(), int(bn.num_batches_tracked)]
out["flags"] = flags.tolist()
out["bf16"] = half.float().tolist()

# Data-parallel training on different data per worker
base = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9)
torch.optim.lr_scheduler.StepLR(base, step_size=100)   # patches base.step
opt = hvd.DistributedOptimizer(base, compression=hvd.Compression.none,
                               named_parameters=model.named_parameters())
out["is_sgd"] = isinstance(opt, torch.optim.SGD)
out["n_hooks"] = len(opt.bw_hook_handles)
reference = make_model(0)
ref_opt = torch.optim.SGD(reference.parameters(), lr=0.05, momentum=0.9)
for step in range(5):
    opt.zero_grad()
    loss_of(model, batch(step, rank)).backward()
    opt.step()
    shards = [batch(step, r) for r in range(size)]
    ref_opt.zero_grad()
    loss_of(reference, (torch.cat([s[0] for s in shards]), torch.cat([s[1] for s in shards]))).backward()
    ref_opt.step()
out["trained_digest"] = digest(model.parameters())
out["full_batch_diff"] = max(float((a - b).abs().max())
                             for a, b in zip(model.parameters(), reference.parameters()))

# Two backward passes per step, explicit synchronize()
m2 = make_model(0)
opt2 = hvd.DistributedOptimizer(torch.optim.SGD(m2.parameters(), lr=0.1),
                                named_parameters=m2.named_parameters(), backward_passes_per_step=2)
for step in (10, 11):
    loss_of(m2, batch(step, rank)).backward()
opt2.synchronize()
expected = None
for r in range(size):
    probe = make_model(0)
    for step in (10, 11):
        loss_of(probe, batch(step, r)).backward()
    grads = [p.grad / size for p in probe.parameters()]
    expected = grads if expected is None else [e + g for e, g in zip(expected, grads)]
out["accumulated_grad_diff"] = max(float((p.grad - e).abs().max())
                                   for p, e in zip(m2.parameters(), expected))
with opt2.skip_synchronize():
    opt2.step()
out["accumulated_digest"] = digest(m2.parameters())

# After the hooks are removed, gradients stay local
for handle in opt.bw_hook_handles:
    handle.remove()
opt.zero_grad()
loss_of(model, batch(99, rank)).backward()
local = [p.grad.clone() for p in model.parameters()]
opt.step()
out["grads_stay_local"] = all(torch.equal(a, p.grad) for a, p in zip(local, model.parameters()))
out["after_remove_digest"] = digest(model.parameters())

# Optimiser state: rank r steps r + 1 times with its own hyper-parameters
m3 = make_model(0)
adam = torch.optim.Adam(m3.parameters(), lr=0.001 * (rank + 1),
                        betas=(0.9, 0.99 if rank == 0 else 0.95))
for step in range(rank + 1):
    adam.zero_grad()
    loss_of(m3, batch(50 + step, rank)).backward()
    adam.step()
exp_avgs = [adam.state[p]["exp_avg"] for p in m3.parameters()]
hvd.broadcast_optimizer_state(adam, root_rank=0)
out["adam_hyper"] = [adam.param_groups[0]["lr"], list(adam.param_groups[0]["betas"])]
out["adam_steps"] = [float(adam.state[p]["step"]) for p in m3.parameters()]
out["adam_state"] = state_digest(adam)
out["adam_in_place"] = all(adam.state[p]["exp_avg"] is t for p, t in zip(m3.parameters(), exp_avgs))

# Root has no state yet: the others drop theirs
m4 = make_model(0)
sgd = torch.optim.SGD(m4.parameters(), lr=0.1, momentum=0.5 + 0.1 * rank)
if rank != 0:
    loss_of(m4, batch(60, rank)).backward()
    sgd.step()
hvd.broadcast_optimizer_state(sgd, root_rank=0)
out["empty_root"] = [len(sgd.state), sgd.param_groups[0]["momentum"]]

# Only root has state: the others receive it
m5 = make_model(0)
sgd = torch.optim.SGD(m5.parameters(), lr=0.1, momentum=0.9)
if rank == 0:
    loss_of(m5, batch(70, rank)).backward()
    sgd.step()
hvd.broadcast_optimizer_state(sgd, root_rank=0)
out["root_only"] = [len(sgd.state), state_digest(sgd)]
report(out)
'''

SINGLE_WORKER = TORCH_COMMON + '''
out = {}
try:
    hvd.rank()
except ValueError:
    out["rank_before_init"] = "ValueError"
hvd.init()
hvd.init()
out["layout"] = [hvd.is_initialized(), hvd.rank(), hvd.local_rank(), hvd.size()]
x = torch.tensor([1.5, -2.0])
out["allreduce"] = hvd.allreduce(x).tolist()
obj = {"a": [1, 2]}
out["broadcast_object_identity"] = hvd.broadcast_object(obj, root_rank=0, name="o") is obj
hvd.broadcast_parameters(make_model(0).state_dict(), root_rank=0)

model, plain = make_model(0), make_model(0)
base = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
opt = hvd.DistributedOptimizer(base, named_parameters=model.named_parameters(),
                               compression=hvd.Compression.none)
plain_opt = torch.optim.SGD(plain.parameters(), lr=0.1, momentum=0.9)
for step in range(3):
    for m, o in ((model, opt), (plain, plain_opt)):
        o.zero_grad()
        loss_of(m, batch(step, 0)).backward()
        o.step()
out["same_as_plain"] = digest(model.parameters()) == digest(plain.parameters())
out["shares_groups"] = opt.param_groups is base.param_groups and opt.state is base.state

# lr written through the distributed optimiser is the one used for stepping
for group in opt.param_groups:
    group["lr"] = 0.0
before = digest(model.parameters())
opt.zero_grad()
loss_of(model, batch(5, 0)).backward()
opt.step()
out["lr_zero_keeps_params"] = digest(model.parameters()) == before

sd = opt.state_dict()
fresh = make_model(0)
opt_b = hvd.DistributedOptimizer(torch.optim.SGD(fresh.parameters(), lr=0.5, momentum=0.1),
                                 named_parameters=fresh.named_parameters())
opt_b.load_state_dict(sd)
out["state_dict_round_trip"] = [opt_b.param_groups[0]["lr"], opt_b.param_groups[0]["momentum"],
                                state_digest(opt_b) == state_digest(opt)]

again = hvd.DistributedOptimizer(opt, named_parameters=model.named_parameters())
again.param_groups[0]["lr"] = 0.1
again.zero_grad()
loss_of(model, batch(6, 0)).backward()
again.step()
out["rewrapped"] = [isinstance(again, torch.optim.SGD), len(again.bw_hook_handles),
                    digest(model.parameters()) != before]

def error(**kwargs):
    m = make_model(0)
    try:
        hvd.DistributedOptimizer(torch.optim.SGD(m.parameters(), lr=0.1), **kwargs)
    except ValueError as exc:
        return str(exc)
    return None

m = make_model(0)
named = list(m.named_parameters())
out["errors"] = {
    "duplicate": error(named_parameters=[("w", p) for _, p in named]),
    "missing": error(named_parameters=named[:1]),
    "not_pairs": error(named_parameters=[p for _, p in named]),
    "passes": error(backward_passes_per_step=0),
}
report(out)
'''


def _alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def _wait_dead(pids, within=5.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(0.05)
    return [p for p in pids if _alive(p)]


def _write(tmp_path, name, text, body=""):
    path = tmp_path / name
    path.write_text(text + textwrap.dedent(body))
    return path


def _clean_env():
    """This process's environment without the run's variables, the Horovod stand-in on the path."""
    return python_env(horovod=True, **{name: None for name in HOROVOD_VARS})


@pytest.mark.parametrize("np", [2, 4])
def test_collectives_and_distributed_training(tmp_path, np):
    run = run_workers(_write(tmp_path, "worker.py", MULTI_WORKER), np, timeout=90)
    outs = results(run.outputs)
    assert all(o is not None for o in outs), describe(run)
    ranks = range(np)
    mean = sum(ranks) / np
    for rank, o in enumerate(outs):
        assert (o["rank"], o["size"], o["local_rank"]) == (rank, np, rank)
        assert o["avg"] == [mean, 2 * mean + 1]
        assert o["sum"] == [sum(ranks), sum(2 * r + 1 for r in ranks)]
        assert o["max"] == [np - 1, 2 * np - 1]
        assert o["x_unchanged"] == [rank, 2 * rank + 1]
        factor = sum(r + 1 for r in ranks)
        assert o["inplace_sum"] == [[0, 3 * factor], [factor, 4 * factor], [2 * factor, 5 * factor]]
        assert o["fp16_avg"] == [mean] * 3
        assert o["int_avg"] == [(3 * sum(ranks)) // np]
        assert o["allreduce_grad"] == [np * (rank + 1)] * 2
        assert o["obj"] == {"from": 0, "data": [0, 1, 2]}
        assert o["obj_last_root"] == ["r", np - 1]
        assert o["params_are_root"]
        assert o["bn"] == [[0.0] * 3, 10]
        assert o["flags"] == [True, False]
        assert o["bf16"] == [0.0, 0.0]
        assert o["is_sgd"] and o["n_hooks"] == 4
        assert o["full_batch_diff"] < 1e-12
        assert o["accumulated_grad_diff"] < 1e-12
        assert o["grads_stay_local"]
        assert o["adam_hyper"] == [0.001, [0.9, 0.99]]
        assert o["adam_steps"] == [1.0] * 4
        assert o["adam_in_place"]
        assert o["empty_root"] == [0, 0.5]
        assert o["root_only"][0] == 4
    # Bitwise agreement across workers
    for key in ("trained_digest", "accumulated_digest", "adam_state", "root_only"):
        assert len({str(o[key]) for o in outs}) == 1, key
    assert len({o["after_remove_digest"] for o in outs}) == np


def test_single_worker_without_launcher(tmp_path):
    script = _write(tmp_path, "single.py", SINGLE_WORKER)
    proc = subprocess.run([sys.executable, str(script)], env=_clean_env(), capture_output=True,
                          text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (o,) = results([proc.stdout])
    assert o["rank_before_init"] == "ValueError"
    assert o["layout"] == [True, 0, 0, 1]
    assert o["allreduce"] == [1.5, -2.0]
    assert o["broadcast_object_identity"]
    assert o["same_as_plain"] and o["shares_groups"] and o["lr_zero_keeps_params"]
    assert o["state_dict_round_trip"] == [0.0, 0.9, True]
    assert o["rewrapped"] == [True, 4, True]
    errors = o["errors"]
    assert "duplicate" in errors["duplicate"]
    assert "not in it" in errors["missing"]
    assert "(name, parameter)" in errors["not_pairs"]
    assert "positive integer" in errors["passes"]


def test_failing_worker_stops_the_run(tmp_path):
    # Rank 1 fails before joining; rank 0 blocks in the rendezvous until it is killed.
    script = _write(tmp_path, "fail.py", COMMON, '''
    import torch, horovod.torch as hvd
    if os.environ["HOROVOD_RANK"] == "1":
        sys.exit(3)
    hvd.init()
    hvd.allreduce(torch.ones(1))
    ''')
    start = time.monotonic()
    run = run_workers(script, 2, timeout=60, check=False)
    assert time.monotonic() - start < 20
    assert run.returncode == 3
    assert run.failed_ranks[0] == 1 and "rank 1 exited with code 3" in run.message
    assert _wait_dead(run.pids) == []


def test_hung_worker_is_killed_at_the_timeout(tmp_path):
    # Rank 1 ignores SIGTERM and has a child in its process group; both must go.
    pidfile = tmp_path / "pids"
    script = _write(tmp_path, "hang.py", COMMON, f'''
    import signal
    if os.environ["HOROVOD_RANK"] == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        child = subprocess.Popen(["sleep", "300"])
        with open({str(pidfile)!r} + ".tmp", "w") as f:
            f.write(f"{{os.getpid()}} {{child.pid}}")
        os.rename({str(pidfile)!r} + ".tmp", {str(pidfile)!r})
        time.sleep(300)
    ''')
    start = time.monotonic()
    run = run_workers(script, 2, timeout=3, check=False, grace=0.5)
    elapsed = time.monotonic() - start
    assert 3 <= elapsed < 15
    assert run.returncode == 124
    assert run.failed_ranks == [1]
    assert "rank 1 still running (hung)" in run.message
    worker, child = map(int, pidfile.read_text().split())
    assert worker == run.pids[1]
    assert _wait_dead([worker, child]) == []


@pytest.mark.parametrize("code", [0, 5])
def test_command_line(tmp_path, code):
    script = _write(tmp_path, "env.py", COMMON, f'''
    names = {list(HOROVOD_VARS)!r}
    print("env", *[os.environ[n] for n in names], flush=True)
    rank = os.environ["HOROVOD_RANK"]
    open(os.path.join({str(tmp_path)!r}, "printed." + rank), "w").close()
    if rank == "2":  # fail only once every rank has printed
        deadline = time.monotonic() + 20
        while len([f for f in os.listdir({str(tmp_path)!r}) if f.startswith("printed.")]) < 3:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        sys.exit({code})
    ''')
    proc = subprocess.run(
        [sys.executable, "-m", "horovod.run", "-np", "3", "--timeout", "30", "--",
         sys.executable, str(script)],
        env=_clean_env(), cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert proc.returncode == code, proc.stdout + proc.stderr
    lines = sorted(l for l in proc.stdout.splitlines() if "env" in l)
    assert len(lines) == 3
    ports = set()
    for rank, line in enumerate(lines):
        tag, word, r, size, local_rank, local_size, addr, port = line.split()
        assert (tag, word, r, size, local_rank, local_size, addr) == (
            f"[{rank}]:", "env", str(rank), "3", str(rank), "3", "127.0.0.1")
        ports.add(int(port))
    assert len(ports) == 1
    if code:
        assert "rank 2 exited with code 5" in proc.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_launcher_kills_workers(tmp_path, sig):
    script = _write(tmp_path, "sleep.py", COMMON, f'''
    open(os.path.join({str(tmp_path)!r}, "pid" + os.environ["HOROVOD_RANK"]), "w").write(str(os.getpid()))
    time.sleep(300)
    ''')
    launcher = subprocess.Popen(
        [sys.executable, "-m", "horovod.run", "-np", "2", "--", sys.executable, str(script)],
        env=_clean_env(), cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pidfiles = [tmp_path / "pid0", tmp_path / "pid1"]
        deadline = time.monotonic() + 20
        while not all(p.exists() and p.read_text() for p in pidfiles):
            assert time.monotonic() < deadline and launcher.poll() is None
            time.sleep(0.05)
        pids = [int(p.read_text()) for p in pidfiles]
        launcher.send_signal(sig)
        _, err = launcher.communicate(timeout=20)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
    assert launcher.returncode == 130
    assert "all workers terminated" in err
    assert _wait_dead(pids) == []


def test_run_rejects_bad_arguments():
    launcher = load_launcher()
    with pytest.raises(ValueError):
        launcher.run([], 2)
    with pytest.raises(ValueError):
        launcher.run([sys.executable, "-c", "pass"], 0)


@pytest.mark.parametrize("cores, np, preset, expected", [
    (15, 4, None, "3"),
    (15, 1, None, "15"),
    (2, 8, None, "1"),
    (15, 4, "launcher", "7"),
    (15, 4, "run env", "2"),
])
def test_each_worker_gets_its_share_of_the_cores(monkeypatch, cores, np, preset, expected):
    launcher = load_launcher()
    monkeypatch.setattr(launcher, "available_cores", lambda: cores)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    if preset == "launcher":
        monkeypatch.setenv("OMP_NUM_THREADS", "7")
    env = {"OMP_NUM_THREADS": "2"} if preset == "run env" else None
    assert launcher.worker_env(0, np, "127.0.0.1", 1234, env)["OMP_NUM_THREADS"] == expected


def test_workers_run_with_their_thread_share(tmp_path):
    script = _write(tmp_path, "threads.py", TORCH_COMMON, '''
    report([os.environ["OMP_NUM_THREADS"], torch.get_num_threads()])
    ''')
    env = {k: v for k, v in _clean_env().items() if k != "OMP_NUM_THREADS"}
    proc = subprocess.run(
        [sys.executable, "-m", "horovod.run", "-np", "2", "--", sys.executable, str(script)],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    share = max(1, len(os.sched_getaffinity(0)) // 2)
    reports = sorted(l.split(RESULT_PREFIX, 1)[1] for l in proc.stdout.splitlines() if RESULT_PREFIX in l)
    assert reports == [json.dumps([str(share), share])] * 2


def test_help_states_the_thread_share():
    proc = subprocess.run([sys.executable, "-m", "horovod.run", "--help"], env=_clean_env(),
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0
    assert "Unless OMP_NUM_THREADS is set" in proc.stdout and "share of the processor cores" in proc.stdout
