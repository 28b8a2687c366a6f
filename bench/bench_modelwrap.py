"""Graph-linking benchmark: `TorchModel._parse_into_graph` (an identity map of the flat view, built
once) against linking that scans the flat view for every node, and against the parse itself.

Run (from the repository root, after `scripts/dev-build build/dev`):

    PYTHONPATH=build/dev/python:standins/host /usr/bin/python3 bench/bench_modelwrap.py

Options: --repeat N (timed runs per model, default 5), --chain N (leaves of the synthetic chain,
default 2000).

For torchvision's resnet50, mobilenet_v2 and densenet121 (weights=None, 1x3x224x224) and a chain of
N convolution and batch-norm pairs, the graph is parsed once; each timed run hands the same
unlinked nodes to the model again, so only linking is measured. Prints the leaf and node counts,
the median linking time of the model wrapper, that of a per-node scan of the flat view written in
Python (what linking costs without the map), their ratio, and the parse time of the network.

Goal (not a test): linking / parse <= 1%, and linking grows with leaves + nodes, not their product
(the ratio against the scan grows with the model).
"""
import argparse
import time
import types

import torch
import torchvision
from torch import nn

from velmo.framework import modelwrap as mw
from velmo.framework.nn import BaseLayer, GraphLayer

from timing import median_time


def scan_link(model, nodes):
    """Linking by a scan of the flat view for every node."""
    flat = model.flat_view()
    for node in nodes:
        if isinstance(node.layer, BaseLayer):
            continue
        for layer in flat:
            if layer.native_layer is node.layer:
                node.layer = layer
                break
        else:
            node.layer = GraphLayer(node.layer)




def chain(n):
    layers = []
    for _ in range(n // 2):
        layers += [nn.Conv2d(4, 4, 1), nn.BatchNorm2d(4)]
    return nn.Sequential(*layers)


def bench(name, native, x, repeat):
    model = mw.TorchModel(native.eval())
    model._parse_native()
    start = time.perf_counter()
    parsed = model.graph_parser.parse_model(model, (x,))
    parse_time = time.perf_counter() - start
    held = [node.layer for node in parsed]

    def fresh():
        return [types.SimpleNamespace(layer=h) for h in held]

    def link_native():
        nodes = fresh()
        model.graph_parser = types.SimpleNamespace(parse_model=lambda m, a: nodes)
        model._parse_into_graph(None)

    def link_scan():
        scan_link(model, fresh())

    native_time = median_time(link_native, repeat)
    scan_time = median_time(link_scan, repeat)
    print(f"{name:14s} {len(model.flat_view()):7d} {len(held):7d} {native_time * 1e3:10.2f} "
          f"{scan_time * 1e3:10.2f} {scan_time / native_time:8.1f}x {parse_time:9.2f} "
          f"{100 * native_time / parse_time:9.3f}%")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--chain", type=int, default=2000)
    args = parser.parse_args()
    torch.manual_seed(0)
    print(f"{'model':14s} {'leaves':>7s} {'nodes':>7s} {'link ms':>10s} {'scan ms':>10s} {'scan/link':>9s} "
          f"{'parse s':>9s} {'link/parse':>10s}")
    x = torch.randn(1, 3, 224, 224)
    with torch.no_grad():
        for name in ("resnet50", "mobilenet_v2", "densenet121"):
            bench(name, getattr(torchvision.models, name)(weights=None), x, args.repeat)
        bench(f"chain{args.chain}", chain(args.chain), torch.randn(1, 4, 8, 8), args.repeat)


if __name__ == "__main__":
    main()
