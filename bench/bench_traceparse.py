"""Graph-parsing benchmark: the native walk of a traced graph against the tracing itself.

Run (from the repository root, after `scripts/dev-build build/dev`):

    PYTHONPATH=build/dev/python:standins/host /usr/bin/python3 bench/bench_traceparse.py

or, with the package installed by scripts/bootstrap:

    PYTHONPATH=standins/host .venv/bin/python bench/bench_traceparse.py

Options: --threads N (default 8), --repeat N (timed runs per model, default 5), --quick (one
run per model, resnet18 and densenet121 only).

For torchvision's resnet18, resnet50, resnet152, mobilenet_v2 and densenet121 (weights=None) at
1x3x224x224 in evaluation mode, prints the median time of `torch.jit.trace(model, x)` (what a
parse traces with), the median time of the parse's own walk (the weight-read pass and the
depth-first walk with its node creation and linking, `traceparse._walk_graph` on the inlined
graph) and their ratio; and, to show what the walk costs, the graph's node count, the number of
graph nodes the walk visits (a transparent node is visited again on every path that reaches it)
and the number of host nodes it returns.

Goal (not a test): walk / trace <= 1% for every model.
"""
import argparse
import sys

import torch
import torchvision

from velmo.framework import traceparse as tp

from timing import median_time

MODELS = ["resnet18", "resnet50", "resnet152", "mobilenet_v2", "densenet121"]
GOAL = 0.01


def visits(graph):
    """Graph nodes visited by the walk: every visit, with no memo below transparent nodes, and an
    operation node's inputs walked only on its first visit."""
    kinds = tp.CONSUMING_OP | set(tp.FUNCTIONAL_OP)
    seen, count = set(), 0
    stack = [v.node() for v in reversed(list(graph.outputs()))]
    while stack:
        node = stack.pop()
        count += 1
        if node.kind() in kinds:
            uid = node.output().unique()
            if uid in seen:
                continue
            seen.add(uid)
        stack.extend(v.node() for v in reversed(list(node.inputs())))
    return count




def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    opts = parser.parse_args()
    torch.set_num_threads(opts.threads)
    models = ["resnet18", "densenet121"] if opts.quick else MODELS
    repeat = 1 if opts.quick else opts.repeat

    print(f"threads={opts.threads} repeat={repeat} input=1x3x224x224")
    header = (f"{'model':<14}{'trace ms':>10}{'walk ms':>10}{'walk/trace':>12}"
              f"{'graph nodes':>13}{'visits':>9}{'host nodes':>12}")
    print(header)
    worst = 0.0
    for name in models:
        torch.manual_seed(0)
        model = getattr(torchvision.models, name)(weights=None).eval()
        x = torch.randn(1, 3, 224, 224)
        with torch.no_grad():
            model(x)  # warm-up
        trace_s = median_time(lambda: torch.jit.trace(model, x), repeat)
        graph = torch.jit.trace(model, x).graph
        torch._C._jit_pass_inline(graph)
        nodes = tp._walk_graph(model, graph)  # warm-up, and the result's size
        walk_s = median_time(lambda: tp._walk_graph(model, graph), max(repeat, 5))
        ratio = walk_s / trace_s
        worst = max(worst, ratio)
        print(f"{name:<14}{trace_s * 1e3:>10.1f}{walk_s * 1e3:>10.2f}{ratio:>11.3%} "
              f"{len(list(graph.nodes())):>12}{visits(graph):>9}{len(nodes):>12}")
    print(f"worst walk/trace {worst:.3%} (goal <= {GOAL:.0%}): {'met' if worst <= GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
