"""Structured-pruning package benchmark (thirdparty.torch_surgery).

Run from the repository root:

    PYTHONPATH=standins/host /usr/bin/python3 bench/bench_surgery.py

Options: --threads N (default 8), --repeat N (timed runs per figure, default 7), --size N (input
side, default 224), --arch NAME (repeatable; default resnet18 resnet50 resnet152 mobilenet_v2
densenet121), --system-malloc (keep glibc's trimming of freed memory, which adds page-fault time
to every large allocation, in the forward pass as in pruning; by default freed memory is kept, as
in a long-running training process).

For each torchvision architecture (weights=None, evaluation mode, input 1x3xNxN) it prints:
- build / forward: `build_dependency` against one forward pass with autograd recording
  (goal <= 1.1);
- sweep / build: pruning 30% of the output channels of every plain convolution, in module order,
  chosen by the L1 norm of each filter, through one held graph (plan and exec for each; depthwise
  convolutions follow their producers), against one `build_dependency` (goal <= 1.0);
- fresh / held: the cost of one prune that builds its own graph against one with the held graph
  (goal >= 5).
Forward passes and graph builds are timed alternately; each figure is the median of its runs, and
every sweep runs on its own copy of the model.
"""
import argparse
import copy
import statistics
import time

import torch
from torch import nn
import torchvision

from thirdparty.torch_surgery import dependency as tp, structured as st
from timing import keep_freed_memory

ARCHS = ["resnet18", "resnet50", "resnet152", "mobilenet_v2", "densenet121"]


def median_time(fn, repeat, setup=None):
    times = []
    for _ in range(repeat):
        arg = setup() if setup else None
        t = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def sweep(model, dg):
    """Prunes 30% of every plain convolution's filters (smallest L1 norm); returns (prunes, refused)."""
    done = refused = 0
    for m in list(model.modules()):
        if not isinstance(m, nn.Conv2d) or m.groups != 1:
            continue
        k = int(m.out_channels * 0.3)
        if k == 0:
            continue
        norms = torch.linalg.vector_norm(m.weight.detach(), 1, dim=(1, 2, 3))
        idxs = torch.argsort(norms)[:k].tolist()
        try:
            plan = dg.get_pruning_plan(m, st.prune_conv, idxs=idxs)
        except st.PruningError:
            refused += 1
            continue
        plan.exec()
        done += 1
    return done, refused


def run(arch, size, repeat):
    base = getattr(torchvision.models, arch)(weights=None).eval()
    x = torch.randn(1, 3, size, size)

    def forward():
        base(x).sum()

    def build():
        tp.DependencyGraph().build_dependency(base, example_inputs=x)
    forward()
    build()
    fwd_times, build_times = [], []
    for _ in range(repeat):
        for fn, times in ((forward, fwd_times), (build, build_times)):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
    t_fwd, t_build = statistics.median(fwd_times), statistics.median(build_times)

    def prepared():
        model = copy.deepcopy(base)
        return model, tp.DependencyGraph().build_dependency(model, example_inputs=x)

    counts = []

    def timed_sweep(arg):
        counts.append(sweep(*arg))
    t_sweep = median_time(timed_sweep, max(3, repeat // 2), prepared)
    done, refused = counts[-1]

    # one prune: a mid-network convolution, with and without a held graph
    def target(model):
        convs = [m for m in model.modules() if isinstance(m, nn.Conv2d) and m.groups == 1]
        return convs[len(convs) // 2]

    def held(arg):
        model, dg = arg
        m = target(model)
        dg.get_pruning_plan(m, st.prune_conv, idxs=list(range(m.out_channels // 4))).exec()

    def fresh(model):
        dg = tp.DependencyGraph().build_dependency(model, example_inputs=x)
        m = target(model)
        dg.get_pruning_plan(m, st.prune_conv, idxs=list(range(m.out_channels // 4))).exec()
    t_held = median_time(held, repeat, prepared)
    t_fresh = median_time(fresh, repeat, lambda: copy.deepcopy(base))
    return dict(arch=arch, fwd=t_fwd, build=t_build, sweep=t_sweep, prunes=done, refused=refused,
                held=t_held, fresh=t_fresh)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--size", type=int, default=224)
    ap.add_argument("--arch", action="append")
    ap.add_argument("--system-malloc", action="store_true")
    args = ap.parse_args()
    if not args.system_malloc:
        keep_freed_memory()
    torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {args.threads} threads, input 1x3x{args.size}x{args.size}, "
          f"malloc: {'glibc defaults' if args.system_malloc else 'freed memory kept'}")
    head = (f"{'architecture':14} {'forward':>9} {'build':>9} {'build/fwd':>10} {'sweep':>9} "
            f"{'prunes':>7} {'sweep/build':>12} {'fresh/held':>11}")
    print(head)
    print("-" * len(head))
    for arch in args.arch or ARCHS:
        r = run(arch, args.size, args.repeat)
        print(f"{r['arch']:14} {r['fwd'] * 1e3:7.1f}ms {r['build'] * 1e3:7.1f}ms {r['build'] / r['fwd']:10.2f} "
              f"{r['sweep'] * 1e3:7.1f}ms {r['prunes']:7d} {r['sweep'] / r['build']:12.2f} "
              f"{r['fresh'] / r['held']:11.1f}" + (f"  ({r['refused']} refused)" if r['refused'] else ""),
              flush=True)
    print("goals: build/fwd <= 1.1, sweep/build <= 1.0, fresh/held >= 5")


if __name__ == "__main__":
    main()
