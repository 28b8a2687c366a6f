"""Channel-pruning benchmark: the dependency graph, a pruning sweep and the cost of one prune.

Run (from the repository root, after `scripts/dev-build build/dev`):

    PYTHONPATH=build/dev/python:standins/host /usr/bin/python3 bench/bench_prune.py

or, with the package installed by scripts/bootstrap:

    PYTHONPATH=standins/host .venv/bin/python bench/bench_prune.py

Options: --threads N (default 8), --repeat N (timed runs of the graph build and the forward pass,
default 7), --models a,b,... (default resnet18,resnet50,resnet152,mobilenet_v2,densenet121),
--prunes N (prunes timed per model for the per-prune figures, default 8), --system-malloc (keep
glibc's trimming of freed memory, which adds page-fault time to large allocations, in the
forward pass as in pruning, by an amount that depends on the heap's history; by default freed
memory is kept, as in a long-running training process).

For each torchvision architecture (weights=None, evaluation mode, one 1x3x224x224 input) it prints:
- build: `build_dependency` / one forward pass with autograd recording (goal <= 1.1; the build
  records every tensor of a pass without autograd);
- sweep: pruning 30% of the output channels of every prunable convolution, the filters of smallest
  L1 norm first (depthwise convolutions follow their producer), through the host pruning driver
  and the graph surgeon over one held graph (its build not counted), / one `build_dependency`
  (goal <= 1); "prunes" counts the executed prunes of those asked for (the others reach the
  classifier through the flatten, which surgeons made by the session refuse, or are refused by
  the pruning package);
- fresh/held: cost of one prune without a held graph / with one (goal >= 5);
- surgeon: what the surgeon adds to a prune with a held graph beyond the package's planning and
  execution (the plan inspection and the backup of every module of the plan), measured within the
  same prunes, in microseconds and as a fraction of the whole prune.
Each figure is the best of its timed runs (forward passes and graph builds alternate), which is
the run least disturbed by other work on a shared machine; the sweep is timed on a fresh copy
of the model each run.
"""
import argparse
import copy
import time

import torch
import torchvision

from thirdparty.torch_surgery import dependency as tp
from velmo.core.kiln.primitives.pruning import L1ChannelPruning, is_target, smallest_filters
from velmo.framework.chanprune import TorchGraphSurgeon, TorchGraphSurgeonSession
from velmo.framework.layerwrap import TorchConv2D
from velmo.framework.model import Model
from timing import keep_freed_memory

MODELS = "resnet18,resnet50,resnet152,mobilenet_v2,densenet121"


def timed_pairs(first, second, repeat):
    """Best of `repeat` runs of each, run alternately so that both see the same machine (the
    best run is the one least disturbed by other work on a shared machine)."""
    a, b = [], []
    for _ in range(repeat):
        for fn, times in ((first, a), (second, b)):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return min(a), min(b)


def host_model(native):
    """A host model whose layer tree holds a wrapper for every convolution of `native`."""
    model = Model(native)
    for module in native.modules():
        if type(module) is torch.nn.Conv2d:
            model.layer_group.append(TorchConv2D(module))
    return model


def forward_with_autograd(model, x):
    with torch.enable_grad():
        model(x)


def build(model, x):
    tp.DependencyGraph().build_dependency(model, example_inputs=x)


class BuildTimingSession(TorchGraphSurgeonSession):
    """Makes surgeons that already hold their graph, and records how long building it took, so
    that the sweep is timed without its one graph build (the driver's own `cache()` then keeps
    the held graph)."""

    build_seconds = 0.0

    def make_graph_surgeon(self, model, model_args):
        surgeon = super().make_graph_surgeon(model, model_args)
        start = time.perf_counter()
        surgeon.cache()
        self.build_seconds += time.perf_counter() - start
        return surgeon


def sweep(model, x):
    """Seconds of a 30% sweep over a fresh copy (the graph build left out), and the number of
    prunes it executed and asked for."""
    native = copy.deepcopy(model)
    host = host_model(native)
    session = BuildTimingSession()
    start = time.perf_counter()
    records = L1ChannelPruning(0.3).prune(host, x, session=session)
    seconds = time.perf_counter() - start - session.build_seconds
    native(x)  # the pruned model still runs
    return seconds, sum(r.status == 0 for r in records), len(records)


def prune_targets(native, count):
    """Up to `count` targets spread over the model."""
    targets = [m for m in native.modules() if is_target(m)]
    step = max(1, len(targets) // count)
    return targets[::step][:count]


class TimedPlan:
    """A pruning plan whose execution time is added to `clock`."""

    def __init__(self, plan, clock):
        self._plan, self._clock = plan, clock
        self.plan = plan.plan

    @property
    def modules(self):
        return self._plan.modules

    def exec(self):
        start = time.perf_counter()
        try:
            return self._plan.exec()
        finally:
            self._clock[0] += time.perf_counter() - start


class TimedGraph:
    """A held dependency graph whose planning time (and its plans' execution time) is added to
    `clock`: what a prune costs in the package itself."""

    def __init__(self, graph, clock):
        self._graph, self._clock = graph, clock

    def get_pruning_plan(self, module, fn, idxs):
        start = time.perf_counter()
        plan = self._graph.get_pruning_plan(module, fn, idxs=idxs)
        self._clock[0] += time.perf_counter() - start
        return TimedPlan(plan, self._clock)


class TimedSurgeon(TorchGraphSurgeon):
    """A surgeon over a timed held graph (the surgeon reaches its graph through make_dg)."""

    def __init__(self, model, model_args, graph, clock):
        super().__init__(model, model_args)
        self._timed = TimedGraph(graph, clock)

    def make_dg(self):
        return self._timed


def per_prune(model, x, count):
    """Seconds per prune without a held graph and with one, and the part of the latter spent in
    the package (planning and executing). Each target loses 30% of its channels, chosen when its
    turn comes; a target that already lost channels with an earlier one is passed over, the same
    way in both modes."""
    results = {}
    for mode in ("fresh", "held"):
        native = copy.deepcopy(model)
        host = host_model(native)
        wrappers = {id(layer.native_layer): layer for layer in host.layer_group}
        targets = prune_targets(native, count)
        original = {id(m): m.out_channels for m in targets}
        clock = [0.0]
        if mode == "held":
            graph = tp.DependencyGraph()
            graph.build_dependency(native, example_inputs=x)
            surgeon = TimedSurgeon(host, x, graph, clock)
        else:
            surgeon = TorchGraphSurgeonSession().make_graph_surgeon(host, x)
        done, seconds = 0, 0.0
        for module in targets:
            if module.out_channels < original[id(module)]:
                continue
            idxs = smallest_filters(module, int(module.out_channels * 0.3))
            start = time.perf_counter()
            surgeon.prune_channels(wrappers[id(module)], idxs)
            seconds += time.perf_counter() - start
            done += 1
        results[mode] = seconds / done
        if mode == "held":
            results["package"] = clock[0] / done
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--models", default=MODELS)
    parser.add_argument("--prunes", type=int, default=8)
    parser.add_argument("--system-malloc", action="store_true")
    args = parser.parse_args()
    if not args.system_malloc:
        keep_freed_memory()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    print(f"threads {args.threads}, input 1x3x224x224, best of {args.repeat} runs, "
          f"malloc: {'glibc defaults' if args.system_malloc else 'freed memory kept'}")
    header = (f"{'model':<14}{'forward ms':>11}{'build ms':>10}{'build/fwd':>10}{'sweep ms':>10}"
              f"{'prunes':>9}{'sweep/build':>12}{'fresh ms':>10}{'held ms':>9}{'fresh/held':>11}"
              f"{'surgeon us':>11}{'/held':>7}")
    print(header)
    goals = []
    for name in args.models.split(","):
        model = getattr(torchvision.models, name)(weights=None).eval()
        x = torch.randn(1, 3, 224, 224)
        forward_with_autograd(model, x)
        build(model, x)
        t_fwd, t_build = timed_pairs(lambda: forward_with_autograd(model, x), lambda: build(model, x), args.repeat)
        sweeps = [sweep(model, x) for _ in range(max(1, args.repeat // 2))]
        t_sweep = min(s[0] for s in sweeps)
        done, asked = sweeps[0][1], sweeps[0][2]
        runs = [per_prune(model, x, args.prunes) for _ in range(2)]
        cost = {key: min(run[key] for run in runs) for key in runs[0]}
        overhead = cost["held"] - cost["package"]
        print(f"{name:<14}{t_fwd * 1e3:>11.1f}{t_build * 1e3:>10.1f}{t_build / t_fwd:>10.2f}"
              f"{t_sweep * 1e3:>10.1f}{f'{done}/{asked}':>9}{t_sweep / t_build:>12.2f}"
              f"{cost['fresh'] * 1e3:>10.2f}{cost['held'] * 1e3:>9.2f}{cost['fresh'] / cost['held']:>11.1f}"
              f"{overhead * 1e6:>11.0f}{overhead / cost['held']:>7.2f}")
        goals.append((name, t_build / t_fwd <= 1.1, t_sweep / t_build <= 1.0, cost["fresh"] / cost["held"] >= 5))
    print()
    for name, g_build, g_sweep, g_prune in goals:
        marks = {"build/fwd <= 1.1": g_build, "sweep/build <= 1": g_sweep, "fresh/held >= 5": g_prune}
        print(f"{name:<14}" + "  ".join(f"{k}: {'met' if v else 'MISSED'}" for k, v in marks.items()))


if __name__ == "__main__":
    main()
